#include "infiltration/InfiltrationMesh.h"

#include "common/ErrorLocations.h"
#include "common/Exception.h"
#include "common/ImageSmoothing.h"
#include "infiltration/InfiltrationConstants.h"
#include "masseffect/MassEffectMesh.h"
#include "masseffect/NodePoint.h"

#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkLinearInterpolateImageFunction.h>

#include <vtkUnstructuredGrid.h>

#include <algorithm>

namespace vexa
{

vtkSmartPointer<vtkUnstructuredGrid>
InfiltrationMesh::BuildDomainGrid(const DomainMeshInputs & inputs,
                                  const DynArray<Point3> & tumorCenters,
                                  DynArray<unsigned int> & tumorNodes)
{
  DomainMeshPoints points(inputs);
  const vtkIdType  initialPoints = inputs.initialMesh->GetNumberOfPoints();
  for (vtkIdType i = 0; i < initialPoints; ++i)
  {
    double x[3];
    inputs.initialMesh->GetPoint(i, x);
    points.Insert(x);
  }

  // Tumour voxels of the even lattice: a node every second voxel, so that the
  // concentration held at 1 fills the tumour. A voxel merged into an existing
  // point makes that point a tumour node.
  const LabelImageType *                                 labels = inputs.labels;
  constexpr long                                         step = infiltration::TumorLatticeStep;
  itk::ImageRegionConstIteratorWithIndex<LabelImageType> it(labels, labels->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const LabelImageType::IndexType & index = it.GetIndex();
    if (it.Get() != TumorMassEffectGenerator::TumorLabel || index[0] % step != 0 || index[1] % step != 0 ||
        index[2] % step != 0)
    {
      continue;
    }
    itk::Point<double, 3> p;
    labels->TransformIndexToPhysicalPoint(index, p);
    const vtkIdType id = points.Insert(p);
    if (id >= 0)
    {
      tumorNodes.Append(static_cast<unsigned int>(id));
    }
  }
  for (unsigned int c = 0; c < tumorCenters.GetSize(); ++c)
  {
    itk::Point<double, 3> p;
    for (unsigned int k = 0; k < 3; ++k)
    {
      p[k] = tumorCenters[c][k];
    }
    const vtkIdType id = points.Insert(p);
    if (id >= 0)
    {
      tumorNodes.Append(static_cast<unsigned int>(id));
    }
  }
  return points.Tetrahedralize();
}

FloatImageType::Pointer
InfiltrationMesh::MakeInitialInfiltration(const LabelImageType * labels)
{
  return SmoothImage(MassEffectMesh::MakeTumorMask(labels), infiltration::InitialMaskVariance);
}

InfiltrationMesh::VectorType
InfiltrationMesh::SampleConcentration(const FloatImageType * infiltration, const LinearTetrahedralMesh & mesh)
{
  using InterpolatorType = itk::LinearInterpolateImageFunction<FloatImageType, double>;
  InterpolatorType::Pointer interpolator = InterpolatorType::New();
  interpolator->SetInputImage(infiltration);
  const unsigned int n = mesh.GetNumberOfNodes();
  VectorType         concentration(n);
  concentration.fill(0.0f);
  float largest = 0.0f;
  for (unsigned int i = 0; i < n; ++i)
  {
    const itk::Point<double, 3> p = NodePoint(mesh.GetNodeCoordinates(i));
    if (interpolator->IsInsideBuffer(p))
    {
      concentration[i] = static_cast<float>(interpolator->Evaluate(p));
      largest = std::max(largest, concentration[i]);
    }
  }
  if (largest == 0.0f)
  {
    vexaExceptionAtMacro(ErrorLocations::InfiltrationInitialValuesAllZero.File,
                         ErrorLocations::InfiltrationInitialValuesAllZero.Line,
                         "Initial infiltration values all zero");
  }
  for (unsigned int i = 0; i < n; ++i)
  {
    concentration[i] = std::min(std::max(concentration[i] / largest, 0.0f), 1.0f);
  }
  return concentration;
}

} // namespace vexa
