#include "masseffect/TumorMassEffectGenerator.h"

#include "common/Exception.h"
#include "common/ImageOnGrid.h"
#include "common/Log.h"
#include "common/Progress.h"
#include "common/VonMisesFisherDistribution.h"

#include <vtkUnstructuredGrid.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

namespace vexa
{

namespace
{

double
SecondsSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TumorMassEffectGenerator::TumorMassEffectGenerator()
{
  this->SetBrainElasticity(694.0f, 0.4f);
  this->SetFalxElasticity(200000.0f, 0.4f);
}

TumorMassEffectGenerator::~TumorMassEffectGenerator() = default;

TumorMassEffectGenerator::MatrixType
TumorMassEffectGenerator::ComputeElasticityMatrix(float youngModulus, float poissonRatio)
{
  const float nu = std::min(std::max(poissonRatio, 0.0f), 0.499999f);
  const float E = std::max(youngModulus, 1e-20f);

  // mu = E / (2 (1 + nu)), lambda = E nu / ((1 - 2 nu)(1 + nu))
  const double mu = double(E) / (2.0 * (1.0 + nu));
  const double lambda = double(E) * nu / ((1.0 - 2.0 * nu) * (1.0 + nu));

  MatrixType D(6, 6, 0.0f);
  for (unsigned int i = 0; i < 3; ++i)
  {
    D(i, i) = static_cast<float>(2.0 * mu + lambda);
    D(i + 3, i + 3) = static_cast<float>(mu);
  }
  const float l = static_cast<float>(lambda);
  D(0, 1) = D(1, 0) = l;
  D(0, 2) = D(2, 0) = l;
  D(1, 2) = D(2, 1) = l;
  return D;
}

void
TumorMassEffectGenerator::SetBrainElasticity(float youngModulus, float poissonRatio)
{
  m_BrainElasticity = ComputeElasticityMatrix(youngModulus, poissonRatio);
  m_ThirdElasticity = m_BrainElasticity;
  m_StiffnessValid = false;
}

void
TumorMassEffectGenerator::SetFalxElasticity(float youngModulus, float poissonRatio)
{
  m_FalxElasticity = ComputeElasticityMatrix(youngModulus, poissonRatio);
  m_StiffnessValid = false;
}

void
TumorMassEffectGenerator::SetInitialMesh(vtkUnstructuredGrid * mesh)
{
  m_InitialMesh = mesh;
}

const TumorMassEffectGenerator::MatrixType *
TumorMassEffectGenerator::GetElasticityForLabel(unsigned char label) const
{
  switch (label)
  {
    case FluidLabel:
    case TumorLabel:
      return nullptr;
    case FalxLabel:
      return &m_FalxElasticity;
    case ThirdMaterialLabel:
      return &m_ThirdElasticity;
    default:
      return &m_BrainElasticity;
  }
}

unsigned int
TumorMassEffectGenerator::GetNumberOfSimulationNodes() const
{
  return m_SimulationMesh ? m_SimulationMesh->GetNumberOfNodes() : 0u;
}

unsigned int
TumorMassEffectGenerator::GetNumberOfSimulationElements() const
{
  return m_SimulationMesh ? m_SimulationMesh->GetNumberOfElements() : 0u;
}

void
TumorMassEffectGenerator::SetSimulationGrid(vtkUnstructuredGrid * grid)
{
  m_SimulationMesh.reset();
  m_SimulationMesh = std::make_unique<LinearTetrahedralMesh>();
  m_SimulationMesh->SetVTKMesh(grid);
  m_StiffnessValid = false;
}

void
TumorMassEffectGenerator::ComputeElementLabels()
{
  vtkUnstructuredGrid * grid = m_SimulationMesh->GetVTKMesh();
  const vtkIdType       cells = grid->GetNumberOfCells();
  m_ElementLabels.Clear();
  m_ElementLabels.Allocate(static_cast<unsigned int>(cells));

  DynArray<int> histogram;
  histogram.Initialize(NumberOfLabelCodes, 0);
  for (vtkIdType e = 0; e < cells; ++e)
  {
    vtkIdType         count = 0;
    const vtkIdType * ids = nullptr;
    grid->GetCellPoints(e, count, ids);
    for (unsigned int k = 0; k < NumberOfLabelCodes; ++k)
    {
      histogram[k] = 0;
    }
    // A code of 10 or more is outside the histogram and raises the bounds error.
    for (vtkIdType k = 0; k < count; ++k)
    {
      histogram[m_NodeLabels[static_cast<unsigned int>(ids[k])]] += 1;
    }
    unsigned char label = 0;
    for (unsigned int k = 1; k < NumberOfLabelCodes; ++k)
    {
      if (histogram[k] > histogram[label])
      {
        label = static_cast<unsigned char>(k);
      }
    }
    m_ElementLabels.Append(label);
  }
  m_StiffnessValid = false;
}

void
TumorMassEffectGenerator::ComputeForces(MatrixType & forces)
{
  {
    std::ostringstream message;
    message << "    Computing surface forces with pressure = " << static_cast<double>(m_Pressure) * 1000.0 << " kPa\n";
    Log::GetInstance()->WriteString(message.str());
  }
  const unsigned int n = this->GetNumberOfSimulationNodes();
  forces.set_size(n, 3);
  forces.fill(0.0f);
  if (m_DeformationSolver == SolverMethod::ConjugateGradient)
  {
    this->AddPressureOnElasticWall(forces);
    return;
  }

  // Each face carries its area times the pressure, split equally over its
  // three nodes, along a von Mises-Fisher direction around its outer normal.
  for (unsigned int f = 0; f < m_TumorFaces.GetSize(); ++f)
  {
    const TumorFace & face = m_TumorFaces[f];
    const double *    pa = m_SimulationMesh->GetNodeCoordinates(face.a);
    const double *    pb = m_SimulationMesh->GetNodeCoordinates(face.b);
    const double *    pc = m_SimulationMesh->GetNodeCoordinates(face.c);
    Point3            e1, e2;
    for (unsigned int k = 0; k < 3; ++k)
    {
      e1[k] = static_cast<float>(pb[k] - pa[k]);
      e2[k] = static_cast<float>(pc[k] - pa[k]);
    }
    const Point3 normal = vnl_cross_3d(e1, e2);
    const float  length = normal.magnitude();
    if (length < 1e-20f)
    {
      continue;
    }
    const float       area = length / 2.0f;
    vnl_vector<float> unitNormal(3);
    for (unsigned int k = 0; k < 3; ++k)
    {
      unitNormal[k] = normal[k] / length;
    }
    const VonMisesFisherDistribution directions(unitNormal, m_Kappa);
    const vnl_vector<float>          q = directions.Sample();
    for (unsigned int k = 0; k < 3; ++k)
    {
      const float load = q[k] * (area * m_Pressure) / 3.0f;
      forces(face.a, k) += load;
      forces(face.b, k) += load;
      forces(face.c, k) += load;
    }
  }

  this->SmoothOverElements(forces.data_block(), 3);
}

void
TumorMassEffectGenerator::SmoothOverElements(float * values, unsigned int valuesPerNode) const
{
  // value_i = sum_{e ∋ i} V_e mean_e / (1e-10 + sum_{e ∋ i} V_e), with mean_e the
  // mean of the element's four node values.
  const unsigned int n = this->GetNumberOfSimulationNodes();
  const unsigned int cells = this->GetNumberOfSimulationElements();
  std::vector<float> accumulator(std::size_t(n) * valuesPerNode, 0.0f);
  std::vector<float> weights(n, 1e-10f);
  std::vector<float> mean(valuesPerNode);
  for (unsigned int e = 0; e < cells; ++e)
  {
    if (!m_SimulationMesh->IsTetrahedron(e))
    {
      continue;
    }
    const unsigned int * ids = m_SimulationMesh->GetElementNodeIds(e);
    const float          volume = m_SimulationMesh->GetElementVolumeData(e);
    for (unsigned int k = 0; k < valuesPerNode; ++k)
    {
      const float sum = values[valuesPerNode * ids[0] + k] + values[valuesPerNode * ids[1] + k] +
                        values[valuesPerNode * ids[2] + k] + values[valuesPerNode * ids[3] + k];
      mean[k] = volume * (sum / 4.0f);
    }
    for (unsigned int a = 0; a < 4; ++a)
    {
      for (unsigned int k = 0; k < valuesPerNode; ++k)
      {
        accumulator[std::size_t(valuesPerNode) * ids[a] + k] += mean[k];
      }
      weights[ids[a]] += volume;
    }
  }
  for (unsigned int i = 0; i < n; ++i)
  {
    for (unsigned int k = 0; k < valuesPerNode; ++k)
    {
      values[std::size_t(valuesPerNode) * i + k] = accumulator[std::size_t(valuesPerNode) * i + k] / weights[i];
    }
  }
}

void
TumorMassEffectGenerator::BuildAndClassifyMesh(double & meshBuild, double & classification)
{
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  this->ComputeTumorCenters();
  this->BuildSimulationMesh();
  this->SetSimulationGrid(m_DomainMesh->GetVTKMesh());
  meshBuild += SecondsSince(start);

  start = Clock::now();
  this->ClassifyNodes();
  classification += SecondsSince(start);
}

void
TumorMassEffectGenerator::ResetDeformation()
{
  m_NodePositions.set_size(m_DomainMesh->GetNumberOfNodes(), 3);
  m_NodePositions.fill(0.0f);
  m_DeformationField = this->MakeFieldOnLabelGrid(true);
  m_InverseDeformationField = this->MakeFieldOnLabelGrid(true);
}

DisplacementFieldType::Pointer
TumorMassEffectGenerator::MakeFieldOnLabelGrid(bool zero) const
{
  DisplacementFieldType::Pointer field = NewImageOnGrid<DisplacementFieldType>(m_LabelImage);
  if (zero)
  {
    DisplacementFieldType::PixelType z;
    z.Fill(0.0f);
    field->FillBuffer(z);
  }
  return field;
}

void
TumorMassEffectGenerator::ApplyLoadStep(DisplacementFieldType * stepField, PhaseTimes & times)
{
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  this->ComputeForces(m_Forces);
  times.forces += SecondsSince(start);

  if (m_DeformationSolver == SolverMethod::ConjugateGradient)
  {
    start = Clock::now();
    this->SolveDisplacementConjugateGradient();
    times.gmres += SecondsSince(start);
  }
  else
  {
    start = Clock::now();
    this->SolveDisplacement();
    times.jacobi += SecondsSince(start);
    start = Clock::now();
    this->RefineDisplacement();
    times.gmres += SecondsSince(start);
  }
  m_Forces.set_size(1, 1);

  start = Clock::now();
  this->RasterizeDisplacement(stepField);
  times.rasterization += SecondsSince(start);
  start = Clock::now();
  this->UpdateDeformationFields(stepField);
  times.fieldUpdate += SecondsSince(start);
  start = Clock::now();
  this->UpdateMesh(m_InverseDeformationField);
  times.remesh += SecondsSince(start);
}

void
TumorMassEffectGenerator::ComputeDeformation()
{
  if (m_LabelImage.IsNull())
  {
    vexaExceptionAtMacro("kelvane/TumorMassEffectGenerator", 2721, "No label image specified");
  }
  if (m_InitialMesh == nullptr)
  {
    vexaExceptionAtMacro("kelvane/TumorMassEffectGenerator", 2724, "Initial mesh not specified");
  }
  using Clock = std::chrono::steady_clock;
  const double distanceMaps = m_PhaseTimes.distanceMaps;
  m_PhaseTimes = PhaseTimes();
  m_ElasticSolves.clear();
  m_PhaseTimes.distanceMaps = distanceMaps;

  this->BuildAndClassifyMesh(m_PhaseTimes.meshBuild, m_PhaseTimes.classification);
  this->ResetDeformation();
  DisplacementFieldType::Pointer stepField = this->MakeFieldOnLabelGrid(false);

  const float initialPressure = m_Pressure;
  for (unsigned int step = 1; step <= m_Iterations; ++step)
  {
    if (m_Pressure < 5e-4f)
    {
      m_Pressure = 5e-4f;
    }
    {
      std::ostringstream message;
      message << "  * Deformation iteration " << step << "\n";
      Log::GetInstance()->WriteString(message.str());
    }
    ShowProgress("Mass effect: load step", step, m_Iterations);
    this->ApplyLoadStep(stepField, m_PhaseTimes);

    m_Pressure = m_Damping * m_Pressure;
  }
  stepField = nullptr;

  m_Pressure = initialPressure;
  m_DomainMesh.reset();
  m_SimulationMesh->Clear();
  m_Stiffness.Clear();
  m_StiffnessValid = false;
  m_TumorDistanceMap = nullptr;
  m_FluidDistanceMap = nullptr;

  const auto start = Clock::now();
  m_InverseDeformationField = BlurField(m_InverseDeformationField, 1.0);
  m_DeformationField = BlurField(m_DeformationField, 1.0);
  m_PhaseTimes.fieldUpdate += SecondsSince(start);
}

} // namespace vexa
