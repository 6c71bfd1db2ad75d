// The simulation mesh of TumorEdemaInfiltrationGenerator, with extra nodes in
// the tumour, and the initial concentration.
#include "infiltration/TumorEdemaInfiltrationGenerator.h"

#include "common/Exception.h"
#include "common/ImageSmoothing.h"

#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkLinearInterpolateImageFunction.h>

#include <vtkNew.h>
#include <vtkPointLocator.h>
#include <vtkPoints.h>
#include <vtkUnstructuredGrid.h>

#include <algorithm>

namespace vexa
{

void
TumorEdemaInfiltrationGenerator::BuildSimulationMesh()
{
  vtkNew<vtkPoints>                      points;
  const vtkSmartPointer<vtkPointLocator> locator = this->StartPointInsertion(points);

  m_TumorNodes.Clear();
  const vtkIdType initialPoints = m_InitialMesh->GetNumberOfPoints();
  for (vtkIdType i = 0; i < initialPoints; ++i)
  {
    double x[3];
    m_InitialMesh->GetPoint(i, x);
    vtkIdType id;
    locator->InsertUniquePoint(x, id);
  }

  // Tumour voxels of the even lattice: a node every second voxel, so that the
  // concentration held at 1 fills the tumour. A voxel merged into an existing
  // point makes that point a tumour node.
  itk::ImageRegionConstIteratorWithIndex<LabelImageType> it(m_LabelImage, m_LabelImage->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const LabelImageType::IndexType & index = it.GetIndex();
    if (it.Get() != TumorLabel || index[0] % 2 != 0 || index[1] % 2 != 0 || index[2] % 2 != 0)
    {
      continue;
    }
    itk::Point<double, 3> p;
    m_LabelImage->TransformIndexToPhysicalPoint(index, p);
    const vtkIdType id = InsertPoint(locator, p);
    if (id >= 0)
    {
      m_TumorNodes.Append(static_cast<unsigned int>(id));
    }
  }
  for (unsigned int c = 0; c < m_TumorCenters.GetSize(); ++c)
  {
    itk::Point<double, 3> p;
    for (unsigned int k = 0; k < 3; ++k)
    {
      p[k] = m_TumorCenters[c][k];
    }
    const vtkIdType id = InsertPoint(locator, p);
    if (id >= 0)
    {
      m_TumorNodes.Append(static_cast<unsigned int>(id));
    }
  }

  this->BuildDomainMesh(points);
}

void
TumorEdemaInfiltrationGenerator::InitializeConcentration()
{
  FloatImageType::Pointer mask = this->MakeTumorMask();
  m_InfiltrationImage = SmoothImage(mask, 2.0);
  mask = nullptr;

  using InterpolatorType = itk::LinearInterpolateImageFunction<FloatImageType, double>;
  InterpolatorType::Pointer interpolator = InterpolatorType::New();
  interpolator->SetInputImage(m_InfiltrationImage);
  const unsigned int n = this->GetNumberOfSimulationNodes();
  m_Concentration.set_size(n);
  m_Concentration.fill(0.0f);
  float largest = 0.0f;
  for (unsigned int i = 0; i < n; ++i)
  {
    const double *        x = m_SimulationMesh->GetNodeCoordinates(i);
    itk::Point<double, 3> p;
    p[0] = x[0];
    p[1] = x[1];
    p[2] = x[2];
    if (interpolator->IsInsideBuffer(p))
    {
      m_Concentration[i] = static_cast<float>(interpolator->Evaluate(p));
      largest = std::max(largest, m_Concentration[i]);
    }
  }
  if (largest == 0.0f)
  {
    vexaExceptionAtMacro("kelvane/TumorEdemaInfiltrationGenerator", 1463, "Initial infiltration values all zero");
  }
  for (unsigned int i = 0; i < n; ++i)
  {
    m_Concentration[i] = std::min(std::max(m_Concentration[i] / largest, 0.0f), 1.0f);
  }
}

} // namespace vexa
