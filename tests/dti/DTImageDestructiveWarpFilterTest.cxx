/*
 * Checks a tensor warp that takes two displacement fields: u decides where the input is sampled,
 * and the Jacobian of its inverse v decides how the sampled tensor is turned and blended towards
 * isotropy. The tests build synthetic tensors and fields, run the filter, and compare the output
 * with closed formulas, with the input itself or with a reference warp. Leaving v unset makes the
 * filter invert u on its own, which is compared with ITK's iterative inverter. Apart from the
 * closed formulas, tensor comparisons are byte for byte, so they also cover independence from the
 * number of work units.
 */
#include "Fixtures.h"
#include "ReferenceWarp.h"

#include "dti/DTImageDestructiveWarpFilter.h"

#include <gtest/gtest.h>

#include <itkIterativeInverseDisplacementFieldImageFilter.h>

#include <cmath>
#include <random>

namespace
{

using vexa::DiffusionTensor;
using vexa::DisplacementFieldType;
using vexa::DTImageDestructiveWarpFilter;
using vexa::TensorImageType;
using vexa_test::Diagonal;
using vexa_test::MakeField;
using vexa_test::MakeTensors;
using vexa_test::Vec;
using PointType = itk::Point<double, 3>;

// Runs the filter with both fields given; v stands for the inverse of u, but a test may pass
// unrelated fields to exercise sampling and blending separately.
TensorImageType::Pointer
Warp(const TensorImageType * input, DisplacementFieldType * u, DisplacementFieldType * v, unsigned int workUnits = 0)
{
  return vexa_test::WarpTensors<DTImageDestructiveWarpFilter>(input, u, v, workUnits);
}

// Diagonal elements fall between 1.5 and 3 and the two off-diagonal ones between -0.3 and 0.3, so
// each diagonal exceeds the sum of the off-diagonal sizes in its row and the tensors are positive
// definite, as a matrix logarithm needs.
TensorImageType::Pointer
RandomTensors(unsigned int n, unsigned int seed)
{
  std::mt19937                          random(seed);
  std::uniform_real_distribution<float> uniform(0.5f, 2.0f);
  return MakeTensors(n,
                     n,
                     n,
                     [&](const TensorImageType::IndexType &)
                     {
                       // C++ leaves the order in which these three arguments are evaluated open,
                       // so the same seed may give other tensors with another compiler. The tests
                       // compare results within one run and do not rely on particular values.
                       DiffusionTensor t =
                         Diagonal(uniform(random) + 1.0f, uniform(random) + 1.0f, uniform(random) + 1.0f);
                       t.SetElement(1, 0.4f * (uniform(random) - 1.25f));
                       t.SetElement(4, 0.4f * (uniform(random) - 1.25f));
                       return t;
                     });
}

// The blending weight for a volume change H: w = exp(−½·(max(H, 1) − 1)/√1.2).
double
Weight(double h)
{
  // Compression is clamped to H = 1 and gives weight 1. Doubling along three axes gives H = 8 and
  // exp(-3.195), about 0.0410; stretching one axis by 1.5 gives H = 1.5 and about 0.7960.
  return std::exp(-0.5 * (std::max(h, 1.0) - 1.0) / std::sqrt(1.2));
}

// A weight strictly between 0 and 1 is checked against the formula; the end values 0 and 1 mark
// cases where the weight is cut off or there is no expansion.
struct DeformationCase
{
  const char * name;
  double       jacobian[3][3]; // J = I + ∇v, constant: v(q) = (J − I)·(q − q0)
  double       weight;         // expected blending weight
};

// A constant J through v(q) = (J − I)·(q − q0), u = 0, and the uniform tensor
// M = diag(2, 0.5, 0.25). With the rotation R of J, T = Rᵀ·M·R is expected to
// blend with P = ∛(2·det M)·I as exp(w·log T + (1 − w)·log P).
TEST(DTImageDestructiveWarpFilter, BlendsTowardsIsotropyWhereTissueExpands)
{
  const double          c = std::cos(M_PI / 4.0);
  const double          s = std::sin(M_PI / 4.0);
  const DeformationCase cases[] = {
    { "uniform expansion by 2", { { 2, 0, 0 }, { 0, 2, 0 }, { 0, 0, 2 } }, 0.0410 },
    { "stretch by 1.5 along x", { { 1.5, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }, 0.7960 },
    { "expansion by 3, fully isotropic", { { 3, 0, 0 }, { 0, 3, 0 }, { 0, 0, 3 } }, 0.0 },
    { "compression", { { 0.5, 0, 0 }, { 0, 0.5, 0 }, { 0, 0, 0.5 } }, 1.0 },
    { "rotation by 45 degrees", { { c, -s, 0 }, { s, c, 0 }, { 0, 0, 1 } }, 1.0 },
  };
  const double m[3] = { 2.0, 0.5, 0.25 };
  const auto   input =
    MakeTensors(15,
                15,
                15,
                [&](const TensorImageType::IndexType &)
                { return Diagonal(static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2])); });
  // With u zero the sampling leaves the uniform input unchanged, so any difference in the output
  // comes from the Jacobian of v.
  const auto zero = MakeField(input.GetPointer(), [](const PointType &) { return Vec(0, 0, 0); });
  for (const DeformationCase & d : cases)
  {
    SCOPED_TRACE(d.name);
    const auto v = MakeField(input.GetPointer(),
                             [&](const PointType & q)
                             {
                               double w[3];
                               for (unsigned int i = 0; i < 3; ++i)
                               {
                                 w[i] = 0.0;
                                 for (unsigned int j = 0; j < 3; ++j)
                                 {
                                   // Subtracting the identity turns the wanted Jacobian into a
                                   // displacement gradient. The offset 7 makes v vanish at the
                                   // point (7, 7, 7), far from the borders, where the derivative
                                   // of the spline could differ.
                                   w[i] += (d.jacobian[i][j] - (i == j ? 1.0 : 0.0)) * (q[j] - 7.0);
                                 }
                               }
                               return Vec(w[0], w[1], w[2]);
                             });
    // At the centre the quadratic spline reproduces the linear field.
    const DiffusionTensor t = Warp(input, zero, v)->GetPixel({ { 7, 7, 7 } });

    // This short form of the determinant holds because the z row and column have zeros off the
    // diagonal in the listed cases. A case with shear into z would need the full expansion.
    const double det =
      1.0 * d.jacobian[2][2] * (d.jacobian[0][0] * d.jacobian[1][1] - d.jacobian[0][1] * d.jacobian[1][0]);
    const double w = Weight(det);
    // Tripling the size gives H = 27 and a weight near 7e-6, not exactly 0, so the end values are
    // left out of this check.
    if (d.weight > 0.0 && d.weight < 1.0)
    {
      EXPECT_NEAR(w, d.weight, 1e-4);
    }
    // The six elements are the upper triangle in the order xx, xy, xz, yy, yz, zz. Elements 2 and
    // 4 keep their zeros because no case couples z with another axis.
    double       expected[6] = { 0, 0, 0, 0, 0, 0 };
    // The product of m is 0.25, so p is the cube root of 0.5, about 0.7937.
    const double p = std::cbrt(2.0 * m[0] * m[1] * m[2]) + 1e-10;
    // The rotation is the one listed case with a non-zero xy entry. There c² = s² = 0.5, so xx and
    // yy become 1.25, xy becomes -0.75 and zz stays 0.25.
    if (d.jacobian[0][1] != 0.0)
    {
      // Pure rotation, no blending: R45ᵀ·M·R45.
      expected[0] = c * c * m[0] + s * s * m[1];
      expected[1] = -c * s * m[0] + s * c * m[1];
      expected[3] = s * s * m[0] + c * c * m[1];
      expected[5] = m[2];
    }
    else
    {
      // R = I: the blend acts on each axis, exp(w·ln m_i + (1 − w)·ln p).
      const double blend = w < 0.01 ? 0.0 : (w > 0.99 ? 1.0 : w);
      expected[0] = std::exp(blend * std::log(m[0]) + (1.0 - blend) * std::log(p));
      expected[3] = std::exp(blend * std::log(m[1]) + (1.0 - blend) * std::log(p));
      expected[5] = std::exp(blend * std::log(m[2]) + (1.0 - blend) * std::log(p));
    }
    for (unsigned int e = 0; e < 6; ++e)
    {
      EXPECT_NEAR(t.GetElement(e), expected[e], 2e-5) << "element " << e;
    }
  }
}

// Byte equality means an identity warp must hand the tensors through without the rounding that a
// logarithm and exponential round trip could add.
TEST(DTImageDestructiveWarpFilter, IdentityDeformationKeepsEveryTensor)
{
  const auto input = RandomTensors(6, 9u);
  const auto zero = MakeField(input.GetPointer(), [](const PointType &) { return Vec(0, 0, 0); });
  EXPECT_TRUE(vexa_test::SameBytes(Warp(input, zero, zero).GetPointer(), input.GetPointer()));

  // Without an inverse the filter inverts u itself (the zero field here) and
  // does not keep the result.
  auto filter = DTImageDestructiveWarpFilter::New();
  // A fresh filter is used so that no inverse field is set. The getter must still return null
  // after the update, so a caller cannot fetch the computed inverse there.
  filter->SetInput(input);
  filter->SetDeformationField(zero);
  filter->Update();
  EXPECT_TRUE(vexa_test::SameBytes(filter->GetOutput(), input.GetPointer()));
  EXPECT_EQ(filter->GetInverseDeformationField(), nullptr);
}

TEST(DTImageDestructiveWarpFilter, OutsideTheFieldAndErrors)
{
  const auto input = RandomTensors(5, 10u);
  const auto zero = MakeField(input.GetPointer(), [](const PointType &) { return Vec(0, 0, 0); });
  // Points with z below 1 sample two units further down, beyond the first slice, while the others
  // stay in place. Output voxel (2, 3, 0) must then hold the default tensor, and (2, 3, 1) its
  // input bytes.
  const auto push =
    MakeField(input.GetPointer(), [](const PointType & p) { return Vec(0, 0, p[2] < 1.0 ? -2.0 : 0.0); });
  const auto            out = Warp(input, push, zero);
  const DiffusionTensor tiny;
  EXPECT_EQ(std::memcmp(&out->GetPixel({ { 2, 3, 0 } }), &tiny, sizeof(DiffusionTensor)), 0);
  EXPECT_EQ(std::memcmp(&out->GetPixel({ { 2, 3, 1 } }), &input->GetPixel({ { 2, 3, 1 } }), sizeof(DiffusionTensor)),
            0);

  auto filter = DTImageDestructiveWarpFilter::New();
  filter->SetInput(input);
  try
  {
    filter->Update();
    ADD_FAILURE() << "no error";
  }
  catch (const itk::ExceptionObject & e)
  {
    // rfind with start position 0 tests for a prefix. The text between the opening parenthesis and
    // the next match is left unchecked because ITK prints the object's address there, which
    // changes from run to run. The two spaces in the message are part of what is compared.
    EXPECT_EQ(std::string(e.GetDescription()).rfind("itk::ERROR: ImageToImageFilter(", 0), 0u);
    EXPECT_NE(std::string(e.GetDescription()).find("): No deformation  field defined"), std::string::npos);
  }
  auto other = TensorImageType::New();
  vexa_test::SetGrid(other.GetPointer(), 5, 5, 5, 1.0, 0.5);
  // The filter is used again after its failed update, now with u set. This time the error comes
  // from the inverse, which is built on the grid of other instead of the input's.
  filter->SetDeformationField(zero);
  filter->SetInverseDeformationField(MakeField(other.GetPointer(), [](const PointType &) { return Vec(0, 0, 0); }));
  EXPECT_THROW(filter->Update(), itk::ExceptionObject);
  EXPECT_STREQ(filter->GetNameOfClass(), "ImageToImageFilter");
}

// Without an inverse the filter warps as if given ITK's iterative inverse of
// u with 50 iterations and a stop value of 0.01.
TEST(DTImageDestructiveWarpFilter, InvertsTheDeformationAsItksIterativeFilter)
{
  const auto input = RandomTensors(10, 5u);
  const auto u =
    MakeField(input.GetPointer(),
              [](const PointType & p)
              { return Vec(0.9 * std::sin(0.4 * p[1]), 0.5 * std::cos(0.5 * p[2]), 0.7 * std::sin(0.3 * p[0])); });
  using InverterType = itk::IterativeInverseDisplacementFieldImageFilter<DisplacementFieldType, DisplacementFieldType>;
  auto inverter = InverterType::New();
  inverter->SetInput(u);
  inverter->SetNumberOfIterations(50);
  inverter->SetStopValue(0.01);
  inverter->Update();
  // The inverse is passed explicitly here, while the loop leaves it unset. Equal bytes thus
  // require the filter's own inversion to take the same iterations and stop at the same values,
  // for one work unit as well as four.
  const auto expected = Warp(input, u, inverter->GetOutput());
  for (unsigned int workUnits : { 1u, 4u })
  {
    SCOPED_TRACE(workUnits);
    auto filter = DTImageDestructiveWarpFilter::New();
    filter->SetInput(input);
    filter->SetDeformationField(u);
    filter->SetNumberOfWorkUnits(workUnits);
    filter->Update();
    EXPECT_TRUE(vexa_test::SameBytes(filter->GetOutput(), expected.GetPointer()));
  }
}

// Here v is not the inverse of u; filter and reference use both as given. The determinant is (1 +
// x)(1 - 0.03 sin(0.3 y)): near x = 0 the weight is close to 1, at x = 5 it is about 0.1, and at x
// = 11 it is about 0.007, below the 0.01 cut-off.
TEST(DTImageDestructiveWarpFilter, EqualsTheReferenceForAnyThreadCount)
{
  const auto input = RandomTensors(12, 11u);
  const auto u =
    MakeField(input.GetPointer(),
              [](const PointType & p)
              { return Vec(0.8 * std::sin(0.5 * p[1]), 0.6 * std::cos(0.4 * p[2]), 0.5 * std::sin(0.3 * p[0])); });
  // Expanding more and more towards larger x (det J from 1 to about 12), with
  // some shear and turn: every branch of the blend occurs.
  const auto v = MakeField(input.GetPointer(),
                           [](const PointType & p)
                           { return Vec(0.5 * p[0] * p[0], 0.3 * p[0] - 0.2 * p[2], 0.5 * std::cos(0.3 * p[1])); });
  const auto expected = vexa_test::ReferenceWarp(input, u, v, true);
  EXPECT_TRUE(vexa_test::SameBytes(Warp(input, u, v, 1).GetPointer(), expected.GetPointer()));
  EXPECT_TRUE(vexa_test::SameBytes(Warp(input, u, v, 7).GetPointer(), expected.GetPointer()));
}

} // namespace
