/*
 * Computes the warped tensor image in one plain loop over the voxels. Each output point x is moved
 * by u to q, where the input tensor and the derivatives of v are sampled. The Jacobian built from
 * v gives the rotation that reorients the tensor and, in the destructive case, how far it is
 * blended towards an isotropic one.
 */
#ifndef vexa_tests_dti_ReferenceWarp_h
#define vexa_tests_dti_ReferenceWarp_h

// The two tensor warps written out with one ITK B-spline interpolator per
// component of the inverse field and the heap-allocating VNL classes, as a
// reference for the allocation-free, threaded filters.

#include "Fixtures.h"

#include "dti/DTImageInterpolator.h"
#include "warp/ComponentSplines.h"

#include <vnl/algo/vnl_qr.h>
#include <vnl/algo/vnl_svd.h>

#include <algorithm>
#include <cmath>

namespace vexa_test
{

inline TensorImageType::Pointer
ReferenceWarp(const TensorImageType *       input,
              const DisplacementFieldType * u,
              const DisplacementFieldType * v,
              bool                          destructive)
{
  const auto                spline = ComponentSplines(v, destructive ? 2 : 1);
  vexa::DTImageInterpolator interpolator;
  interpolator.SetInputImage(input);
  const float z = 1.0f / std::sqrt(1.2f);

  auto output = TensorImageType::New();
  output->CopyInformation(input);
  output->SetRegions(input->GetLargestPossibleRegion());
  output->Allocate();
  vnl_matrix<float> identity(3, 3);
  identity.set_identity();
  for (itk::ImageRegionIteratorWithIndex<TensorImageType> it(output, output->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    itk::Point<double, 3> x;
    output->TransformIndexToPhysicalPoint(it.GetIndex(), x);
    itk::Point<double, 3> q;
    for (unsigned int m = 0; m < 3; ++m)
    {
      q[m] = x[m] + u->GetPixel(it.GetIndex())[m];
    }
    // Written first so that a point outside the grid of v keeps a defined tensor; Allocate leaves
    // the pixels unset.
    it.Set(DiffusionTensor());
    if (!spline[0]->IsInsideBuffer(q))
    {
      continue;
    }
    ComponentSplineType::ContinuousIndexType cq;
    spline[0]->ConvertPointToContinuousIndex(q, cq);
    vnl_matrix<float> j(3, 3);
    for (unsigned int m = 0; m < 3; ++m)
    {
      const auto gradient = spline[m]->EvaluateDerivativeAtContinuousIndex(cq);
      for (unsigned int k = 0; k < 3; ++k)
      {
        j(m, k) = static_cast<float>(gradient[k]);
      }
      j(m, m) += 1.0f;
    }
    const float           h = vnl_qr<float>(j).determinant();
    const DiffusionTensor d = interpolator.Evaluate(q);
    // Close to the identity the tensor is copied, with neither rotation nor blending: a lone
    // derivative of 0.005 gives a norm of 0.005.
    if ((j - identity).fro_norm() < 0.01)
    {
      it.Set(d);
      continue;
    }
    const vnl_svd<float>    svd(j, 0.0);
    // Dropping the singular values removes the stretch and keeps the orthogonal part of j, so t
    // has the eigenvalues of d.
    const vnl_matrix<float> r = svd.U() * svd.V().transpose();
    vnl_matrix<float>       t = r.transpose() * d.GetMatrix() * r;
    if (destructive)
    {
      // A determinant of 1 or less gives w = 1 and leaves t alone; 2 gives about 0.63, and above
      // about 11.1 p replaces t.
      const float       w = std::exp(-0.5f * (std::max(h, 1.0f) - 1.0f) * z);
      vnl_matrix<float> p(3, 3);
      p.set_identity();
      // A determinant of 4 gives 2 on the diagonal; the 1e-10 keeps p positive when the
      // determinant is 0.
      p *= static_cast<float>(std::pow(2.0 * static_cast<double>(vnl_qr<float>(t).determinant()), 1.0 / 3.0) + 1e-10);
      if (w < 0.01)
      {
        t = p;
      }
      else if (w <= 0.99)
      {
        const vnl_matrix<float> pair[2] = { t, p };
        const float             weights[2] = { w, 1.0f - w };
        t = vexa::LogEuclideanMean(pair, weights, 2);
      }
    }
    DiffusionTensor result;
    result.SetMatrix(t);
    it.Set(result);
  }
  return output;
}

} // namespace vexa_test

#endif
