/*
 * Runs InverseDeformationFilter on small analytic fields and compares its output, voxel by voxel,
 * with a closed form, a written-out reference iteration or a second run. For a displacement u, the
 * filter looks for the point y with y + u(y) = x at each voxel centre x and stores v = y - x.
 * MakeField samples a function on a grid, Invert configures and runs the filter, and each test
 * walks the detached result. The field grids have unit spacing, zero origin and identity
 * directions, so an index is also a physical point, and the expected values rely on that.
 */
#include "warp/InverseDeformationFilter.h"
#include "common/Exception.h"
#include "common/ImageTypes.h"
#include "warp/ComponentSplines.h"
#include "warp/FieldFixtures.h"

#include <itkImageRegionIteratorWithIndex.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_inverse.h>

#include <cfloat>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace
{

using vexa::DisplacementFieldType;
using vexa::InverseDeformationFilter;
using vexa::LabelImageType;
using PointType = itk::Point<double, 3>;
using VectorType = DisplacementFieldType::PixelType;

// Origin and direction keep ITK's defaults, zero and identity. Allocate() does not initialise the
// pixels, so a caller has to write every voxel before reading the image.
template<typename TImage>
typename TImage::Pointer
MakeImage(unsigned int nx, unsigned int ny, unsigned int nz, double spacing = 1.0)
{
  auto                         image = TImage::New();
  typename TImage::SizeType    size = { { nx, ny, nz } };
  typename TImage::SpacingType s;
  s.Fill(spacing);
  image->SetRegions(typename TImage::RegionType(size));
  image->SetSpacing(s);
  image->Allocate();
  return image;
}

// The function receives physical points. With the default spacing of 1 these equal the voxel
// indices, which lets the tests compute expected values from GetIndex().
DisplacementFieldType::Pointer
MakeField(unsigned int nx, unsigned int ny, unsigned int nz, const std::function<VectorType(const PointType &)> & f)
{
  return vexa_test::MakeField(MakeImage<DisplacementFieldType>(nx, ny, nz), f);
}

// Components are rounded to float, the field's pixel type, so a closed form computed in double can
// be matched only to a tolerance.
VectorType
Vec(double x, double y, double z)
{
  VectorType v;
  v[0] = static_cast<float>(x);
  v[1] = static_cast<float>(y);
  v[2] = static_cast<float>(z);
  return v;
}

// Settings are applied through `configure` before Update(), since the whole computation runs
// there. The default is an empty std::function, which must not be called, hence the check.
// Exceptions from a setter or from Update() pass through to the test.
DisplacementFieldType::Pointer
Invert(DisplacementFieldType * field, const std::function<void(InverseDeformationFilter *)> & configure = {})
{
  auto filter = InverseDeformationFilter::New();
  filter->SetInput(field);
  if (configure)
  {
    configure(filter);
  }
  filter->Update();
  DisplacementFieldType::Pointer inverse = filter->GetOutput();
  // Cuts the output loose from the local filter, so that the returned field stands on its own once
  // the filter is destroyed.
  inverse->DisconnectPipeline();
  return inverse;
}

struct ConstantCase
{
  const char * name;
  // The displacement stored at every voxel of the input.
  double       a[3];
  // Upper limit for the Euclidean length of an output vector; 100 is far beyond the displacements
  // used here and so leaves them uncapped.
  double       maximumLength;
};

// u = a everywhere: v = −a where x − a lies in the field (grid spacing 1, so
// index i − a_i ≥ −0.5 on every axis), 0 elsewhere, and shortened to the
// maximum length without turning.
TEST(InverseDeformationFilter, ConstantFieldInvertsToItsNegative)
{
  // In the capped case the length is sqrt(1 + 4 + 4) = 3, so the scale is 1.5 / 3 = 0.5 and the
  // inverse is (-0.5, 1, -1).
  const ConstantCase cases[] = {
    { "zero", { 0.0, 0.0, 0.0 }, 100.0 },
    { "along x", { 2.0, 0.0, 0.0 }, 100.0 },
    { "oblique, capped", { 1.0, -2.0, 2.0 }, 1.5 },
  };
  for (const ConstantCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    const auto   field = MakeField(6, 6, 6, [&](const PointType &) { return Vec(c.a[0], c.a[1], c.a[2]); });
    const auto   inverse = Invert(field, [&](InverseDeformationFilter * f) { f->SetMaximumLength(c.maximumLength); });
    const double length = std::sqrt(c.a[0] * c.a[0] + c.a[1] * c.a[1] + c.a[2] * c.a[2]);
    const double scale = length > c.maximumLength ? c.maximumLength / length : 1.0;
    for (itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(inverse, inverse->GetLargestPossibleRegion());
         !it.IsAtEnd();
         ++it)
    {
      bool inside = true;
      for (unsigned int m = 0; m < 3; ++m)
      {
        // The uncapped displacement decides whether the source point is inside; the cap only
        // shortens the result afterwards. For a = (2, 0, 0), x indices 0 and 1 give sources -2 and
        // -1 and expect zero, while index 2 gives 0 and expects -2. The accepted range is half
        // open: six voxels reach from -0.5 up to, but not including, 5.5.
        const double source = static_cast<double>(it.GetIndex()[m]) - c.a[m];
        inside = inside && source >= -0.5 && source < 5.5;
      }
      for (unsigned int m = 0; m < 3; ++m)
      {
        EXPECT_NEAR(it.Get()[m], inside ? -c.a[m] * scale : 0.0, 1e-5) << it.GetIndex() << " component " << m;
      }
    }
  }
}

// u(p) = A·(p − c) has the inverse v(x) = ((I + A)⁻¹ − I)·(x − c); away from
// the border, where the mirrored spline reproduces the linear field, Newton
// has to land on it to within the tolerance (tightened here: at the default
// 0.01 the start point x − u(x) is often already accepted).
TEST(InverseDeformationFilter, LinearFieldMatchesKnownInverse)
{
  const double a[3][3] = { { 0.06, -0.03, 0.02 }, { 0.04, 0.05, -0.02 }, { -0.01, 0.03, -0.04 } };
  const double centre[3] = { 9.5, 9.5, 9.5 };
  const auto   field =
    MakeField(20,
              20,
              20,
              [&](const PointType & p)
              {
                double u[3];
                for (unsigned int i = 0; i < 3; ++i)
                {
                  u[i] = a[i][0] * (p[0] - centre[0]) + a[i][1] * (p[1] - centre[1]) + a[i][2] * (p[2] - centre[2]);
                }
                return Vec(u[0], u[1], u[2]);
              });
  const auto inverse = Invert(field, [](InverseDeformationFilter * f) { f->SetTolerance(1e-4); });

  vnl_matrix_fixed<double, 3, 3> identityPlusA;
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      identityPlusA(i, j) = (i == j ? 1.0 : 0.0) + a[i][j];
    }
  }
  // From y + A(y - c) = x follows (I + A)(y - c) = x - c, so this matrix maps x - c to y - c.
  // Subtracting the identity below turns that position into the displacement y - x.
  const vnl_matrix_fixed<double, 3, 3> inverseMap = vnl_inverse(identityPlusA);
  int                                  checked = 0;
  for (itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(inverse, inverse->GetLargestPossibleRegion());
       !it.IsAtEnd();
       ++it)
  {
    const auto & n = it.GetIndex();
    // Keeps indices 6 to 13 on each axis, six voxels away from either end of the 20-voxel grid, so
    // that the spline's border handling has faded out.
    if (n[0] < 6 || n[0] > 13 || n[1] < 6 || n[1] > 13 || n[2] < 6 || n[2] > 13)
    {
      continue;
    }
    for (unsigned int i = 0; i < 3; ++i)
    {
      double expected = 0.0;
      for (unsigned int j = 0; j < 3; ++j)
      {
        expected += (inverseMap(i, j) - (i == j ? 1.0 : 0.0)) * (static_cast<double>(n[j]) - centre[j]);
      }
      // The bound is twice the stopping tolerance of 1e-4, which leaves room for float rounding
      // and what remains of the border's influence.
      EXPECT_NEAR(it.Get()[i], expected, 2e-4) << n << " component " << i;
    }
    ++checked;
  }
  // Eight indices per axis give 8 * 8 * 8 = 512 voxels; the count guards against the loop passing
  // without comparing anything.
  EXPECT_EQ(checked, 512);
}

// Without iterations the start point is the answer: v = −u(x), or 0 where
// x − u(x) leaves the field (the first x column, pushed below −0.5).
TEST(InverseDeformationFilter, ZeroIterationsGiveTheStartPoint)
{
  // The x component lies between 0.7 and 0.9. Column 0 therefore starts from -0.7 or less, outside
  // the field, while column 1 starts from at least 0.1. The y and z components stay too small to
  // push any voxel out, so the first column is the sole exception.
  const auto field = MakeField(
    6, 5, 4, [](const PointType & p) { return Vec(0.8 + 0.1 * std::sin(p[1]), 0.1 * std::cos(p[0]), 0.05 * p[2]); });
  const auto inverse = Invert(field, [](InverseDeformationFilter * f) { f->SetIterations(0); });
  for (itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(inverse, inverse->GetLargestPossibleRegion());
       !it.IsAtEnd();
       ++it)
  {
    const VectorType u = field->GetPixel(it.GetIndex());
    for (unsigned int m = 0; m < 3; ++m)
    {
      EXPECT_NEAR(it.Get()[m], it.GetIndex()[0] == 0 ? 0.0f : -u[m], 1e-6) << it.GetIndex() << " component " << m;
    }
  }
}

TEST(InverseDeformationFilter, MaskedVoxelsStayZero)
{
  const auto field = MakeField(6, 6, 6, [](const PointType &) { return Vec(1.0, 0.0, 0.0); });
  auto       mask = MakeImage<LabelImageType>(6, 6, 6);
  for (itk::ImageRegionIteratorWithIndex<LabelImageType> it(mask, mask->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    // Label 1 marks the lower three slices as the voxels to invert.
    it.Set(it.GetIndex()[2] < 3 ? 1 : 0);
  }
  const auto inverse = Invert(field, [&](InverseDeformationFilter * f) { f->SetMaskImage(mask); });
  for (itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(inverse, inverse->GetLargestPossibleRegion());
       !it.IsAtEnd();
       ++it)
  {
    // Two conditions make a voxel nonzero: the mask must select it, and its source x - 1 must lie
    // in the field. Column 0 has its source at -1 and stays zero even under the mask.
    const bool inverted = it.GetIndex()[2] < 3 && it.GetIndex()[0] >= 1;
    EXPECT_NEAR(it.Get()[0], inverted ? -1.0 : 0.0, 1e-5) << it.GetIndex();
  }
}

// A mask grid that differs from the 6x6x6 field grid in a single property, and the error text
// expected for it. A wrong size has its own message; spacing, origin and direction share one.
struct MismatchCase
{
  const char * name;
  unsigned int nx;
  double       spacing;
  double       originX;
  bool         flipX;
  const char * message;
};

TEST(InverseDeformationFilter, MaskOnAnotherGridIsRejectedBeforeAllocating)
{
  const MismatchCase cases[] = {
    { "size", 5, 1.0, 0.0, false, "Input def and mask size mismatch" },
    { "spacing", 6, 2.0, 0.0, false, "Input def and mask grid mismatch" },
    { "origin", 6, 1.0, 3.0, false, "Input def and mask grid mismatch" },
    { "direction", 6, 1.0, 0.0, true, "Input def and mask grid mismatch" },
  };
  const auto field = MakeField(6, 6, 6, [](const PointType &) { return Vec(1.0, 0.0, 0.0); });
  for (const MismatchCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto mask = MakeImage<LabelImageType>(c.nx, 6, 6, c.spacing);
    // The mask selects every voxel, so the grid is the only thing that can be objected to.
    mask->FillBuffer(1);
    LabelImageType::PointType origin;
    origin.Fill(0.0);
    origin[0] = c.originX;
    mask->SetOrigin(origin);
    if (c.flipX)
    {
      LabelImageType::DirectionType direction;
      direction.SetIdentity();
      // Mirrors the x axis. The matrix stays invertible, so SetDirection() accepts it and the
      // mismatch is left for the filter to find.
      direction(0, 0) = -1.0;
      mask->SetDirection(direction);
    }
    auto filter = InverseDeformationFilter::New();
    filter->SetInput(field);
    filter->SetMaskImage(mask);
    try
    {
      filter->Update();
      // Reached only if Update() returns normally. It records a failure without throwing, so the
      // handler below does not swallow it.
      ADD_FAILURE() << "no error";
    }
    catch (const vexa::Exception & e)
    {
      const std::string text = e.what();
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
      // The message has to give both sizes. In the size case these are 6x6x6 and 5x6x6; in the
      // other cases the two texts are equal and one occurrence satisfies both checks.
      EXPECT_NE(text.find("6x6x6 voxels"), std::string::npos) << text;
      EXPECT_NE(text.find(std::to_string(c.nx) + "x6x6 voxels"), std::string::npos) << text;
    }
    // A null buffer shows that the grids were compared before memory for the output was allocated.
    EXPECT_EQ(filter->GetOutput()->GetBufferPointer(), nullptr);
  }
}

TEST(InverseDeformationFilter, NegativeMaximumLengthIsRejected)
{
  const auto field = MakeField(4, 4, 4, [](const PointType &) { return Vec(0.5, 0.0, 0.0); });
  // The setter and Update() both run inside Invert(), so the test does not fix which of them
  // throws.
  EXPECT_THROW(Invert(field, [](InverseDeformationFilter * f) { f->SetMaximumLength(-1.0); }), vexa::Exception);
}

// The damped Newton iteration written out with one ITK B-spline interpolator
// per component and vnl_svd, as a reference for the allocation-free version.
DisplacementFieldType::Pointer
ReferenceInverse(DisplacementFieldType * field, int iterations, double tolerance)
{
  const auto u = vexa_test::ComponentSplines(field, 3);
  auto       inverse = DisplacementFieldType::New();
  inverse->CopyInformation(field);
  inverse->SetRegions(field->GetLargestPossibleRegion());
  inverse->Allocate();
  for (itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(inverse, inverse->GetLargestPossibleRegion());
       !it.IsAtEnd();
       ++it)
  {
    PointType x;
    field->TransformIndexToPhysicalPoint(it.GetIndex(), x);
    // Zero is the answer for voxels that are skipped before the iteration.
    it.Set(Vec(0, 0, 0));
    if (!u[0]->IsInsideBuffer(x))
    {
      continue;
    }
    PointType y;
    for (unsigned int m = 0; m < 3; ++m)
    {
      // First guess: treats u as if it were the same at y as at x. This is exact for a constant
      // field.
      y[m] = x[m] - u[m]->Evaluate(x);
    }
    // A start point outside the field is replaced by x itself, which gives v = 0 if no later step
    // improves on it. The components share one grid, so testing the first interpolator covers all
    // three.
    if (!u[0]->IsInsideBuffer(y))
    {
      y = x;
    }
    PointType          best = y;
    // With bestResidual at DBL_MAX, the first pass takes the full Newton step whatever its
    // residual is.
    double             damping = 1.0, bestResidual = DBL_MAX, slope = 0.0;
    vnl_vector<double> d(3, 0.0);
    int                l = 0;
    bool               converged = false;
    for (; l < iterations; ++l)
    {
      // The spline cannot be evaluated out here, so the search ends at the last accepted point.
      // For a constant u that points out of the field, the start falls back to x, the first step
      // leaves again, and the result is x, that is v = 0.
      if (!u[0]->IsInsideBuffer(y))
      {
        y = best;
        break;
      }
      vexa_test::ComponentSplineType::ContinuousIndexType cy;
      u[0]->ConvertPointToContinuousIndex(y, cy);
      vnl_matrix<double> j(3, 3);
      vnl_vector<double> r(3);
      for (unsigned int m = 0; m < 3; ++m)
      {
        const auto gradient = u[m]->EvaluateDerivativeAtContinuousIndex(cy);
        for (unsigned int k = 0; k < 3; ++k)
        {
          j(m, k) = gradient[k];
        }
        // The function being solved is y + u(y) - x, so its Jacobian is the gradient of u plus the
        // identity, and r is its value at y.
        j(m, m) += 1.0;
        r[m] = u[m]->Evaluate(y) + y[m] - x[m];
      }
      const double s = r.squared_magnitude();
      // A new direction is computed when the residual fell, and also on the pass right after a
      // damped step, whatever that step achieved. The other branch thus never runs twice in a row.
      if (bestResidual > s || damping < 1.0)
      {
        d = vnl_svd<double>(j, 0.0).solve(r);
        // Both the step and the residual must be below the tolerance, compared as squares. The
        // break comes before y is moved, so the result is the point where this residual was
        // measured.
        if (d.squared_magnitude() < tolerance * tolerance && s < tolerance * tolerance)
        {
          converged = true;
          break;
        }
        // Must be saved before y moves: the damped branch and both fallbacks return to this point.
        best = y;
        bestResidual = s;
        slope = 2.0 * (j(0, 0) * r[0] * d[0] + j(1, 1) * r[1] * d[1] + j(2, 2) * r[2] * d[2]);
        for (unsigned int m = 0; m < 3; ++m)
        {
          y[m] -= d[m];
        }
        damping = 1.0;
      }
      else
      {
        const double t = std::min(0.5, std::max(0.1, (s - bestResidual - slope) * (-0.5 * slope)));
        damping *= t;
        for (unsigned int m = 0; m < 3; ++m)
        {
          // The shorter step starts from the best point along the stored direction, not from the y
          // that made the residual worse.
          y[m] = best[m] - damping * d[m];
        }
      }
    }
    // When the iterations run out, y is a proposal whose residual was never measured, so the last
    // accepted point is used. With zero iterations, best still equals the start point. Leaving the
    // field breaks out with l < iterations and has already restored y.
    if (!converged && l == iterations)
    {
      y = best;
    }
    VectorType v;
    for (unsigned int m = 0; m < 3; ++m)
    {
      v[m] = static_cast<float>(y[m] - x[m]);
    }
    it.Set(v);
  }
  return inverse;
}

// A field with strong local compression and shear, so that full steps, damped
// steps, exits from the field and exhausted iterations all occur.
TEST(InverseDeformationFilter, EqualsTheIterationWrittenWithItkAndVnl)
{
  const auto field = MakeField(
    13,
    11,
    9,
    [](const PointType & p)
    {
      const double d[3] = { p[0] - 6.0, p[1] - 5.0, p[2] - 4.0 };
      // At the centre g is 1.2, so the z derivative of z + u_z is 1 - 1.2 = -0.2: the mapping
      // folds over there, which is hard on a Newton search.
      const double g = 1.2 * std::exp(-(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / 6.0);
      return Vec(g * d[0] + 0.4 * std::sin(p[1]), g * d[1] - 0.3 * std::cos(p[2]), -g * d[2] + 0.2 * p[0] - 1.0);
    });
  // Three iterations cut many searches short and test the fallback to the best point; a hundred
  // give them room to finish.
  for (int iterations : { 3, 100 })
  {
    SCOPED_TRACE(iterations);
    const auto expected = ReferenceInverse(field, iterations, 0.01);
    const auto actual = Invert(field, [&](InverseDeformationFilter * f) { f->SetIterations(iterations); });
    for (itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(actual, actual->GetLargestPossibleRegion());
         !it.IsAtEnd();
         ++it)
    {
      for (unsigned int m = 0; m < 3; ++m)
      {
        // Exact equality, not a tolerance: the filter has to follow the reference's arithmetic
        // closely enough to round to the same floats.
        EXPECT_EQ(it.Get()[m], expected->GetPixel(it.GetIndex())[m]) << it.GetIndex() << " component " << m;
      }
    }
  }
}

TEST(InverseDeformationFilter, ResultDoesNotDependOnThreadCount)
{
  // A radial push of up to about 1.5 voxels around the middle of the grid.
  const auto field = MakeField(14,
                               12,
                               10,
                               [](const PointType & p)
                               {
                                 const double d[3] = { p[0] - 6.0, p[1] - 5.5, p[2] - 4.0 };
                                 // The vectors point towards (6, 5.5, 4). Their length, 0.5 r
                                 // exp(-r² / 18), is greatest at r = 3, at about 0.91.
                                 const double g = 0.5 * std::exp(-(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / 18.0);
                                 return Vec(-g * d[0], -g * d[1], -g * d[2]);
                               });
  const auto one = Invert(field, [](InverseDeformationFilter * f) { f->SetNumberOfWorkUnits(1); });
  const auto many = Invert(field, [](InverseDeformationFilter * f) { f->SetNumberOfWorkUnits(7); });
  const auto count = one->GetBufferedRegion().GetNumberOfPixels();
  // Has to hold before the memcmp, which reads `count` pixels from both buffers.
  ASSERT_EQ(count, many->GetBufferedRegion().GetNumberOfPixels());
  EXPECT_EQ(std::memcmp(one->GetBufferPointer(), many->GetBufferPointer(), count * sizeof(VectorType)), 0);
  EXPECT_STREQ(InverseDeformationFilter::New()->GetNameOfClass(), "ImageToImageFilter");
}

} // namespace
