/*
 * Checks the mean diffusivity (MD) and fractional anisotropy (FA) maps computed from a tensor
 * volume. A table of tensors with known results becomes a volume one voxel high and deep, and the
 * maps are compared with the table. A second test compares one work unit with six byte for byte,
 * then sets a smaller input and expects the same two output objects with new contents. The maps
 * are read straight after SetInput, with no update call between.
 */
#include "Fixtures.h"

#include "dti/DTImageScalarSource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{

using vexa::DiffusionTensor;
using vexa::DTImageScalarSource;
using vexa::TensorImageType;
using vexa_test::Diagonal;
using vexa_test::MakeTensors;

// R·diag(a, b, c)·Rᵀ with R the rotation by 35° about (1, 1, 1)/√3.
DiffusionTensor
RotatedTensor(float a, float b, float c)
{
  const double      t = 35.0 * M_PI / 180.0;
  const double      k = 1.0 / std::sqrt(3.0);
  const double      ct = std::cos(t);
  const double      st = std::sin(t);
  vnl_matrix<float> r(3, 3);
  const double      axis[3] = { k, k, k };
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      // The symmetric part of the rotation, cos t·I + (1 - cos t)·k·kᵀ. The antisymmetric sin t
      // part follows below with one magnitude throughout, because the three axis components are
      // equal.
      r(i, j) = static_cast<float>((i == j ? ct : 0.0) + (1.0 - ct) * axis[i] * axis[j]);
    }
  }
  r(0, 1) -= static_cast<float>(st * k);
  r(1, 0) += static_cast<float>(st * k);
  r(0, 2) += static_cast<float>(st * k);
  r(2, 0) -= static_cast<float>(st * k);
  r(1, 2) -= static_cast<float>(st * k);
  r(2, 1) += static_cast<float>(st * k);
  vnl_matrix<float> d(3, 3, 0.0f);
  d(0, 0) = a;
  d(1, 1) = b;
  d(2, 2) = c;
  DiffusionTensor tensor;
  // SetMatrix takes the upper triangle, so rounding differences between mirrored entries of the
  // product do not matter.
  tensor.SetMatrix(r * d * r.transpose());
  return tensor;
}

struct ScalarCase
{
  const char *    name;
  DiffusionTensor tensor;
  double          md;
  // Follows from FA² = 3/2 · Σ(λ - MD)² / Σλ². For eigenvalues (3, 1, 1) the mean is 5/3, the
  // squared deviations add up to 8/3 and the squares to 11, so FA² = 4/11 and FA = 2/√11.
  double          fa;
};

TEST(DTImageScalarSource, MeanDiffusivityAndFractionalAnisotropy)
{
  const ScalarCase cases[] = {
    { "default", DiffusionTensor(), 1e-10, 0.0 },
    { "line", Diagonal(1.0f, 0.0f, 0.0f), 1.0 / 3.0, 1.0 },
    { "sphere", Diagonal(1.0f, 1.0f, 1.0f), 1.0, 0.0 },
    { "prolate", Diagonal(2.0f, 1.0f, 1.0f), 4.0 / 3.0, std::sqrt(0.5) * std::sqrt(2.0) / std::sqrt(6.0) },
    { "rotated prolate", RotatedTensor(3.0f, 1.0f, 1.0f), 5.0 / 3.0, 2.0 / std::sqrt(11.0) },
    // FA would be √3/√2 > 1 before the clamp.
    { "indefinite", RotatedTensor(1.0f, -1.0f, 0.0f), 0.0, 1.0 },
  };
  // Taken from the table itself, so an added row gets its own voxel; the x index of a voxel is its
  // row number.
  const unsigned int count = sizeof(cases) / sizeof(cases[0]);
  const auto         tensors =
    MakeTensors(count, 1, 1, [&](const TensorImageType::IndexType & i) { return cases[i[0]].tensor; });

  auto source = DTImageScalarSource::New();
  EXPECT_EQ(source->GetMDImage(), nullptr);
  EXPECT_EQ(source->GetFAImage(), nullptr);
  EXPECT_STREQ(source->GetNameOfClass(), "Object");
  source->SetInput(tensors);
  ASSERT_NE(source->GetMDImage(), nullptr);
  EXPECT_EQ(source->GetMDImage()->GetLargestPossibleRegion(), tensors->GetLargestPossibleRegion());
  for (unsigned int c = 0; c < count; ++c)
  {
    SCOPED_TRACE(cases[c].name);
    const itk::Index<3> index = { { c, 0, 0 } };
    // The absolute part is needed for the indefinite case, whose expected MD is 0 and leaves no
    // relative margin.
    EXPECT_NEAR(source->GetMDImage()->GetPixel(index), cases[c].md, 1e-6 * std::abs(cases[c].md) + 1e-7);
    EXPECT_NEAR(source->GetFAImage()->GetPixel(index), cases[c].fa, 1e-6);
  }
}

TEST(DTImageScalarSource, KeepsItsOutputObjectsAndDoesNotDependOnThreads)
{
  std::mt19937                          random(3u);
  std::uniform_real_distribution<float> uniform(0.1f, 3.0f);
  // Both sources share this one volume. The order in which the three random arguments are drawn is
  // up to the compiler, so the tensors may differ between builds but not between the two sources.
  const auto                            tensors = MakeTensors(10,
                                   9,
                                   8,
                                   [&](const TensorImageType::IndexType &)
                                   { return RotatedTensor(uniform(random), uniform(random), uniform(random)); });
  auto                                  single = DTImageScalarSource::New();
  // Set ahead of the input, so that the count already applies when the maps are computed.
  single->SetNumberOfWorkUnits(1);
  single->SetInput(tensors);
  auto many = DTImageScalarSource::New();
  many->SetNumberOfWorkUnits(6);
  many->SetInput(tensors);
  EXPECT_TRUE(vexa_test::SameBytes(single->GetMDImage(), many->GetMDImage()));
  EXPECT_TRUE(vexa_test::SameBytes(single->GetFAImage(), many->GetFAImage()));

  // Setting a new input refills the same two volumes.
  vexa::FloatImageType * md = many->GetMDImage();
  // Both addresses are taken before the input changes, so that the checks below can tell refilled
  // volumes from replaced ones.
  vexa::FloatImageType * fa = many->GetFAImage();
  many->SetInput(MakeTensors(2, 2, 2, [](const TensorImageType::IndexType &) { return Diagonal(3.0f, 3.0f, 3.0f); }));
  EXPECT_EQ(many->GetMDImage(), md);
  EXPECT_EQ(many->GetFAImage(), fa);
  // The volumes must also shrink, from 10·9·8 = 720 voxels to 2·2·2 = 8.
  EXPECT_EQ(md->GetLargestPossibleRegion().GetNumberOfPixels(), 8u);
  EXPECT_NEAR(md->GetPixel({ { 1, 1, 1 } }), 3.0f, 1e-6);
  EXPECT_NEAR(fa->GetPixel({ { 1, 1, 1 } }), 0.0f, 1e-6);
}

} // namespace
