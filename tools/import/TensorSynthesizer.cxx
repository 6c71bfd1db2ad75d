/*
 * Computes the tensors in two passes. The first differentiates the white-matter map and smooths
 * the six distinct products of its gradient components. The second walks the voxels in parallel
 * ranges of slices, takes a direction from the tract labels or from those products, and sums the
 * tissues' tensors through AddTensor. Maps, products and labels are read at the same buffer
 * offset, so they must share one grid. The label image and the direction table are held as plain
 * pointers and must outlive the call to Synthesize.
 */
#include "tools/import/TensorSynthesizer.h"

#include "common/ImageOnGrid.h"
#include "common/ParallelFor.h"
#include "tools/import/TractDirectionTable.h"

#include <itkGradientRecursiveGaussianImageFilter.h>
#include <itkSmoothingRecursiveGaussianImageFilter.h>
#include <itkSymmetricEigenAnalysis.h>

#include <array>
#include <cmath>

namespace vexa
{

namespace
{

// Diffusivities in mm^2/s of adult tissue.
constexpr double kWhiteMD = 0.7e-3;
constexpr double kGrayMD = 0.8e-3;
constexpr double kCsfMD = 3.0e-3;
constexpr double kDuraMD = 0.5e-3;
constexpr double kBloodMD = 1.6e-3;
// Anisotropy k (eigenvalues MD (1 + 2k, 1 - k, 1 - k)): FA 0.54 in atlas
// tracts, 0.41 in the rest of white matter, 0.1 in grey matter.
constexpr double kTractAnisotropy = 0.35;
// An anisotropy must stay below 1, or the two eigenvalues MD (1 - k) across the fibre would no
// longer be positive.
constexpr double kWhiteAnisotropy = 0.25;
constexpr double kGrayAnisotropy = 0.035;
// Scales of the structure tensor: the gradient at a voxel's size, the
// outer products averaged over a few millimetres.
constexpr double kGradientSigma = 1.0;
constexpr double kStructureSigma = 2.5;

// Adds w MD ((1 - k) I + 3k e e^T) to the elements (xx, xy, xz, yy, yz, zz).
inline void
AddTensor(double d[6], double w, double md, double k, const double e[3])
{
  // The trace added is 3 w MD whatever k is, provided e has unit length. With w = 1, MD = 0.7e-3,
  // k = 0.35 and e along z, iso is 0.455e-3 and axial 0.735e-3, so zz gains 1.19e-3 and xx and yy
  // 0.455e-3 each.
  const double iso = w * md * (1.0 - k);
  const double axial = w * md * 3.0 * k;
  d[0] += iso + axial * e[0] * e[0];
  d[1] += axial * e[0] * e[1];
  d[2] += axial * e[0] * e[2];
  d[3] += iso + axial * e[1] * e[1];
  d[4] += axial * e[1] * e[2];
  d[5] += iso + axial * e[2] * e[2];
}

} // namespace

TensorImageType::Pointer
TensorSynthesizer::Synthesize(const FloatImageType * const maps[5]) const
{
  const FloatImageType * white = maps[0];
  const unsigned int     threads = std::max(1u, m_Threads);

  // Structure tensor J = G_s * (grad p grad p^T) of the white matter.
  using GradientType = itk::GradientRecursiveGaussianImageFilter<FloatImageType>;
  auto gradient = GradientType::New();
  gradient->SetInput(white);
  gradient->SetSigma(kGradientSigma);
  gradient->SetNumberOfWorkUnits(threads);
  gradient->Update();
  // Points into the filter's output, so the filter must live until the products are computed.
  const auto *                           g = gradient->GetOutput()->GetBufferPointer();
  const std::size_t                      voxels = white->GetLargestPossibleRegion().GetNumberOfPixels();
  std::array<FloatImageType::Pointer, 6> structure;
  {
    static const int pairs[6][2] = { { 0, 0 }, { 0, 1 }, { 0, 2 }, { 1, 1 }, { 1, 2 }, { 2, 2 } };
    for (int e = 0; e < 6; ++e)
    {
      FloatImageType::Pointer product = NewImageOnGrid<FloatImageType>(white);
      float *                 out = product->GetBufferPointer();
      for (std::size_t n = 0; n < voxels; ++n)
      {
        out[n] = static_cast<float>(g[n][pairs[e][0]] * g[n][pairs[e][1]]);
      }
      // The products of a single gradient form a matrix of rank one at most, whose two zero
      // eigenvalues leave the fibre axis undetermined. Averaging over neighbours with differing
      // gradients is what singles out one direction of least change.
      auto smooth = itk::SmoothingRecursiveGaussianImageFilter<FloatImageType, FloatImageType>::New();
      smooth->SetInput(product);
      smooth->SetSigma(kStructureSigma);
      smooth->SetNumberOfWorkUnits(threads);
      smooth->Update();
      structure[e] = smooth->GetOutput();
    }
  }
  // Frees the gradient image before the tensors are allocated; g must not be used from here on.
  gradient = nullptr;

  TensorImageType::Pointer tensors = NewImageOnGrid<TensorImageType>(white);
  DiffusionTensor *        out = tensors->GetBufferPointer();
  const float *            p[5];
  for (int t = 0; t < 5; ++t)
  {
    p[t] = maps[t]->GetBufferPointer();
  }
  const float * j[6];
  for (int e = 0; e < 6; ++e)
  {
    j[e] = structure[e]->GetBufferPointer();
  }
  const float *     tracts = m_Tracts ? m_Tracts->GetBufferPointer() : nullptr;
  const auto &      size = white->GetLargestPossibleRegion().GetSize();
  const std::size_t slice = size[0] * size[1];

  ParallelFor(threads,
              0,
              size[2],
              [&](std::size_t first, std::size_t last, unsigned int)
              {
                using MatrixType = itk::Matrix<double, 3, 3>;
                using EigenType = itk::SymmetricEigenAnalysis<MatrixType, itk::FixedArray<double, 3>, MatrixType>;
                EigenType eigen(3);
                eigen.SetOrderEigenValues(true);
                itk::FixedArray<double, 3> values;
                MatrixType                 vectors;
                FloatImageType::IndexType  index;
                FloatImageType::PointType  point;
                for (std::size_t n = first * slice; n < last * slice; ++n)
                {
                  const double total = double(p[0][n]) + p[1][n] + p[2][n] + p[3][n] + p[4][n];
                  double       d[6] = { 0, 0, 0, 0, 0, 0 };
                  // A voxel without any tissue keeps a zero tensor, which also avoids dividing by
                  // zero below.
                  if (total > 0.0)
                  {
                    double e[3] = { 0.0, 0.0, 1.0 };
                    double k = kWhiteAnisotropy;
                    bool   fromAtlas = false;
                    if (tracts != nullptr && tracts[n] > 0.5f)
                    {
                      // Undoes the linear offset, for a region starting at index 0: in slices of
                      // 100 x 100, n = 12345 is voxel (45, 23, 1).
                      index[0] = n % size[0];
                      index[1] = (n / size[0]) % size[1];
                      index[2] = n / slice;
                      white->TransformIndexToPhysicalPoint(index, point);
                      // In ITK's LPS frame x grows towards the patient's left, so the flag is true
                      // left of the midline. When the table returns false, the voxel goes on to
                      // the structure tensor with the lower white-matter anisotropy.
                      fromAtlas =
                        m_Table->Direction(static_cast<int>(std::lround(tracts[n])), point[0] > m_MidlineX, e);
                      k = fromAtlas ? kTractAnisotropy : kWhiteAnisotropy;
                    }
                    if (!fromAtlas && p[0][n] > 0.0f)
                    {
                      MatrixType m;
                      m(0, 0) = j[0][n];
                      m(0, 1) = m(1, 0) = j[1][n];
                      m(0, 2) = m(2, 0) = j[2][n];
                      m(1, 1) = j[3][n];
                      m(1, 2) = m(2, 1) = j[4][n];
                      m(2, 2) = j[5][n];
                      eigen.ComputeEigenValuesAndVectors(m, values, vectors);
                      // Rows of vectors are the eigenvectors, smallest first.
                      for (int a = 0; a < 3; ++a)
                      {
                        // The sign of an eigenvector is arbitrary, but AddTensor uses products of
                        // two components, where it cancels.
                        e[a] = vectors(0, a);
                      }
                    }
                    AddTensor(d, p[0][n], kWhiteMD, k, e);
                    AddTensor(d, p[1][n], kGrayMD, kGrayAnisotropy, e);
                    AddTensor(d, p[2][n], kCsfMD, 0.0, e);
                    AddTensor(d, p[3][n], kDuraMD, 0.0, e);
                    AddTensor(d, p[4][n], kBloodMD, 0.0, e);
                    for (double & v : d)
                    {
                      // The maps need not sum to 1: white 0.4 and fluid 0.4 alone give a mean
                      // diffusivity of (0.28e-3 + 1.2e-3) / 0.8 = 1.85e-3.
                      v /= total;
                    }
                  }
                  for (unsigned int b = 0; b < 6; ++b)
                  {
                    out[n].SetElement(b, static_cast<float>(d[b]));
                  }
                }
              });
  return tensors;
}

} // namespace vexa
