#include "warp/DisplacementFields.h"

#include "common/ImageOnGrid.h"
#include "common/ParallelFor.h"
#include "warp/VectorBlurImageFilter.h"

#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkWarpImageFilter.h>
#include <itkWarpVectorImageFilter.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace vexa
{

DisplacementFieldType::Pointer
WarpDisplacementField(const DisplacementFieldType * input,
                      const DisplacementFieldType * displacement,
                      float                         padding,
                      unsigned int                  threads)
{
  using WarpType = itk::WarpVectorImageFilter<DisplacementFieldType, DisplacementFieldType, DisplacementFieldType>;
  WarpType::Pointer warp = WarpType::New();
  warp->SetInput(input);
  warp->SetDisplacementField(displacement);
  DisplacementFieldType::PixelType edge;
  edge.Fill(padding);
  warp->SetEdgePaddingValue(edge);
  warp->SetOutputSpacing(input->GetSpacing());
  warp->SetOutputOrigin(input->GetOrigin());
  warp->SetOutputDirection(input->GetDirection());
  warp->SetNumberOfWorkUnits(threads);
  warp->Update();
  DisplacementFieldType::Pointer result = warp->GetOutput();
  result->DisconnectPipeline();
  return result;
}

DisplacementFieldType::Pointer
ComposeDisplacementFields(const DisplacementFieldType * a, const DisplacementFieldType * b, unsigned int threads)
{
  using PixelType = DisplacementFieldType::PixelType;
  // P(x) = x + a(x); W(x) = P(x + b(x)), +inf where x + b(x) leaves the image;
  // c(x) = W(x) - x.
  DisplacementFieldType::Pointer positions = NewImageOnGrid<DisplacementFieldType>(a);
  const auto                     region = a->GetLargestPossibleRegion();
  const auto                     size = region.GetSize();
  // Voxel-independent loops over z-planes.
  auto forEachVoxel = [&](const itk::ImageBase<3> * grid, auto && body)
  {
    ParallelFor(threads,
                0,
                size[2],
                [&](std::size_t zBegin, std::size_t zEnd, unsigned int)
                {
                  for (std::size_t z = zBegin; z < zEnd; ++z)
                  {
                    for (std::size_t y = 0; y < size[1]; ++y)
                    {
                      for (std::size_t x = 0; x < size[0]; ++x)
                      {
                        itk::Index<3> index = {
                          { region.GetIndex(0) + long(x), region.GetIndex(1) + long(y), region.GetIndex(2) + long(z) }
                        };
                        itk::Point<double, 3> p;
                        grid->TransformIndexToPhysicalPoint(index, p);
                        body(x + size[0] * (y + size[1] * z), p);
                      }
                    }
                  }
                });
  };
  {
    const PixelType * in = a->GetBufferPointer();
    PixelType *       out = positions->GetBufferPointer();
    forEachVoxel(a,
                 [&](std::size_t v, const itk::Point<double, 3> & x)
                 {
                   for (unsigned int k = 0; k < 3; ++k)
                   {
                     out[v][k] = static_cast<float>(x[k] + in[v][k]);
                   }
                 });
  }

  DisplacementFieldType::Pointer result =
    WarpDisplacementField(positions, b, std::numeric_limits<float>::infinity(), threads);
  positions = nullptr;

  PixelType * w = result->GetBufferPointer();
  forEachVoxel(result,
               [&](std::size_t v, const itk::Point<double, 3> & x)
               {
                 bool outside = false;
                 for (unsigned int k = 0; k < 3; ++k)
                 {
                   outside = outside || std::isinf(w[v][k]);
                 }
                 for (unsigned int k = 0; k < 3; ++k)
                 {
                   w[v][k] = outside ? 0.0f : static_cast<float>(w[v][k] - x[k]);
                 }
               });
  return result;
}

DisplacementFieldType::Pointer
BlurDisplacementField(const DisplacementFieldType * field, double kernelWidth)
{
  using BlurType = VectorBlurImageFilter<DisplacementFieldType, DisplacementFieldType>;
  BlurType::Pointer blur = BlurType::New();
  blur->SetInput(field);
  blur->SetKernelWidth(kernelWidth);
  blur->Update();
  DisplacementFieldType::Pointer result = blur->GetOutput();
  result->DisconnectPipeline();
  return result;
}

void
AccumulateDisplacementStep(const DisplacementFieldType *    stepField,
                           const StepAccumulationSettings & settings,
                           DisplacementFieldType *          deformationField,
                           DisplacementFieldType *          inverseField,
                           unsigned int                     threads,
                           const std::function<void()> &    besideInversion)
{
  const std::size_t              voxels = deformationField->GetLargestPossibleRegion().GetNumberOfPixels();
  DisplacementFieldType::Pointer step = BlurDisplacementField(stepField, settings.blurWidth);
  // The tissue first moves by the fields so far, then by this step; the
  // deformation pulls back through the inverse step first.
  {
    DisplacementFieldType::Pointer inverse = ComposeDisplacementFields(step, inverseField, threads);
    std::copy(inverse->GetBufferPointer(), inverse->GetBufferPointer() + voxels, inverseField->GetBufferPointer());
  }
  std::unique_ptr<ConcurrentTask> beside;
  if (besideInversion)
  {
    beside = std::make_unique<ConcurrentTask>(besideInversion);
  }
  DisplacementFieldType::Pointer stepInverse = InvertDisplacementField(step, settings.inversion, threads);
  step = nullptr;
  DisplacementFieldType::Pointer deformation = ComposeDisplacementFields(deformationField, stepInverse, threads);
  stepInverse = nullptr;
  std::copy(
    deformation->GetBufferPointer(), deformation->GetBufferPointer() + voxels, deformationField->GetBufferPointer());
  if (beside)
  {
    beside->Join();
  }
}

LabelImageType::Pointer
WarpLabels(const LabelImageType * labels, const DisplacementFieldType * deformation)
{
  // Nearest-neighbour backward warp: the output voxel at x takes the label at
  // x + d(x), and 0 beyond the image.
  using WarpType = itk::WarpImageFilter<LabelImageType, LabelImageType, DisplacementFieldType>;
  WarpType::Pointer warp = WarpType::New();
  warp->SetInput(labels);
  warp->SetDisplacementField(deformation);
  warp->SetInterpolator(itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>::New());
  warp->SetEdgePaddingValue(0);
  warp->SetOutputSpacing(labels->GetSpacing());
  warp->SetOutputOrigin(labels->GetOrigin());
  warp->SetOutputDirection(labels->GetDirection());
  warp->Update();
  LabelImageType::Pointer warped = warp->GetOutput();
  warped->DisconnectPipeline();
  return warped;
}

} // namespace vexa
