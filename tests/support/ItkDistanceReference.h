// The distance maps as ITK's own filters make them, the reference for the
// replacement's tests and benchmarks.
#ifndef kelvane_tests_ItkDistanceReference_h
#define kelvane_tests_ItkDistanceReference_h

#include "common/ImageTypes.h"

#include <itkBinaryBallStructuringElement.h>
#include <itkBinaryDilateImageFilter.h>
#include <itkDanielssonDistanceMapImageFilter.h>
#include <itkSignedDanielssonDistanceMapImageFilter.h>
#include <itkSubtractImageFilter.h>
#include <itkUnaryFunctorImageFilter.h>

namespace vexa_test
{

// The 0/1 inversion of a mask that the mass-effect maps dilate.
struct BinaryInvert
{
  unsigned char
  operator()(unsigned char v) const
  {
    return v ? 0 : 1;
  }
  bool
  operator==(const BinaryInvert &) const
  {
    return true;
  }
  bool
  operator!=(const BinaryInvert &) const
  {
    return false;
  }
};

inline vexa::FloatImageType::Pointer
ItkUnsigned(const vexa::LabelImageType * input)
{
  using DanielssonType =
    itk::DanielssonDistanceMapImageFilter<vexa::LabelImageType, vexa::FloatImageType, vexa::LabelImageType>;
  auto filter = DanielssonType::New();
  filter->SetUseImageSpacing(true);
  filter->SetSquaredDistance(false);
  filter->SetInput(input);
  filter->Update();
  return filter->GetDistanceMap();
}

inline vexa::FloatImageType::Pointer
ItkSigned(const vexa::LabelImageType * input, unsigned int threads = 0)
{
  auto filter = itk::SignedDanielssonDistanceMapImageFilter<vexa::LabelImageType, vexa::FloatImageType>::New();
  filter->SetInput(input);
  filter->InsideIsPositiveOff();
  filter->SquaredDistanceOff();
  filter->UseImageSpacingOn();
  if (threads > 0)
  {
    filter->SetNumberOfWorkUnits(threads);
  }
  filter->Update();
  return filter->GetOutput();
}

// The complement of the mask dilated by ITK's radius-1 ball.
inline vexa::LabelImageType::Pointer
ItkDilatedComplement(const vexa::LabelImageType * mask)
{
  using BallType = itk::BinaryBallStructuringElement<unsigned char, 3>;
  auto inverter = itk::UnaryFunctorImageFilter<vexa::LabelImageType, vexa::LabelImageType, BinaryInvert>::New();
  inverter->SetInput(mask);
  BallType ball;
  ball.SetRadius(1);
  ball.CreateStructuringElement();
  auto dilator = itk::BinaryDilateImageFilter<vexa::LabelImageType, vexa::LabelImageType, BallType>::New();
  dilator->SetKernel(ball);
  dilator->SetDilateValue(1);
  dilator->SetInput(inverter->GetOutput());
  dilator->Update();
  return dilator->GetOutput();
}

inline vexa::FloatImageType::Pointer
ItkDifference(const vexa::FloatImageType * a, const vexa::FloatImageType * b)
{
  auto subtract = itk::SubtractImageFilter<vexa::FloatImageType, vexa::FloatImageType, vexa::FloatImageType>::New();
  subtract->SetInput1(a);
  subtract->SetInput2(b);
  subtract->Update();
  return subtract->GetOutput();
}

// The signed map of a 0/1 mask as the mass-effect stages made it with ITK:
// the distance to the mask minus the distance to its dilated complement.
inline vexa::FloatImageType::Pointer
ItkSignedOfMask(const vexa::LabelImageType * mask)
{
  return ItkDifference(ItkUnsigned(mask), ItkUnsigned(ItkDilatedComplement(mask)));
}

} // namespace vexa_test

#endif
