/*
 * Writes volumes to temporary files, reads them back as tensor images and checks values, grid and
 * error texts. The reader expects a scalar stack whose z extent is six times the number of tensor
 * slices, one block of slices per tensor element. The read tests build such stacks by hand, while
 * the round trip lets the writer produce the file. A reader keeps its last good volume through a
 * failed read and swaps in a new object on success, so the tests hold on to the old one and
 * compare addresses.
 */
#include "Fixtures.h"

#include "common/ImageIO.h"
#include "dti/DTImageReader.h"
#include "dti/DTImageWriter.h"

#include <itkImageRegionIteratorWithIndex.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace
{

using vexa::DiffusionTensor;
using vexa::DTImageReader;
using vexa::DTImageWriter;
using vexa::FloatImageType;
using vexa_test::Diagonal;
using vexa_test::ErrorText;
using vexa_test::MakeTensors;

std::string
TempFile(const std::string & name)
{
  // The path depends on nothing but the name, so two tests that run at the same time must not
  // share one.
  return ::testing::TempDir() + "kelvane_dti_" + name + ".mha";
}

// The six elements the stacked test file holds at tensor voxel (x, y, k): a
// diagonally dominant, hence positive definite, tensor that differs per voxel.
float
Element(unsigned int b, long x, long y, long k)
{
  // Elements 0, 3 and 5 are the diagonal and 1, 2 and 4 the upper off-diagonal entries. The
  // tightest row is z, where 1.0 + 0.1k stands against 0.2 + 0.01k + 0.05, so flooring the
  // eigenvalues on reading has nothing to raise.
  switch (b)
  {
    case 0:
      return 3.0f + 0.1f * static_cast<float>(x);
    case 1:
      return 0.1f + 0.01f * static_cast<float>(y);
    case 2:
      return 0.2f + 0.01f * static_cast<float>(k);
    case 3:
      return 2.0f + 0.1f * static_cast<float>(y);
    case 4:
      return 0.05f;
    default:
      return 1.0f + 0.1f * static_cast<float>(k);
  }
}

FloatImageType::Pointer
StackedVolume(unsigned int nx, unsigned int ny, unsigned int nz)
{
  auto image = FloatImageType::New();
  vexa_test::SetGrid(image.GetPointer(), nx, ny, nz, 1.5, -7.0);
  // Integer division: 30 slices give blocks of 5, and 31 slices also give 5 with one slice left
  // over. Fewer than 6 slices give 0, which the loop below must test before it divides by n.
  const long n = nz / 6;
  for (itk::ImageRegionIteratorWithIndex<FloatImageType> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    const auto & i = it.GetIndex();
    // The quotient picks the element and the remainder the tensor slice. With n = 5, stack slice
    // 17 holds element 17 / 5 = 3 at k = 17 % 5 = 2. In a stack of 31 slices the last one gets b =
    // 6 and falls into the default case.
    it.Set(n > 0 ? Element(static_cast<unsigned int>(i[2] / n), i[0], i[1], i[2] % n) : 0.0f);
  }
  return image;
}

TEST(DTImageReader, ReadsSixElementBlocksAlongZ)
{
  auto stacked = StackedVolume(10, 12, 30);
  // Voxel (0, 0, 0) negative definite.
  for (unsigned int b = 0; b < 6; ++b)
  {
    // Slice 5·b is k = 0 of block b, so this fills one tensor with the diagonal (-1, -4, -6) and
    // zeros elsewhere.
    stacked->SetPixel({ { 0, 0, 5 * b } }, (b == 0 || b == 3 || b == 5) ? -1.0f - static_cast<float>(b) : 0.0f);
  }
  const std::string file = TempFile("stacked");
  vexa::WriteImage(file, stacked);

  auto reader = DTImageReader::New();
  EXPECT_EQ(reader->GetOutput(), nullptr);
  reader->ReadFile(file.c_str());
  const vexa::TensorImageType * tensors = reader->GetOutput();
  ASSERT_NE(tensors, nullptr);
  EXPECT_EQ(tensors->GetLargestPossibleRegion().GetSize(), (itk::Size<3>{ { 10, 12, 5 } }));
  EXPECT_EQ(tensors->GetSpacing(), stacked->GetSpacing());
  EXPECT_EQ(tensors->GetOrigin(), stacked->GetOrigin());

  for (itk::ImageRegionConstIteratorWithIndex<vexa::TensorImageType> it(tensors, tensors->GetLargestPossibleRegion());
       !it.IsAtEnd();
       ++it)
  {
    const auto & i = it.GetIndex();
    for (unsigned int b = 0; b < 6; ++b)
    {
      float  expected = Element(b, i[0], i[1], i[2]);
      // Mostly relative: an element of 3.9 may be off by about 8.8e-6, while one of 0.05 gets
      // little more than the absolute 1e-6.
      double tolerance = 2e-6 * std::abs(expected) + 1e-6;
      if (i[0] == 0 && i[1] == 0 && i[2] == 0)
      {
        // All three eigenvalues are negative, so each is raised to 1e-10 and the tensor becomes
        // 1e-10·I. The usual tolerance is far larger than that value and would accept 0 as well,
        // hence 1e-15.
        expected = (b == 0 || b == 3 || b == 5) ? 1e-10f : 0.0f;
        tolerance = 1e-15;
      }
      EXPECT_NEAR(it.Get().GetElement(b), expected, tolerance) << i << " element " << b;
    }
  }
  std::remove(file.c_str());
}

TEST(DTImageReader, FailedReadKeepsThePreviousOutput)
{
  const std::string good = TempFile("good");
  const std::string odd = TempFile("odd");
  vexa::WriteImage(good, StackedVolume(4, 3, 12));
  // 31 = 5·6 + 1, so the slices cannot be shared out among six elements.
  vexa::WriteImage(odd, StackedVolume(10, 12, 31));

  auto reader = DTImageReader::New();
  reader->ReadFile(good.c_str());
  // The smart pointer keeps the first volume alive to the end of the test. Without it a freed
  // volume's address could be used again, and the address comparisons below would prove nothing.
  const vexa::TensorImageType::Pointer previous = reader->GetOutput();

  const std::string notSix = ErrorText([&] { reader->ReadFile(odd.c_str()); });
  // rfind with start position 0 can match at the very beginning only, so this is a prefix test.
  EXPECT_EQ(notSix.rfind("itk::ERROR: Object(", 0), 0u) << notSix;
  EXPECT_NE(notSix.find("Z-axis dimension not a multiple of 6"), std::string::npos) << notSix;
  EXPECT_NE(notSix.find(odd), std::string::npos) << notSix;
  EXPECT_EQ(reader->GetOutput(), previous.GetPointer());

  // A NaN in a tensor element is refused, naming the voxel of the stack.
  auto withNaN = StackedVolume(4, 3, 12);
  // The stack has 12 slices, hence blocks of 2: slice 5 is element 2 at tensor voxel (1, 0, 1).
  // The message must give the stack index 5, which is where a user would look in the file.
  withNaN->SetPixel({ { 1, 0, 5 } }, std::numeric_limits<float>::quiet_NaN());
  const std::string nanFile = TempFile("nan");
  vexa::WriteImage(nanFile, withNaN);
  const std::string nan = ErrorText([&] { reader->ReadFile(nanFile.c_str()); });
  EXPECT_NE(nan.find("Could not read " + nanFile + ": voxel (1, 0, 5) holds nan"), std::string::npos) << nan;
  EXPECT_EQ(reader->GetOutput(), previous.GetPointer());
  std::remove(nanFile.c_str());

  // The wording for a file that does not exist is left open; what counts is that an error is
  // raised and the output stays.
  EXPECT_NE(ErrorText([&] { reader->ReadFile(TempFile("missing").c_str()); }), "no error");
  EXPECT_EQ(reader->GetOutput(), previous.GetPointer());
  EXPECT_NE(ErrorText([&] { reader->ReadFile(nullptr); }).find("): NULL argument"), std::string::npos);
  EXPECT_EQ(reader->GetOutput(), previous.GetPointer());

  // A new read replaces the output with a new volume.
  reader->ReadFile(good.c_str());
  // The same file is read again, so the contents are equal and the address alone tells the new
  // volume from the old.
  EXPECT_NE(reader->GetOutput(), previous.GetPointer());
  std::remove(good.c_str());
  std::remove(odd.c_str());
}

TEST(DTImageWriter, RoundTripKeepsGridAndTensors)
{
  auto                               tensors = MakeTensors(4,
                             3,
                             5,
                             [](const vexa::TensorImageType::IndexType & i)
                             {
                               // Each diagonal entry exceeds the sum of the other magnitudes in
                               // its row: at k = 4 the y row has at least 1.0 against 0.3 + 0.4.
                               // The tensors are thus positive definite and survive the eigenvalue
                               // floor of the reader.
                               DiffusionTensor t = Diagonal(2.0f + static_cast<float>(i[0]),
                                                            1.0f + 0.5f * static_cast<float>(i[1]),
                                                            0.5f + 0.25f * static_cast<float>(i[2]));
                               t.SetElement(1, 0.3f);
                               t.SetElement(4, -0.1f * static_cast<float>(i[2]));
                               return t;
                             });
  vexa::TensorImageType::SpacingType spacing;
  spacing[0] = 0.5;
  spacing[1] = 1.0;
  spacing[2] = 2.0;
  tensors->SetSpacing(spacing);
  vexa::TensorImageType::PointType origin;
  origin[0] = 1.5;
  origin[1] = -2.0;
  origin[2] = 3.0;
  tensors->SetOrigin(origin);
  vexa::TensorImageType::DirectionType direction;
  direction.Fill(0.0);
  // A quarter turn about z: a step in the first index moves along -y, a step in the second along
  // +x. The matrix is not symmetric, so a transposed direction would not pass.
  direction(0, 1) = 1.0;
  direction(1, 0) = -1.0;
  direction(2, 2) = 1.0;
  tensors->SetDirection(direction);

  const std::string file = TempFile("roundtrip");
  auto              writer = DTImageWriter::New();
  writer->SetInput(tensors);
  writer->WriteFile(file.c_str());
  auto reader = DTImageReader::New();
  reader->ReadFile(file.c_str());
  const vexa::TensorImageType * back = reader->GetOutput();

  EXPECT_EQ(back->GetLargestPossibleRegion(), tensors->GetLargestPossibleRegion());
  EXPECT_EQ(back->GetSpacing(), spacing);
  EXPECT_EQ(back->GetOrigin(), origin);
  EXPECT_EQ(back->GetDirection(), direction);
  for (itk::ImageRegionConstIteratorWithIndex<vexa::TensorImageType> it(back, back->GetLargestPossibleRegion());
       !it.IsAtEnd();
       ++it)
  {
    for (unsigned int b = 0; b < 6; ++b)
    {
      // The in-memory original is the reference, looked up by index, which relies on the regions
      // having compared equal above.
      const float expected = tensors->GetPixel(it.GetIndex()).GetElement(b);
      EXPECT_NEAR(it.Get().GetElement(b), expected, 2e-6 * std::abs(expected) + 1e-7) << it.GetIndex();
    }
  }
  std::remove(file.c_str());
}

TEST(DTImageWriter, ReportsMissingArguments)
{
  auto writer = DTImageWriter::New();
  EXPECT_STREQ(writer->GetNameOfClass(), "Object");
  // The input check has to come first here, as the file name itself is valid.
  const std::string noInput = ErrorText([&] { writer->WriteFile(TempFile("never").c_str()); });
  EXPECT_EQ(noInput.rfind("itk::ERROR: Object(", 0), 0u) << noInput;
  EXPECT_NE(noInput.find("No DTI data specified"), std::string::npos) << noInput;
  // With an input in place, the null file name is the one thing left to complain about.
  writer->SetInput(MakeTensors(2, 2, 2, [](const vexa::TensorImageType::IndexType &) { return DiffusionTensor(); }));
  EXPECT_NE(ErrorText([&] { writer->WriteFile(nullptr); }).find("NULL argument"), std::string::npos);
}

} // namespace
