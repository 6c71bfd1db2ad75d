#ifndef vexa_VectorBlurImageFilter_hxx
#define vexa_VectorBlurImageFilter_hxx

#include "warp/VectorBlurImageFilter.h"

#include "common/ImageOnGrid.h"

#include <itkMultiThreaderBase.h>
#include <itkSmoothingRecursiveGaussianImageFilter.h>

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

  using SmootherType = itk::SmoothingRecursiveGaussianImageFilter<ComponentImageType, ComponentImageType>;
  using InputPixelType = typename InputImageType::PixelType;
  using OutputPixelType = typename OutputImageType::PixelType;
  using OutputValueType = typename OutputPixelType::ValueType;

  const itk::SizeValueType count = input->GetBufferedRegion().GetNumberOfPixels();
  if (count == 0)
  {
    return;
  }
  const itk::SizeValueType rows = count / input->GetBufferedRegion().GetSize(0);
  const itk::SizeValueType rowLength = input->GetBufferedRegion().GetSize(0);
  itk::MultiThreaderBase * threader = this->GetMultiThreader();
  threader->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());

  const InputPixelType * in = input->GetBufferPointer();
  OutputPixelType *      out = output->GetBufferPointer();
  for (unsigned int c = 0; c < InputPixelType::Dimension; ++c)
  {
    auto    component = NewImageOnGrid<ComponentImageType>(input);
    float * plane = component->GetBufferPointer();
    threader->ParallelizeArray(
      0,
      rows,
      [=](itk::SizeValueType row)
      {
        for (itk::SizeValueType i = row * rowLength; i < (row + 1) * rowLength; ++i)
        {
          plane[i] = static_cast<float>(in[i][c]);
        }
      },
      nullptr);

    auto smoother = SmootherType::New();
    smoother->SetInput(component);
    smoother->SetSigma(m_KernelWidth);
    smoother->SetNormalizeAcrossScale(false);
    smoother->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
    smoother->Update();

    const float * smoothed = smoother->GetOutput()->GetBufferPointer();
    threader->ParallelizeArray(
      0,
      rows,
      [=](itk::SizeValueType row)
      {
        for (itk::SizeValueType i = row * rowLength; i < (row + 1) * rowLength; ++i)
        {
          out[i][c] = static_cast<OutputValueType>(smoothed[i]);
        }
      },
      nullptr);
  }
}

} // namespace vexa

#endif
