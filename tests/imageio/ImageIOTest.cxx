// Reading and writing of the run's volumes: what the writers store, and that a
// truncated MetaImage file is refused rather than read half filled.

#include "common/ImageIO.h"

#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <itkImageFileWriter.h>
#include <itkImageRegionIterator.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

namespace
{

namespace fs = std::filesystem;
using vexa::FloatImageType;

// The fixed seed gives the same 960 values on every call within a build. Because they are noise, a
// voxel read from the wrong place is unlikely to match by chance.
FloatImageType::Pointer
NoiseImage()
{
  auto                     image = FloatImageType::New();
  FloatImageType::SizeType size = { { 12, 10, 8 } };
  image->SetRegions(size);
  image->Allocate();
  std::mt19937                          engine(3);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  for (itk::ImageRegionIterator<FloatImageType> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    it.Set(value(engine));
  }
  return image;
}

// Writes the image without compression, the way another tool might.
void
WriteUncompressed(const fs::path & file, const FloatImageType * image)
{
  auto writer = itk::ImageFileWriter<FloatImageType>::New();
  writer->SetInput(image);
  writer->SetFileName(file.string());
  writer->UseCompressionOff();
  writer->Update();
}

TEST(ImageIO, TruncatedMetaImageIsRefused)
{
  const vexa_test::ScratchDirectory scratch{ "imageio" };
  const fs::path                    directory = scratch.Path();
  const auto                        image = NoiseImage();
  const fs::path                    compressed = directory / "compressed.mha";
  const fs::path                    raw = directory / "raw.mha";
  vexa::WriteImage(compressed.string(), image);
  WriteUncompressed(raw, image);

  // Both forms are needed: the raw data have a length that the header implies, while compressed
  // data have to be judged by their stream.
  for (const fs::path & file : { compressed, raw })
  {
    SCOPED_TRACE(file.string());
    // Intact: read back exactly.
    const auto read = vexa::ReadFloatImage(file.string());
    EXPECT_EQ(read->GetLargestPossibleRegion(), image->GetLargestPossibleRegion());
    // Voxel (11, 9, 7) is the last of the file, at 11 + 9 * 12 + 7 * 120 = 959, so a read that
    // stops early would show here first.
    EXPECT_EQ(read->GetPixel({ { 11, 9, 7 } }), image->GetPixel({ { 11, 9, 7 } }));

    // The same file cut 10 bytes short of its end.
    const fs::path cut = directory / ("cut-" + file.filename().string());
    fs::copy_file(file, cut);
    // The data come after the header, so only they are cut: the raw file keeps 3830 of its 3840
    // data bytes.
    fs::resize_file(cut, fs::file_size(cut) - 10);
    try
    {
      vexa::ReadFloatImage(cut.string());
      FAIL() << "a truncated file was read";
    }
    catch (const itk::ExceptionObject & e)
    {
      const std::string text = e.GetDescription();
      EXPECT_NE(text.find("Could not read " + cut.string() + ": its image data ends after "), std::string::npos)
        << text;
    }
  }
}

// A file checked earlier in the run is read without a second check only
// while its stamp is unchanged; damaged in between, it is refused again.
TEST(ImageIO, CheckedReadRechecksAChangedFile)
{
  const vexa_test::ScratchDirectory scratch{ "imageio-checked" };
  const auto                        image = NoiseImage();
  const fs::path                    file = fs::path(scratch.Path()) / "texture.mha";
  vexa::WriteImage(file.string(), image);
  // The stamp has to be taken after the write and before the damage, since it stands for the file
  // in its checked state.
  const vexa::FileStamp checked = vexa::StampFile(file.string());
  ASSERT_TRUE(checked.valid);
  // A file that does not exist gives an invalid stamp instead of an exception.
  EXPECT_FALSE(vexa::StampFile((fs::path(scratch.Path()) / "missing.mha").string()).valid);
  EXPECT_FALSE(vexa::FileStamp() == vexa::FileStamp()) << "no stamp matches another";

  const auto read = vexa::ReadCheckedFloatImage(file.string(), checked);
  EXPECT_EQ(read->GetPixel({ { 11, 9, 7 } }), image->GetPixel({ { 11, 9, 7 } }));

  fs::resize_file(file, fs::file_size(file) - 10);
  EXPECT_FALSE(vexa::StampFile(file.string()) == checked);
  // The outdated stamp and the empty one must both lead to a new check. The file is damaged either
  // way, so being refused shows that the check took place.
  for (const vexa::FileStamp & stamp : { checked, vexa::FileStamp() })
  {
    try
    {
      vexa::ReadCheckedFloatImage(file.string(), stamp);
      // FAIL returns from the test without throwing, so the handler below does not catch it.
      FAIL() << "a file damaged after its check was read";
    }
    catch (const itk::ExceptionObject & e)
    {
      const std::string text = e.GetDescription();
      EXPECT_NE(text.find("Could not read " + file.string() + ": its image data ends after "), std::string::npos)
        << text;
    }
  }
}

TEST(ImageIO, ProbabilityCoding)
{
  auto                     image = FloatImageType::New();
  FloatImageType::SizeType size = { { 6, 1, 1 } };
  image->SetRegions(size);
  image->Allocate();
  const float          values[] = { -0.5f, 0.0f, 0.5f, 1.0f, 1.5f, std::numeric_limits<float>::quiet_NaN() };
  // The codes expected for the values above: limited to 0 to 1, scaled by 65535 and rounded. So
  // 0.5 gives 32767.5 and is stored as 32768, -0.5 becomes 0, 1.5 becomes 65535, and a NaN is
  // stored as 0.
  const unsigned short coded[] = { 0, 0, 32768, 65535, 65535, 0 };
  for (unsigned int i = 0; i < 6; ++i)
  {
    image->SetPixel({ { i, 0, 0 } }, values[i]);
  }
  const vexa_test::ScratchDirectory scratch{ "imageio" };
  const fs::path                    directory = scratch.Path();
  const fs::path                    file = directory / "p.mha";
  vexa::WriteProbabilityImage(file.string(), image);
  // Read back as unsigned short, so that the stored codes themselves are compared and not
  // probabilities converted from them.
  const auto read = vexa::ReadUShortImage(file.string());
  for (unsigned int i = 0; i < 6; ++i)
  {
    EXPECT_EQ(read->GetPixel({ { i, 0, 0 } }), coded[i]) << "value " << values[i];
  }
}

} // namespace
