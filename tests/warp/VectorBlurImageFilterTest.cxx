#include "warp/VectorBlurImageFilter.h"
#include "common/ImageTypes.h"

#include <itkImageRegionIteratorWithIndex.h>
#include <itkSmoothingRecursiveGaussianImageFilter.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace
{

using vexa::DisplacementFieldType;
using vexa::FloatImageType;
using BlurType = vexa::VectorBlurImageFilter<DisplacementFieldType, DisplacementFieldType>;

DisplacementFieldType::Pointer
MakeField(double spacing)
{
  auto                            field = DisplacementFieldType::New();
  DisplacementFieldType::SizeType size = { { 9, 8, 7 } };
  field->SetRegions(DisplacementFieldType::RegionType(size));
  DisplacementFieldType::SpacingType s;
  s.Fill(spacing);
  field->SetSpacing(s);
  field->Allocate();
  return field;
}

DisplacementFieldType::Pointer
Blur(DisplacementFieldType * field, double width, unsigned int workUnits = 0)
{
  auto blur = BlurType::New();
  blur->SetInput(field);
  blur->SetKernelWidth(width);
  if (workUnits)
  {
    blur->SetNumberOfWorkUnits(workUnits);
  }
  blur->Update();
  DisplacementFieldType::Pointer out = blur->GetOutput();
  out->DisconnectPipeline();
  return out;
}

TEST(VectorBlurImageFilter, ConstantFieldIsUnchanged)
{
  auto                             field = MakeField(1.0);
  DisplacementFieldType::PixelType v;
  v[0] = 2.5f;
  v[1] = -1.0f;
  v[2] = 0.25f;
  field->FillBuffer(v);
  const auto out = Blur(field, 2.0);
  for (itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(out, out->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    for (unsigned int m = 0; m < 3; ++m)
    {
      EXPECT_NEAR(it.Get()[m], v[m], 1e-5) << it.GetIndex();
    }
  }
}

// Each component is the recursive Gaussian of that component alone, with the
// kernel width in millimetres (spacing 2 here); a pulse in one component
// leaves the others untouched.
TEST(VectorBlurImageFilter, SmoothsComponentsIndependently)
{
  auto field = MakeField(2.0);
  for (itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(field, field->GetLargestPossibleRegion());
       !it.IsAtEnd();
       ++it)
  {
    const auto &                     n = it.GetIndex();
    DisplacementFieldType::PixelType v;
    v[0] = (n[0] == 4 && n[1] == 4 && n[2] == 3) ? 10.0f : 0.0f;
    v[1] = static_cast<float>(n[1]) * 0.5f;
    v[2] = 0.0f;
    it.Set(v);
  }
  const auto out = Blur(field, 3.0);

  using SmootherType = itk::SmoothingRecursiveGaussianImageFilter<FloatImageType, FloatImageType>;
  for (unsigned int m = 0; m < 3; ++m)
  {
    SCOPED_TRACE(m);
    auto component = FloatImageType::New();
    component->CopyInformation(field);
    component->SetRegions(field->GetLargestPossibleRegion());
    component->Allocate();
    for (itk::ImageRegionIteratorWithIndex<FloatImageType> it(component, component->GetLargestPossibleRegion());
         !it.IsAtEnd();
         ++it)
    {
      it.Set(field->GetPixel(it.GetIndex())[m]);
    }
    auto smoother = SmootherType::New();
    smoother->SetInput(component);
    smoother->SetSigma(3.0);
    smoother->SetNormalizeAcrossScale(false);
    smoother->Update();
    for (itk::ImageRegionIteratorWithIndex<FloatImageType> it(smoother->GetOutput(),
                                                              smoother->GetOutput()->GetLargestPossibleRegion());
         !it.IsAtEnd();
         ++it)
    {
      EXPECT_EQ(out->GetPixel(it.GetIndex())[m], it.Get()) << it.GetIndex();
    }
  }
  EXPECT_GT(out->GetPixel({ { 4, 4, 3 } })[0], 0.0f);
  EXPECT_LT(out->GetPixel({ { 4, 4, 3 } })[0], 10.0f);
  EXPECT_EQ(out->GetPixel({ { 4, 4, 3 } })[2], 0.0f);

  const auto single = Blur(field, 3.0, 1);
  EXPECT_EQ(std::memcmp(single->GetBufferPointer(),
                        out->GetBufferPointer(),
                        out->GetBufferedRegion().GetNumberOfPixels() * sizeof(DisplacementFieldType::PixelType)),
            0);
}

TEST(VectorBlurImageFilter, NameDefaultsPrintAndMissingInput)
{
  auto blur = BlurType::New();
  EXPECT_STREQ(blur->GetNameOfClass(), "VectorBlurImageFilter");
  EXPECT_EQ(blur->GetKernelWidth(), 1.0);
  blur->SetKernelWidth(2.0);
  std::ostringstream print;
  blur->Print(print);
  EXPECT_NE(print.str().find("Kernel width = 2\n"), std::string::npos) << print.str();
  // Without an input an update does nothing.
  EXPECT_NO_THROW(blur->Update());
  EXPECT_EQ(blur->GetOutput()->GetBufferedRegion().GetNumberOfPixels(), 0u);
}

} // namespace
