// The field side of TumorMassEffectGenerator's load steps: the rasterisation
// of its nodal values and the label warp through the field operations of
// warp/, with the generator's mesh, labels and threads, and the rebuilding of
// the simulation mesh at the new node positions.
#include "masseffect/TumorMassEffectGenerator.h"

#include "fem/MeshGeneration.h"
#include "warp/DisplacementFields.h"
#include "warp/NodalRasterization.h"

#include <itkLinearInterpolateImageFunction.h>
#include <itkVectorLinearInterpolateImageFunction.h>

#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkUnstructuredGrid.h>

namespace vexa
{

namespace
{

using FieldInterpolatorType = itk::VectorLinearInterpolateImageFunction<DisplacementFieldType, double>;

} // namespace

FloatImageType::Pointer
TumorMassEffectGenerator::RasterizeConcentration(const VectorType & nodalValues, float variance)
{
  return vexa::RasterizeConcentration(
    m_SimulationMesh.get(), m_LabelImage, nodalValues.data_block(), nodalValues.size(), variance, this->ResolveThreads());
}

void
TumorMassEffectGenerator::UpdateMesh(const DisplacementFieldType * inverseDeformation)
{
  // The candidate of node i is y = X_i + v(X_i), with X_i its healthy position
  // in the domain mesh and v the accumulated forward displacement of tissue,
  // which is indexed by healthy position. Taking it from the healthy position
  // (not the current one) keeps the steps from compounding each other and
  // from accumulating the mesh builder's point jitter.
  using DistanceInterpolatorType = itk::LinearInterpolateImageFunction<FloatImageType, double>;
  DistanceInterpolatorType::Pointer distance = DistanceInterpolatorType::New();
  distance->SetInputImage(m_BrainDistanceMap);
  FieldInterpolatorType::Pointer displacement = FieldInterpolatorType::New();
  displacement->SetInputImage(inverseDeformation);

  const unsigned int N = m_DomainMesh->GetNumberOfNodes();
  vtkNew<vtkPoints>  points;
  points->Allocate(N, 1000);
  m_NodePositions.set_size(N, 3);
  for (unsigned int i = 0; i < N; ++i)
  {
    const double *        x = m_SimulationMesh->GetNodeCoordinates(i);
    itk::Point<double, 3> current;
    for (unsigned int k = 0; k < 3; ++k)
    {
      current[k] = x[k];
      m_NodePositions(i, k) = static_cast<float>(x[k]);
    }
    if (m_NodeTypes[i] == FixedNode || !displacement->IsInsideBuffer(current))
    {
      points->InsertNextPoint(x);
      continue;
    }
    const double *        healthy = m_DomainMesh->GetNodeCoordinates(i);
    itk::Point<double, 3> X;
    X[0] = healthy[0];
    X[1] = healthy[1];
    X[2] = healthy[2];
    if (!displacement->IsInsideBuffer(X))
    {
      points->InsertNextPoint(x);
      continue;
    }
    const auto            v = displacement->Evaluate(X);
    itk::Point<double, 3> y;
    for (unsigned int k = 0; k < 3; ++k)
    {
      y[k] = X[k] + v[k];
    }
    // A node that would leave the brain (or the image) stays where it is.
    if (!distance->IsInsideBuffer(y) || static_cast<float>(distance->Evaluate(y)) > -0.1f)
    {
      points->InsertNextPoint(x);
      continue;
    }
    points->InsertNextPoint(y[0], y[1], y[2]);
    for (unsigned int k = 0; k < 3; ++k)
    {
      m_NodePositions(i, k) = static_cast<float>(y[k]);
    }
  }
  this->SetSimulationGrid(BuildTetrahedralMesh(points, m_BrainDistanceMap, m_QHullFlag));
}

LabelImageType::Pointer
TumorMassEffectGenerator::WarpLabels(const LabelImageType * labels, const DisplacementFieldType * deformation)
{
  return vexa::WarpLabels(labels, deformation);
}

} // namespace vexa
