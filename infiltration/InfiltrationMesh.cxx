/*
 * Builds the mesh points the concentration lives on and the nodal values it starts from.
 * BuildDomainGrid inserts points in a fixed order, initial mesh first, then tumour lattice voxels,
 * then tumour centres, and collects the ids of the latter two before tetrahedralising.
 * MakeInitialInfiltration turns a label volume into a smoothed tumour mask, and
 * SampleConcentration reads such an image at the nodes of a finished mesh and rescales it. The
 * functions share no state; data passes through arguments and return values.
 */
#include "infiltration/InfiltrationMesh.h"

#include "common/ErrorLocations.h"
#include "common/Exception.h"
#include "common/ImageSmoothing.h"
#include "infiltration/InfiltrationConstants.h"
#include "masseffect/MassEffectMesh.h"
#include "masseffect/NodePoint.h"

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
  // Only the lattice voxels are visited, in the order of a scan of the whole
  // image, so the points and their ids are those of that scan.
  const LabelImageType *            labels = inputs.labels;
  constexpr long                    step = infiltration::TumorLatticeStep;
  const LabelImageType::RegionType  region = labels->GetLargestPossibleRegion();
  const LabelImageType::IndexType & first = region.GetIndex();
  const LabelImageType::SizeType &  size = region.GetSize();
  // The lattice is anchored at index 0, not at the region's first index: a region starting at 3
  // with 4 voxels along an axis visits 4 and 6. Negative indices work too, since -4 % 2 is 0 and
  // -3 % 2 is -1.
  const auto                        onLattice = [](long i) { return i % step == 0; };
  LabelImageType::IndexType         index;
  for (index[2] = first[2]; index[2] < first[2] + static_cast<long>(size[2]); ++index[2])
  {
    if (!onLattice(index[2]))
    {
      continue;
    }
    for (index[1] = first[1]; index[1] < first[1] + static_cast<long>(size[1]); ++index[1])
    {
      if (!onLattice(index[1]))
      {
        continue;
      }
      for (index[0] = first[0]; index[0] < first[0] + static_cast<long>(size[0]); ++index[0])
      {
        if (!onLattice(index[0]) || labels->GetPixel(index) != TumorMassEffectGenerator::TumorLabel)
        {
          continue;
        }
        itk::Point<double, 3> p;
        labels->TransformIndexToPhysicalPoint(index, p);
        const vtkIdType id = points.Insert(p);
        // A negative id names no node and must not reach the unsigned cast, which would turn it
        // into a huge index.
        if (id >= 0)
        {
          tumorNodes.Append(static_cast<unsigned int>(id));
        }
      }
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
    // Evaluate does no bounds check of its own, so nodes outside the buffer are skipped and keep
    // the 0 filled in above.
    if (interpolator->IsInsideBuffer(p))
    {
      concentration[i] = static_cast<float>(interpolator->Evaluate(p));
      largest = std::max(largest, concentration[i]);
    }
  }
  // Starting from 0, the maximum stays exactly 0 when no sample is positive; stopping here also
  // prevents the division by zero below.
  if (largest == 0.0f)
  {
    vexaExceptionAtMacro(ErrorLocations::InfiltrationInitialValuesAllZero.File,
                         ErrorLocations::InfiltrationInitialValuesAllZero.Line,
                         "Initial infiltration values all zero");
  }
  for (unsigned int i = 0; i < n; ++i)
  {
    // Smoothing can pull the mask's peak below 1, and dividing by the largest sample restores it:
    // with a maximum of 0.8, a node at 0.6 becomes 0.75 and the peak node 1.
    concentration[i] = std::min(std::max(concentration[i] / largest, 0.0f), 1.0f);
  }
  return concentration;
}

} // namespace vexa
