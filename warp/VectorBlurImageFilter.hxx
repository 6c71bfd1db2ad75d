/*
 * Blurs a volume of three-component pixels with one recursive Gaussian pass per axis. The region
 * methods make the pipeline deliver and produce the whole image; GenerateData then checks sizes
 * and width, computes coefficients for each axis and runs two parallel sweeps. The first goes
 * along z from the input into the output buffer, the second along x and then y within that buffer,
 * one slice at a time. The output thus holds the intermediate results, and the second sweep
 * depends on the first being complete.
 */
#ifndef vexa_VectorBlurImageFilter_hxx
#define vexa_VectorBlurImageFilter_hxx

#include "warp/VectorBlurImageFilter.h"

#include "common/ParallelFor.h"
#include "warp/RecursiveGaussianLines.h"

#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <type_traits>

namespace vexa
{

template<typename TInputImage, typename TOutputImage>
void
VectorBlurImageFilter<TInputImage, TOutputImage>::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Kernel width = " << m_KernelWidth << std::endl;
}

template<typename TInputImage, typename TOutputImage>
void
VectorBlurImageFilter<TInputImage, TOutputImage>::VerifyPreconditions() ITKv5_CONST
{
  // The base class throws when the required input is missing, so its check runs only when there is
  // one; GenerateData tests for null again and returns.
  if (this->GetInput() != nullptr)
  {
    Superclass::VerifyPreconditions();
  }
}

template<typename TInputImage, typename TOutputImage>
void
VectorBlurImageFilter<TInputImage, TOutputImage>::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  if (auto * input = const_cast<InputImageType *>(this->GetInput()))
  {
    input->SetRequestedRegionToLargestPossibleRegion();
  }
}

template<typename TInputImage, typename TOutputImage>
void
VectorBlurImageFilter<TInputImage, TOutputImage>::EnlargeOutputRequestedRegion(itk::DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  // A recursion runs over full lines, so a smaller region requested downstream is widened to the
  // whole image.
  output->SetRequestedRegionToLargestPossibleRegion();
}

template<typename TInputImage, typename TOutputImage>
void
VectorBlurImageFilter<TInputImage, TOutputImage>::GenerateData()
{
  const InputImageType * input = this->GetInput();
  if (input == nullptr)
  {
    return;
  }
  OutputImageType * output = this->GetOutput();
  output->CopyInformation(input);
  output->SetRegions(input->GetLargestPossibleRegion());
  output->Allocate();

  using InputPixelType = typename InputImageType::PixelType;
  using InputValueType = typename InputPixelType::ValueType;
  using OutputPixelType = typename OutputImageType::PixelType;
  // The passes between the axes are rounded to float, as in the component
  // smoother, and are kept in the output's own buffer.
  static_assert(std::is_same<typename OutputPixelType::ValueType, float>::value, "float output components");
  // These sizes let the pixel buffers be addressed below as plain arrays of scalars, three to a
  // pixel with no padding.
  static_assert(sizeof(InputPixelType) == InputPixelType::Dimension * sizeof(InputValueType), "packed components");
  static_assert(sizeof(OutputPixelType) == 3 * sizeof(float) && InputPixelType::Dimension == 3, "three components");
  static_assert(ImageDimension == 3, "volumes");

  // Sizes and offsets come from this region and are applied to both buffers, so it has to match
  // the region the output was allocated with.
  const auto & region = input->GetBufferedRegion();
  // An empty image returns here, before the four-pixel check that would otherwise throw for it.
  if (region.GetNumberOfPixels() == 0)
  {
    return;
  }
  std::size_t size[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    size[d] = region.GetSize(d);
    // RecursiveGaussianLines does not check this itself, and its recursion starts need four
    // pixels.
    if (size[d] < 4)
    {
      itkExceptionMacro("The number of pixels along dimension "
                        << d
                        << " is less than 4. This filter requires a minimum of four pixels along the dimension to be "
                           "processed.");
    }
  }
  if (m_KernelWidth <= 0.0)
  {
    itkExceptionMacro("Sigma must be greater than zero.");
  }
  RecursiveGaussianLines::Coefficients along[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    // Spacing may differ between axes, so each has its own coefficients. They are computed once,
    // before the sweeps, and only read by the threads.
    along[d] = RecursiveGaussianLines::ZeroOrder(m_KernelWidth, input->GetSpacing()[d]);
  }

  // ITK's global default rather than the filter's threader, whose pool keeps
  // the size of its first use.
  const unsigned int threads = std::max(
    1u,
    std::min<unsigned int>(this->GetNumberOfWorkUnits(), itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads()));
  const auto *         in = reinterpret_cast<const InputValueType *>(input->GetBufferPointer());
  float *              out = reinterpret_cast<float *>(output->GetBufferPointer());
  // Strides count scalars, not pixels: for 10 by 20 pixels in a slice, row is 30 and slice is 600.
  const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(3 * size[0]);
  const std::ptrdiff_t slice = row * static_cast<std::ptrdiff_t>(size[1]);
  constexpr unsigned   Lines = RecursiveGaussianLines::Lines;
  // The component smoother's axis order: z first, from the input, then x and
  // y, each slice on its own once z is done.
  ParallelFor(threads,
              0,
              size[1],
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                // Every range builds its own object because Filter uses the object's buffers as
                // scratch space.
                RecursiveGaussianLines lines(size[2]);
                for (std::size_t y = begin; y < end; ++y)
                {
                  // A width of 40 gives bundles starting at x = 0, 16 and 32, with 16, 16 and 8
                  // lines.
                  for (std::size_t x = 0; x < size[0]; x += Lines)
                  {
                    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(y) * row + static_cast<std::ptrdiff_t>(3 * x);
                    lines.Filter(
                      along[2], in + at, out + at, slice, 3, std::min<std::size_t>(Lines, size[0] - x), size[2]);
                  }
                }
              });
  ParallelFor(threads,
              0,
              size[2],
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                // The same buffers serve the x lines and the y lines, so they are sized for the
                // longer of the two.
                RecursiveGaussianLines lines(std::max(size[0], size[1]));
                for (std::size_t z = begin; z < end; ++z)
                {
                  float * plane = out + static_cast<std::ptrdiff_t>(z) * slice;
                  for (std::size_t y = 0; y < size[1]; y += Lines)
                  {
                    float * first = plane + static_cast<std::ptrdiff_t>(y) * row;
                    // Filtering in place works because Filter copies the whole bundle into its own
                    // buffer before it writes. Here the lines of a bundle are consecutive rows.
                    lines.Filter(along[0], first, first, 3, row, std::min<std::size_t>(Lines, size[1] - y), size[0]);
                  }
                  // Starts only after all rows of the plane are smoothed along x, since each y
                  // line crosses every row.
                  for (std::size_t x = 0; x < size[0]; x += Lines)
                  {
                    float * first = plane + static_cast<std::ptrdiff_t>(3 * x);
                    lines.Filter(along[1], first, first, row, 3, std::min<std::size_t>(Lines, size[0] - x), size[1]);
                  }
                }
              });
}

} // namespace vexa

#endif
