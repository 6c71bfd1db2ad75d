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

LabelImageType::Pointer
TumorMassEffectGenerator::WarpLabels(const LabelImageType * labels, const DisplacementFieldType * deformation)
{
  return vexa::WarpLabels(labels, deformation);
}

} // namespace vexa
