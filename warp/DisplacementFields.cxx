#include "warp/DisplacementFields.h"

#include "common/ImageOnGrid.h"
#include "common/ParallelFor.h"
#include "warp/FieldSampling.h"
#include "warp/VectorBlurImageFilter.h"

#include <itkLinearInterpolateImageFunction.h>
#include <itkMultiThreaderBase.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkWarpImageFilter.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace vexa
{

namespace
{

// For every voxel of output's region, body(v, x, p) with v the voxel's buffer
// offset, x its point and p = x + displacement(x), as ITK's warp filters
// compute them: the point from the output's grid, the float displacement of
// the same voxel (displacement on output's region) added in double. The
// z-planes run on `threads` threads.
template<typename Body>
void
ForEachDisplacedPoint(const itk::ImageBase<3> *     output,
                      const DisplacementFieldType * displacement,
                      unsigned int                  threads,
                      Body &&                       body)
{
  const auto                               region = output->GetLargestPossibleRegion();
  const auto                               size = region.GetSize();
  const DisplacementFieldType::PixelType * field = displacement->GetBufferPointer();
  ParallelFor(threads,
              0,
              size[2],
              [&](std::size_t zBegin, std::size_t zEnd, unsigned int)
              {
                for (std::size_t z = zBegin; z < zEnd; ++z)
                {
                  for (std::size_t y = 0; y < size[1]; ++y)
                  {
                    std::size_t v = size[0] * (y + size[1] * z);
                    for (std::size_t x = 0; x < size[0]; ++x, ++v)
                    {
                      const itk::Index<3> index = {
                        { region.GetIndex(0) + long(x), region.GetIndex(1) + long(y), region.GetIndex(2) + long(z) }
                      };
                      itk::Point<double, 3> here;
                      output->TransformIndexToPhysicalPoint(index, here);
                      itk::Point<double, 3> point = here;
                      for (unsigned int j = 0; j < 3; ++j)
                      {
                        point[j] += field[v][j];
                      }
                      body(v, here, point);
                    }
                  }
                }
              });
}

// The output image of a warp: input's geometry on displacement's region.
template<typename TImage>
typename TImage::Pointer
NewWarpOutput(const TImage * input, const DisplacementFieldType * displacement)
{
  typename TImage::Pointer output = TImage::New();
  output->CopyInformation(input);
  output->SetRegions(displacement->GetLargestPossibleRegion());
  output->Allocate();
  return output;
}

// itk::WarpImageFilter interpolates the field itself unless it lies on the
// output's grid; the direct warps below take only that case (the one of a
// run, where every volume shares one grid) and leave any other to ITK.
bool
OnTheSameGrid(const itk::ImageBase<3> * image, const DisplacementFieldType * field)
{
  return image->GetLargestPossibleRegion() == field->GetLargestPossibleRegion() &&
         image->GetBufferedRegion() == image->GetLargestPossibleRegion() &&
         field->GetBufferedRegion() == field->GetLargestPossibleRegion() && image->GetOrigin() == field->GetOrigin() &&
         image->GetSpacing() == field->GetSpacing() && image->GetDirection() == field->GetDirection();
}

template<typename TImage, typename TInterpolator>
typename TImage::Pointer
ItkWarp(const TImage * image, const DisplacementFieldType * field)
{
  using WarpType = itk::WarpImageFilter<TImage, TImage, DisplacementFieldType>;
  auto warp = WarpType::New();
  warp->SetInput(image);
  warp->SetDisplacementField(field);
  warp->SetInterpolator(TInterpolator::New());
  warp->SetEdgePaddingValue(0);
  warp->SetOutputSpacing(image->GetSpacing());
  warp->SetOutputOrigin(image->GetOrigin());
  warp->SetOutputDirection(image->GetDirection());
  warp->Update();
  typename TImage::Pointer warped = warp->GetOutput();
  warped->DisconnectPipeline();
  return warped;
}

// The backward warp of a scalar image with padding 0, as
// itk::WarpImageFilter computes it with the interpolator TSampler mirrors.
template<typename TSampler, typename TInterpolator, typename TImage>
typename TImage::Pointer
WarpImage(const TImage * image, const DisplacementFieldType * field, unsigned int threads)
{
  if (!OnTheSameGrid(image, field))
  {
    return ItkWarp<TImage, TInterpolator>(image, field);
  }
  using PixelType = typename TImage::PixelType;
  typename TImage::Pointer output = NewWarpOutput(image, field);
  PixelType *              out = output->GetBufferPointer();
  const TSampler           sampler(image);
  ForEachDisplacedPoint(output,
                        field,
                        threads,
                        [&](std::size_t v, const itk::Point<double, 3> &, const itk::Point<double, 3> & point)
                        {
                          const auto index = sampler.ToContinuousIndex(point);
                          out[v] =
                            sampler.IsInside(index) ? static_cast<PixelType>(sampler.Evaluate(index)) : PixelType(0);
                        });
  return output;
}

} // namespace

DisplacementFieldType::Pointer
WarpDisplacementField(const DisplacementFieldType * input,
                      const DisplacementFieldType * displacement,
                      float                         padding,
                      unsigned int                  threads)
{
  DisplacementFieldType::Pointer     output = NewWarpOutput(input, displacement);
  DisplacementFieldType::PixelType * out = output->GetBufferPointer();
  const LinearFieldSampler           sampler(input);
  ForEachDisplacedPoint(output,
                        displacement,
                        threads,
                        [&](std::size_t v, const itk::Point<double, 3> &, const itk::Point<double, 3> & point)
                        {
                          LinearFieldSampler::ValueType value;
                          const bool                    inside = sampler.Sample(point, value);
                          for (unsigned int k = 0; k < 3; ++k)
                          {
                            out[v][k] = inside ? static_cast<float>(value[k]) : padding;
                          }
                        });
  return output;
}

DisplacementFieldType::Pointer
ComposeDisplacementFields(const DisplacementFieldType * a, const DisplacementFieldType * b, unsigned int threads)
{
  using PixelType = DisplacementFieldType::PixelType;
  // P(x) = x + a(x), rounded to float; W(x) = P(x + b(x)), rounded to float,
  // +inf where x + b(x) leaves the image; c(x) = W(x) - x, zero where W is
  // infinite. P must be complete before W reads it, but W and c are one pass.
  // Folding P in as well would compute the points of all eight neighbours of
  // every voxel again, which costs more than the pass over memory.
  DisplacementFieldType::Pointer positions = NewImageOnGrid<DisplacementFieldType>(a);
  PixelType *                    p = positions->GetBufferPointer();
  ForEachDisplacedPoint(a,
                        a,
                        threads,
                        [&](std::size_t v, const itk::Point<double, 3> &, const itk::Point<double, 3> & point)
                        {
                          for (unsigned int k = 0; k < 3; ++k)
                          {
                            p[v][k] = static_cast<float>(point[k]);
                          }
                        });

  DisplacementFieldType::Pointer result = NewWarpOutput(positions.GetPointer(), b);
  PixelType *                    c = result->GetBufferPointer();
  const LinearFieldSampler       sampler(positions);
  ForEachDisplacedPoint(result,
                        b,
                        threads,
                        [&](std::size_t v, const itk::Point<double, 3> & x, const itk::Point<double, 3> & point)
                        {
                          LinearFieldSampler::ValueType value;
                          bool                          outside = !sampler.Sample(point, value);
                          float                         w[3] = { 0.0f, 0.0f, 0.0f };
                          for (unsigned int k = 0; k < 3 && !outside; ++k)
                          {
                            w[k] = static_cast<float>(value[k]);
                          }
                          for (unsigned int k = 0; k < 3; ++k)
                          {
                            outside = outside || std::isinf(w[k]);
                          }
                          for (unsigned int k = 0; k < 3; ++k)
                          {
                            c[v][k] = outside ? 0.0f : static_cast<float>(w[k] - x[k]);
                          }
                        });
  return result;
}

FloatImageType::Pointer
WarpMap(const FloatImageType * map, const DisplacementFieldType * deformation, unsigned int threads)
{
  return WarpImage<LinearMapSampler, itk::LinearInterpolateImageFunction<FloatImageType, double>>(
    map, deformation, threads);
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
  // ITK's filter ran on its default thread count; the bytes do not depend on it.
  return WarpImage<NearestLabelSampler, itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>>(
    labels, deformation, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
}

} // namespace vexa
