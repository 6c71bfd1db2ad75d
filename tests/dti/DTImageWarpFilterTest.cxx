/*
 * Warps tensor volumes through a pair of displacement fields and checks sampling, reorientation,
 * grid checks and the handling of the inverse field. The deformation field u says where an output
 * voxel looks in the input, and the inverse field v supplies the Jacobian whose rotation turns the
 * sampled tensor. Simple fields isolate one of the two effects at a time, and a reference
 * implementation covers both together. If v is not set, the filter computes it from u and keeps it
 * until u changes; a v that was set stays.
 */
#include "Fixtures.h"
#include "ReferenceWarp.h"

#include "dti/DTImageWarpFilter.h"
#include "warp/InverseDeformationFilter.h"

#include <vnl/algo/vnl_symmetric_eigensystem.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{

using vexa::DiffusionTensor;
using vexa::DisplacementFieldType;
using vexa::DTImageWarpFilter;
using vexa::TensorImageType;
using vexa_test::Diagonal;
using vexa_test::ErrorText;
using vexa_test::MakeField;
using vexa_test::MakeTensors;
using vexa_test::Vec;
using PointType = itk::Point<double, 3>;

// The diagonal lies between 1.2 and 3 and the off-diagonal entries between -0.24 and 0.3. A row
// thus has at least 1.2 against at most 0.6, which makes the tensors positive definite. The
// compiler chooses the order of the three draws inside Diagonal, so tests should compare with this
// volume and not with stored numbers.
TensorImageType::Pointer
RandomTensors(unsigned int n, unsigned int seed)
{
  std::mt19937                          random(seed);
  std::uniform_real_distribution<float> uniform(0.2f, 2.0f);
  return MakeTensors(n,
                     n,
                     n,
                     [&](const TensorImageType::IndexType &)
                     {
                       DiffusionTensor t =
                         Diagonal(uniform(random) + 1.0f, uniform(random) + 1.0f, uniform(random) + 1.0f);
                       t.SetElement(1, 0.3f * (uniform(random) - 1.0f));
                       t.SetElement(2, 0.3f * (uniform(random) - 1.0f));
                       t.SetElement(4, 0.3f * (uniform(random) - 1.0f));
                       return t;
                     });
}

// The two fields have the same type and are easy to swap: u moves the sample point, v turns the
// tensor.
TensorImageType::Pointer
Warp(const TensorImageType * input, DisplacementFieldType * u, DisplacementFieldType * v, unsigned int workUnits = 0)
{
  return vexa_test::WarpTensors<DTImageWarpFilter>(input, u, v, workUnits);
}

TEST(DTImageWarpFilter, ZeroFieldsReproduceTheInput)
{
  const auto input = RandomTensors(6, 1u);
  const auto zero = MakeField(input.GetPointer(), [](const PointType &) { return Vec(0, 0, 0); });
  // With u = 0 the samples fall on voxel centres, and with v = 0 the Jacobian is the identity.
  // Neither step may disturb a single bit, so no tolerance is given.
  EXPECT_TRUE(vexa_test::SameBytes(Warp(input, zero, zero).GetPointer(), input.GetPointer()));
}

// v(q) = R45·q − q, R45 the turn by +45° about z: J = R45, and a tensor along x
// comes out as R45ᵀ·M·R45, with its principal axis along (1, −1, 0)/√2.
TEST(DTImageWarpFilter, ReorientsByTheRotationOfTheInverseField)
{
  const double c = std::cos(M_PI / 4.0);
  const double s = std::sin(M_PI / 4.0);
  // The volume is uniform, so sampling cannot change the values, and three different eigenvalues
  // make the turn of each axis visible.
  const auto   input =
    MakeTensors(9, 9, 9, [](const TensorImageType::IndexType &) { return Diagonal(1.0f, 0.1f, 0.2f); });
  const auto zero = MakeField(input.GetPointer(), [](const PointType &) { return Vec(0, 0, 0); });
  const auto turn =
    MakeField(input.GetPointer(),
              [&](const PointType & q) { return Vec(c * q[0] - s * q[1] - q[0], s * q[0] + c * q[1] - q[1], 0.0); });
  const auto            out = Warp(input, zero, turn);
  // The centre voxel of the 9x9x9 grid, with neighbours on all sides for the derivatives of v.
  // Element 0 is c²·1 + s²·0.1 = 0.55 and element 1 is -c·s·1 + s·c·0.1 = -0.45. A turn the other
  // way would give +0.45.
  const DiffusionTensor t = out->GetPixel({ { 4, 4, 4 } });
  // R45ᵀ·diag(1, 0.1, 0.2)·R45
  EXPECT_NEAR(t.GetElement(0), 0.55, 1e-5);
  EXPECT_NEAR(t.GetElement(1), -0.45, 1e-5);
  EXPECT_NEAR(t.GetElement(3), 0.55, 1e-5);
  EXPECT_NEAR(t.GetElement(5), 0.2, 1e-5);
  EXPECT_NEAR(t.GetElement(2), 0.0, 1e-6);
  EXPECT_NEAR(t.GetElement(4), 0.0, 1e-6);
  const vnl_symmetric_eigensystem<float> eigen(t.GetMatrix());
  // VNL sorts eigenvalues in ascending order, so column 2 belongs to the largest. For a unit
  // vector |x - y| reaches √2 at ±(1, -1, 0)/√2 alone, and the absolute value removes the
  // arbitrary sign.
  EXPECT_NEAR(std::abs(eigen.get_eigenvector(2)[0] - eigen.get_eigenvector(2)[1]), std::sqrt(2.0), 1e-5);
  EXPECT_NEAR(eigen.get_eigenvector(2)[2], 0.0, 1e-5);
}

TEST(DTImageWarpFilter, PointsCarriedOutOfTheFieldGetTheTinyTensor)
{
  const auto input = RandomTensors(6, 2u);
  // Voxels with x ≥ 3 look 20 mm further along x, outside the volume.
  const auto push =
    MakeField(input.GetPointer(), [](const PointType & p) { return Vec(p[0] >= 3.0 ? 20.0 : 0.0, 0, 0); });
  const auto zero = MakeField(input.GetPointer(), [](const PointType &) { return Vec(0, 0, 0); });
  const auto out = Warp(input, push, zero);
  for (itk::ImageRegionConstIteratorWithIndex<TensorImageType> it(out, out->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    // The unmoved half must equal the input exactly, which also shows that the push does not leak
    // into neighbouring voxels.
    const DiffusionTensor expected = it.GetIndex()[0] >= 3 ? DiffusionTensor() : input->GetPixel(it.GetIndex());
    // Value() gives a reference into the image, whose address can be taken. Comparing bytes is
    // valid because a tensor is six floats without padding.
    EXPECT_EQ(std::memcmp(&expected, &it.Value(), sizeof(DiffusionTensor)), 0) << it.GetIndex();
  }
}

// One way in which a field can miss the 4x4x4 input grid. The y and z sizes stay at 4, and the
// values not under test match the input.
struct GridCase
{
  const char * name;
  bool         inverse; // which field is off the grid
  unsigned int nx;
  double       spacing;
  double       originX;
};

TEST(DTImageWarpFilter, FieldsOnAnotherGridAreRejected)
{
  const auto input = RandomTensors(4, 3u);
  auto       filter = DTImageWarpFilter::New();
  filter->SetInput(input);
  const std::string missing = ErrorText([&] { filter->Update(); });
  // The whole message is pinned, including its two spaces before "field". It contains the address
  // of the filter, so the expected text is put together at run time from the same object.
  EXPECT_EQ(
    missing,
    "itk::ERROR: ImageToImageFilter(" +
      [&]
      {
        std::ostringstream address;
        address << filter.GetPointer();
        return address.str();
      }() +
      "): No deformation  field defined");

  const GridCase cases[] = {
    { "deformation size", false, 5, 1.0, 0.0 },
    { "deformation spacing", false, 4, 1.5, 0.0 },
    { "inverse origin", true, 4, 1.0, 2.0 },
    { "inverse size", true, 3, 1.0, 0.0 },
  };
  for (const GridCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto other = TensorImageType::New();
    vexa_test::SetGrid(other.GetPointer(), c.nx, 4, 4, c.spacing, c.originX);
    const auto good = MakeField(input.GetPointer(), [](const PointType &) { return Vec(0, 0, 0); });
    const auto bad = MakeField(other.GetPointer(), [](const PointType &) { return Vec(0, 0, 0); });
    auto       f = DTImageWarpFilter::New();
    f->SetInput(input);
    // One field is good in each case, so the message has to blame the right one. The search below
    // is case-sensitive: "Deformation field" with a capital D does not occur in the inverse
    // message.
    f->SetDeformationField(c.inverse ? good : bad);
    f->SetInverseDeformationField(c.inverse ? bad : good);
    const std::string text = ErrorText([&] { f->Update(); });
    EXPECT_NE(text.find(c.inverse ? "Inverse deformation field on grid" : "Deformation field on grid"),
              std::string::npos)
      << text;
    EXPECT_NE(text.find("4x4x4 voxels"), std::string::npos) << text;
    // The message must show both grids. Where spacing or origin differs, nx is 4 and this looks
    // for the same text as the line above.
    EXPECT_NE(text.find(std::to_string(c.nx) + "x4x4 voxels"), std::string::npos) << text;
  }

  // A field whose grid is right but whose pixels were never produced.
  auto empty = DisplacementFieldType::New();
  // Sets the extent without allocating, while spacing, origin and direction keep the ITK defaults.
  // The grid comparison therefore passes and the check for pixels is reached.
  empty->SetLargestPossibleRegion(input->GetLargestPossibleRegion());
  auto f = DTImageWarpFilter::New();
  f->SetInput(input);
  f->SetDeformationField(empty);
  f->SetInverseDeformationField(empty);
  EXPECT_NE(ErrorText([&] { f->Update(); }).find("Deformation field holds no pixel data"), std::string::npos);
}

// A missing inverse is computed once from u (100 iterations, tolerance 0.01),
// reused while u stays, and recomputed when another u is set.
TEST(DTImageWarpFilter, ComputedInverseBelongsToItsDeformationField)
{
  const auto input = RandomTensors(7, 4u);
  auto       smooth = [](double amplitude)
  {
    // Captures the amplitude by value, because the returned function outlives the call that made
    // it.
    return [amplitude](const PointType & p)
    { return Vec(amplitude * std::sin(0.4 * p[1]), amplitude * std::cos(0.3 * p[0]), 0.1 * amplitude * p[2]); };
  };
  const auto u1 = MakeField(input.GetPointer(), smooth(0.4));
  const auto u2 = MakeField(input.GetPointer(), smooth(-0.3));
  auto       inverseOf = [](DisplacementFieldType * u)
  {
    auto inverter = vexa::InverseDeformationFilter::New();
    inverter->SetInput(u);
    // Must agree with the settings the filter uses itself, or the byte comparisons below fail.
    inverter->SetIterations(100);
    inverter->SetTolerance(0.01);
    inverter->Update();
    // Returned as a smart pointer, so the field survives the inverter, which is destroyed at the
    // end of the call.
    return DisplacementFieldType::Pointer(inverter->GetOutput());
  };

  auto filter = DTImageWarpFilter::New();
  filter->SetInput(input);
  filter->SetDeformationField(u1);
  filter->Update();
  // Held to the end of the test, so that a recomputed field cannot land at the same address and
  // pass for the old one.
  DisplacementFieldType::Pointer first = filter->GetInverseDeformationField();
  ASSERT_TRUE(first);
  EXPECT_TRUE(vexa_test::SameBytes(first.GetPointer(), inverseOf(u1).GetPointer()));
  const TensorImageType::Pointer firstOutput = filter->GetOutput();
  // Handing the computed inverse back in explicitly must give the same warp. This has to run
  // before the next Update, which may refill the output object that firstOutput points to.
  EXPECT_TRUE(vexa_test::SameBytes(firstOutput.GetPointer(), Warp(input, u1, first).GetPointer()));

  // Forces a new run with unchanged inputs. An unchanged address shows that the inverse was
  // reused, not computed again with equal values.
  filter->Modified();
  filter->Update();
  EXPECT_EQ(filter->GetInverseDeformationField(), first.GetPointer());

  filter->SetDeformationField(u2);
  filter->Update();
  ASSERT_TRUE(filter->GetInverseDeformationField());
  EXPECT_NE(filter->GetInverseDeformationField(), first.GetPointer());
  EXPECT_TRUE(vexa_test::SameBytes(filter->GetInverseDeformationField(), inverseOf(u2).GetPointer()));

  // An inverse that was given is the caller's and stays when u changes.
  filter->SetInverseDeformationField(first);
  // No Update follows: the setter itself must leave a given inverse alone, although it drops a
  // computed one.
  filter->SetDeformationField(u1);
  EXPECT_EQ(filter->GetInverseDeformationField(), first.GetPointer());
}

TEST(DTImageWarpFilter, EqualsTheReferenceForAnyThreadCount)
{
  const auto input = RandomTensors(12, 5u);
  const auto u =
    MakeField(input.GetPointer(),
              [](const PointType & p)
              { return Vec(0.8 * std::sin(0.5 * p[1]), 0.6 * std::cos(0.4 * p[2]), 0.5 * std::sin(0.3 * p[0])); });
  // Not the inverse of u, and it need not be, since the filter takes v as given. Its Jacobian is
  // unsymmetric and varies with x and y, so the rotation differs from voxel to voxel.
  const auto v =
    MakeField(input.GetPointer(),
              [](const PointType & p)
              { return Vec(-0.8 * std::sin(0.5 * p[1]), 0.3 * p[0] - 0.2 * p[2], 0.5 * std::cos(0.3 * p[0])); });
  const auto expected = vexa_test::ReferenceWarp(input, u, v, false);
  EXPECT_TRUE(vexa_test::SameBytes(Warp(input, u, v, 1).GetPointer(), expected.GetPointer()));
  // 12 voxels per side do not divide evenly by 7, so the work units cannot all get equal shares.
  EXPECT_TRUE(vexa_test::SameBytes(Warp(input, u, v, 7).GetPointer(), expected.GetPointer()));
}

TEST(DTImageWarpFilter, WithoutInputNothingHappens)
{
  auto filter = DTImageWarpFilter::New();
  EXPECT_STREQ(filter->GetNameOfClass(), "ImageToImageFilter");
  // A missing input is no error, in contrast to a missing deformation field: Update returns and
  // the output stays empty.
  EXPECT_NO_THROW(filter->Update());
  EXPECT_EQ(filter->GetOutput()->GetBufferedRegion().GetNumberOfPixels(), 0u);
}

} // namespace
