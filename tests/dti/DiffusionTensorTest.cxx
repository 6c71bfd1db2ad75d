/*
 * Tests the six-float tensor, its matrix logarithm, exponential and weighted mean, the fixed-size
 * 3x3 kernels below them and the pixel container that allocates tensor volumes. Expected matrices
 * are built as R·diag·Rᵀ, so the eigenvalues are known in advance and a function of the tensor can
 * be written down by changing the diagonal. The kernels are held to bitwise equality with VNL, so
 * the order of operations and the places where double turns into float are part of what is tested.
 */
#include "Fixtures.h"

#include "common/Exception.h"
#include "dti/DiffusionTensor.h"
#include "dti/Matrix3x3.h"
#include "dti/TensorPixelContainer.h"

#include <vnl/algo/vnl_qr.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/algo/vnl_symmetric_eigensystem.h>
#include <vnl/vnl_diag_matrix.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace
{

using vexa::DiffusionTensor;
using vexa::Matrix3f;

// Serves both as the diagonal of a default tensor and as the floor for eigenvalues.
const float kTiny = 1e-10f;

vnl_matrix<float>
Diag(float a, float b, float c)
{
  vnl_matrix<float> m(3, 3, 0.0f);
  m(0, 0) = a;
  m(1, 1) = b;
  m(2, 2) = c;
  return m;
}

// R·diag(a, b, c)·Rᵀ for a fixed rotation R (30° about z, then 40° about x).
vnl_matrix<float>
Rotated(float a, float b, float c, vnl_matrix<float> * rotationOut = nullptr)
{
  const double      t = 30.0 * M_PI / 180.0;
  const double      s = 40.0 * M_PI / 180.0;
  vnl_matrix<float> rz(3, 3, 0.0f);
  rz(0, 0) = static_cast<float>(std::cos(t));
  rz(0, 1) = static_cast<float>(-std::sin(t));
  rz(1, 0) = static_cast<float>(std::sin(t));
  rz(1, 1) = static_cast<float>(std::cos(t));
  rz(2, 2) = 1.0f;
  vnl_matrix<float> rx(3, 3, 0.0f);
  rx(0, 0) = 1.0f;
  rx(1, 1) = static_cast<float>(std::cos(s));
  rx(1, 2) = static_cast<float>(-std::sin(s));
  rx(2, 1) = static_cast<float>(std::sin(s));
  rx(2, 2) = static_cast<float>(std::cos(s));
  // The right factor acts first, hence the turn about z before the one about x.
  const vnl_matrix<float> r = rx * rz;
  if (rotationOut)
  {
    *rotationOut = r;
  }
  // Column i of r is the eigenvector of the i-th argument. Callers that ask for r can therefore
  // build the expected result by replacing diagonal values.
  return r * Diag(a, b, c) * r.transpose();
}

void
ExpectMatrixNear(const vnl_matrix<float> & actual, const vnl_matrix<float> & expected, double tolerance)
{
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      // A tolerance of 0 demands equal values, which several callers use.
      EXPECT_NEAR(actual(i, j), expected(i, j), tolerance) << "entry (" << i << ", " << j << ")";
    }
  }
}

TEST(DiffusionTensor, DefaultIsTinyIsotropic)
{
  const DiffusionTensor t;
  // The byte comparisons of tensors in these tests rely on this: padding or a further member would
  // bring in bytes that mean nothing.
  static_assert(sizeof(DiffusionTensor) == 6 * sizeof(float), "six floats, nothing else");
  ExpectMatrixNear(t.GetMatrix(), Diag(kTiny, kTiny, kTiny), 0.0);
  EXPECT_EQ(t.GetElement(0), kTiny);
  EXPECT_EQ(t.GetElement(1), 0.0f);
}

TEST(DiffusionTensor, SettersStoreUpperTriangleAndReplaceNonFiniteByZero)
{
  vnl_matrix<float> m(3, 3);
  float             v = 1.0f;
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      // Counts from 1 to 9 row by row, so the upper triangle starts out as 1, 2, 3, 5, 6, 9.
      m(i, j) = v++;
    }
  }
  m(0, 1) = std::numeric_limits<float>::quiet_NaN();
  m(2, 2) = std::numeric_limits<float>::infinity();
  m(1, 0) = 1000.0f; // lower triangle: ignored

  DiffusionTensor t;
  t.SetMatrix(m);
  // The 2 was overwritten by NaN and the 9 by infinity, and both are stored as 0. The 1000 from
  // the lower triangle appears nowhere.
  const float expected[6] = { 1.0f, 0.0f, 3.0f, 5.0f, 6.0f, 0.0f };
  for (unsigned int e = 0; e < 6; ++e)
  {
    EXPECT_EQ(t.GetElement(e), expected[e]) << "element " << e;
  }
  // The lower triangle is mirrored from the stored upper one, so (1, 0) comes back as 0.
  const vnl_matrix<float> back = t.GetMatrix();
  EXPECT_EQ(back(1, 0), back(0, 1));
  EXPECT_EQ(back(2, 1), 6.0f);

  t.SetElement(4, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(t.GetElement(4), 0.0f);

  t /= 2.0;
  EXPECT_EQ(t.GetElement(0), 0.5f);
  EXPECT_EQ(t.GetElement(3), 2.5f);
}

TEST(DiffusionTensor, WrongMatrixSizeIsAnError)
{
  DiffusionTensor t;
  // Both dimensions count: 2x3 is refused although its column number fits.
  EXPECT_THROW(t.SetMatrix(vnl_matrix<float>(2, 3, 0.0f)), vexa::Exception);
  EXPECT_THROW(vexa::TensorLog(vnl_matrix<float>(4, 4, 0.0f)), vexa::Exception);
}

TEST(DiffusionTensor, ForcePositiveDefiniteFloorsEigenvalues)
{
  DiffusionTensor t;
  t.SetMatrix(Diag(-1.0f, 0.0f, 2.0f));
  t.ForcePositiveDefinite();
  ExpectMatrixNear(t.GetMatrix(), Diag(kTiny, kTiny, 2.0f), 1e-6);
  // The tolerance of 1e-6 above cannot tell 1e-10 from 0, so the floored entries are checked again
  // on their own scale.
  EXPECT_NEAR(t.GetElement(0), kTiny, 1e-12);
  EXPECT_NEAR(t.GetElement(3), kTiny, 1e-12);

  // A rotated tensor keeps its eigenvectors: only the negative value is raised.
  vnl_matrix<float> r;
  t.SetMatrix(Rotated(3.0f, -2.0f, 1.0f, &r));
  t.ForcePositiveDefinite();
  // The eigenvalue -2 belongs to the second column of r and becomes 1e-10, while 3 and 1 pass
  // through. Rebuilding in single precision costs some digits, hence 1e-5.
  ExpectMatrixNear(t.GetMatrix(), r * Diag(3.0f, kTiny, 1.0f) * r.transpose(), 1e-5);
}

TEST(DiffusionTensor, LogAndExpOfARotatedTensor)
{
  vnl_matrix<float>       r;
  const vnl_matrix<float> m = Rotated(2.0f, 0.5f, 1.0f, &r);
  // The logarithm acts on the eigenvalues and leaves the eigenvectors: (2, 0.5, 1) becomes about
  // (0.693, -0.693, 0). The exponential must lead back from there.
  const vnl_matrix<float> expectedLog = r * Diag(std::log(2.0f), std::log(0.5f), 0.0f) * r.transpose();
  ExpectMatrixNear(vexa::TensorLog(m), expectedLog, 1e-5);
  ExpectMatrixNear(vexa::TensorExp(expectedLog), m, 1e-5);

  // Eigenvalues at or below zero are floored at 1e-10 before the logarithm.
  ExpectMatrixNear(vexa::TensorLog(Diag(0.0f, -3.0f, 1.0f)), Diag(std::log(1e-10f), std::log(1e-10f), 0.0f), 1e-4);
  // An exponential that overflows single precision is stored as 0.
  ExpectMatrixNear(vexa::TensorExp(Diag(100.0f, 0.0f, 1.0f)), Diag(0.0f, 1.0f, std::exp(1.0f)), 1e-5);
}

struct MeanCase
{
  const char * name;
  float        w0;
  float        w1;
  float        expectedDiagonal;
};

TEST(DiffusionTensor, LogEuclideanMeanDoesNotNormaliseWeights)
{
  // The mean is exp(Σ wᵢ·log Mᵢ), where log I = 0 and log(e²·I) = 2·I. Weights of one half give
  // exp(1) = e and weights of one give exp(2) = e²; dividing by the weight sum would turn the
  // latter into e.
  const float    e = std::exp(1.0f);
  const MeanCase cases[] = {
    { "halves", 0.5f, 0.5f, e },
    { "ones", 1.0f, 1.0f, e * e },
    { "first only", 1.0f, 0.0f, 1.0f },
  };
  for (const MeanCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    const vnl_matrix<float> matrices[2] = { Diag(1.0f, 1.0f, 1.0f), Diag(e * e, e * e, e * e) };
    const float             weights[2] = { c.w0, c.w1 };
    const float             d = c.expectedDiagonal;
    ExpectMatrixNear(vexa::LogEuclideanMean(matrices, weights, 2), Diag(d, d, d), 1e-5 * d);

    // The same input for the overload on fixed-size matrices, which must follow the same rule
    // about weights.
    const Matrix3f fixed[2] = { Matrix3f(matrices[0].data_block()), Matrix3f(matrices[1].data_block()) };
    const Matrix3f mean = vexa::LogEuclideanMean(fixed, weights, 2);
    EXPECT_NEAR(mean(1, 1), d, 1e-5 * d);
    EXPECT_NEAR(mean(0, 2), 0.0f, 1e-6);
  }
}

TEST(DiffusionTensor, LogEuclideanMeanDegenerateLists)
{
  // One matrix comes back unchanged, whatever its weight and even if it is
  // not positive definite.
  const vnl_matrix<float> single = Diag(-1.0f, 2.0f, 3.0f);
  // The general formula would raise the eigenvalue 2 to 2⁷ = 128 and floor the -1, so an unchanged
  // result shows that a single matrix bypasses it.
  const float             weight = 7.0f;
  ExpectMatrixNear(vexa::LogEuclideanMean(&single, &weight, 1), single, 0.0);
  // Nothing to average: the tiny isotropic tensor.
  ExpectMatrixNear(vexa::LogEuclideanMean(&single, &weight, 0), Diag(kTiny, kTiny, kTiny), 0.0);
  // The cast selects the VNL overload, as a bare nullptr would fit the fixed-size one too.
  ExpectMatrixNear(vexa::LogEuclideanMean(static_cast<const vnl_matrix<float> *>(nullptr), &weight, 1),
                   Diag(kTiny, kTiny, kTiny),
                   0.0);
  ExpectMatrixNear(vexa::LogEuclideanMean(&single, nullptr, 1), Diag(kTiny, kTiny, kTiny), 0.0);
}

// The allocation-free kernels must give the very floats of the VNL classes
// they stand in for.
class FixedKernels : public ::testing::Test
{
protected:
  // A fixed seed makes the trials repeatable. The range is symmetric about 0, so indefinite
  // matrices and negative determinants turn up as well.
  std::mt19937                          m_Random{ 20240611u };
  std::uniform_real_distribution<float> m_Uniform{ -2.0f, 2.0f };

  // Draws nine numbers in either case and then copies the upper triangle onto the lower, so a
  // symmetric matrix advances the generator as far as a general one.
  vnl_matrix<float>
  RandomMatrix(bool symmetric)
  {
    vnl_matrix<float> m(3, 3);
    for (unsigned int i = 0; i < 3; ++i)
    {
      for (unsigned int j = 0; j < 3; ++j)
      {
        m(i, j) = m_Uniform(m_Random);
      }
    }
    if (symmetric)
    {
      for (unsigned int i = 0; i < 3; ++i)
      {
        for (unsigned int j = 0; j < i; ++j)
        {
          m(i, j) = m(j, i);
        }
      }
    }
    return m;
  }
};

bool
SameFloats(const Matrix3f & a, const vnl_matrix<float> & b)
{
  // Stricter than ==, as it also tells -0 from +0. Both types hold their nine floats contiguously
  // in the same row order.
  return std::memcmp(a.data_block(), b.data_block(), 9 * sizeof(float)) == 0;
}

TEST_F(FixedKernels, MatchVnlBitForBit)
{
  for (int trial = 0; trial < 300; ++trial)
  {
    SCOPED_TRACE(trial);
    // Trial 0 uses 2·I, whose eigenvectors are not unique: the kernels must settle on the same
    // ones as VNL.
    const vnl_matrix<float> s = trial == 0 ? Diag(2.0f, 2.0f, 2.0f) : RandomMatrix(true);
    const vnl_matrix<float> g = trial == 0 ? Diag(2.0f, 2.0f, 2.0f) : RandomMatrix(false);
    const Matrix3f          fs(s.data_block());
    const Matrix3f          fg(g.data_block());

    const vnl_symmetric_eigensystem<float> eigen(s);
    Matrix3f                               v;
    float                                  lambda[3];
    // Ends the test on failure, because the comparisons that follow would read results that were
    // not produced.
    ASSERT_TRUE(vexa::SymmetricEigenSystem(fs, v, lambda));
    EXPECT_TRUE(SameFloats(v, eigen.V));
    for (unsigned int i = 0; i < 3; ++i)
    {
      EXPECT_EQ(lambda[i], eigen.D(i, i));
    }
    EXPECT_TRUE(SameFloats(vexa::RecomposeSymmetric(v, lambda), eigen.V * eigen.D * eigen.V.transpose()));

    const vnl_svd<float> svd(g, 0.0);
    // The reference is plain U·Vᵀ with no correction of sign, so a matrix with negative
    // determinant yields a reflection.
    EXPECT_TRUE(SameFloats(vexa::PolarRotation(fg), svd.U() * svd.V().transpose()));
    EXPECT_EQ(vexa::QRDeterminant(fg), vnl_qr<float>(g).determinant());
    // Computes (gᵀ·s)·g. Float products depend on the grouping, and this is how the VNL expression
    // is evaluated, from left to right.
    EXPECT_TRUE(SameFloats(vexa::Multiply(vexa::MultiplyTransposed(fg, fs), fg), g.transpose() * s * g));
    EXPECT_EQ(vexa::FrobeniusNorm(fg), g.fro_norm());

    // The tensor functions as written with the VNL classes.
    vnl_diag_matrix<float> logarithm(3);
    vnl_diag_matrix<float> floored(3);
    for (unsigned int i = 0; i < 3; ++i)
    {
      // The floor and the logarithm are taken in double and rounded to float once at the end.
      // Doing either in float could change the last bit.
      logarithm(i, i) = static_cast<float>(std::log(std::max<double>(eigen.D(i, i), 1e-10)));
      // Compares in double but stores the float nearest to 1e-10, which is not exactly the same
      // number.
      floored(i, i) = static_cast<double>(eigen.D(i, i)) < 1e-10 ? 1e-10f : eigen.D(i, i);
    }
    EXPECT_TRUE(SameFloats(vexa::TensorLog(fs), eigen.V * logarithm * eigen.V.transpose()));
    DiffusionTensor t;
    t.SetMatrix(s);
    t.ForcePositiveDefinite();
    DiffusionTensor reference;
    // The reference goes through SetMatrix as well, so both sides drop the lower triangle in the
    // same way.
    reference.SetMatrix(eigen.V * floored * eigen.V.transpose());
    EXPECT_EQ(std::memcmp(&t, &reference, sizeof(DiffusionTensor)), 0);
  }
}

} // namespace

namespace
{

// Tensors constructed block by block on the thread pool all start as 1e-10·I,
// and the volume can be refilled and released.
TEST(TensorPixelContainer, AllocatesDefaultTensors)
{
  auto                            image = vexa::TensorImageType::New();
  vexa::TensorImageType::SizeType size = { { 70, 70, 30 } };
  image->SetRegions(vexa::TensorImageType::RegionType(size));
  // The regions must be set before this call, which receives no size of its own.
  vexa::TensorPixelContainer::AllocateImage(image, 3);
  ASSERT_EQ(image->GetPixelContainer()->Size(), 70u * 70u * 30u);
  const DiffusionTensor   tiny;
  const DiffusionTensor * buffer = image->GetBufferPointer();
  for (std::size_t i = 0; i < 70u * 70u * 30u; ++i)
  {
    ASSERT_EQ(std::memcmp(&buffer[i], &tiny, sizeof(DiffusionTensor)), 0) << i;
  }
  // GetPixel on a non-const image returns a reference, so this writes into the volume. It is the
  // last voxel, which shows that the buffer is usable to its end.
  image->GetPixel({ { 69, 69, 29 } }).SetElement(0, 5.0f);
  EXPECT_EQ(image->GetPixel({ { 69, 69, 29 } }).GetElement(0), 5.0f);
  // Releases the pixels, after which the pointer in buffer must not be used.
  image->Initialize();
  EXPECT_EQ(image->GetBufferPointer(), nullptr);
}

} // namespace
