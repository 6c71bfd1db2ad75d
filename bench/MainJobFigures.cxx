// The figures of a finished run that say whether the tumour looks plausible:
// how far the tissue moved, how far the falx moved towards the other side,
// how far the infiltration reaches beyond the enhancing rim, and how much
// farther along the white-matter tracts than across them.
//
//   bench_MainJobFigures DATASET_DIR RUN_DIR DATASET_NAME
#include "common/ImageIO.h"
#include "dti/DTImageReader.h"

#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>
#include <vnl/algo/vnl_symmetric_eigensystem.h>
#include <vnl/vnl_matrix_fixed.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace
{

using namespace vexa;

// Reads the healthy labels, seed and tensors of a dataset and the displacement, infiltration and
// truth images of one run, then prints summary figures to standard output. A first pass over the
// labels gives the seed centre and the largest displacements, and that centre then fixes the side
// and window for the falx. The truth labels give a tumour mask, whose distance map and centre
// drive the tract direction and the infiltration figures. Images are sampled with one shared voxel
// index, so they must all cover the region of the labels. The tract direction has to be found
// before the threshold loop, which projects onto it.
constexpr unsigned char FalxLabel = 4;
constexpr unsigned char WhiteMatterLabel = 1;
constexpr unsigned char TumorTruth = 5;
constexpr unsigned char EnhancingTruth = 8;

// Widens each component to double before squaring, so the sum isn't rounded to float precision.
double
Length(const itk::Vector<float, 3> & v)
{
  return std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
}

// Takes the vector by value because nth_element reorders it, which leaves the caller's list as it
// was.
double
Percentile(std::vector<double> values, double q)
{
  if (values.empty())
  {
    return 0.0;
  }
  // The rank is rounded down with no interpolation: 10 values at q = 0.95 give 8.55, so index 8,
  // the second largest. Four values at q = 0.5 give index 1, the lower of the two middle ones.
  const std::size_t k =
    std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size() - 1)));
  std::nth_element(values.begin(), values.begin() + k, values.end());
  return values[k];
}

} // namespace

int
main(int argc, char * argv[])
{
  if (argc != 4)
  {
    std::cerr << "usage: bench_MainJobFigures DATASET_DIR RUN_DIR DATASET_NAME\n";
    return 2;
  }
  // With RUN_DIR "out" and DATASET_NAME "case1", the run's images are looked up as
  // out/case1_def1_inverse.mha and so on.
  const std::string dataset = argv[1], prefix = std::string(argv[2]) + "/" + argv[3];
  try
  {
    const LabelImageType::Pointer        labels = ReadLabelImage(dataset + "/labels.mha");
    const LabelImageType::Pointer        seed = ReadLabelImage(dataset + "/seed.mha");
    const DisplacementFieldType::Pointer mass = ReadDisplacementField(prefix + "_def1_inverse.mha");
    const DisplacementFieldType::Pointer body = ReadDisplacementField(prefix + "_def2_inverse.mha");
    const UShortImageType::Pointer       infiltration = ReadUShortImage(prefix + "_infil.mha");
    const LabelImageType::Pointer        truth = ReadLabelImage(prefix + "_discrete_enh_truth.mha");
    DTImageReader::Pointer               tensorReader = DTImageReader::New();
    tensorReader->ReadFile((dataset + "/dti.mha").c_str());
    // A raw pointer holds no reference of its own, so tensorReader has to stay in scope as long as
    // the tensors are read.
    const TensorImageType * tensors = tensorReader->GetOutput();
    const auto              region = labels->GetLargestPossibleRegion();

    // Tissue displacement, in the healthy anatomy, outside the seed.
    double                                                 massMax = 0.0, totalMax = 0.0;
    double                                                 seedCentre[3] = { 0, 0, 0 };
    std::size_t                                            seedCount = 0;
    itk::ImageRegionConstIteratorWithIndex<LabelImageType> it(labels, region);
    for (; !it.IsAtEnd(); ++it)
    {
      const auto & index = it.GetIndex();
      // Seed voxels feed the centre only; the continue keeps them out of both displacement maxima.
      if (seed->GetPixel(index) != 0)
      {
        itk::Point<double, 3> p;
        labels->TransformIndexToPhysicalPoint(index, p);
        for (unsigned int k = 0; k < 3; ++k)
        {
          seedCentre[k] += p[k];
        }
        ++seedCount;
        continue;
      }
      if (it.Get() == 0)
      {
        continue;
      }
      massMax = std::max(massMax, Length(mass->GetPixel(index)));
      // The vectors are added before the length is taken, so opposing displacements cancel: 3 mm
      // and -1 mm along x count as 2 mm. The total can therefore be smaller than the mass-effect
      // maximum.
      totalMax = std::max(totalMax, Length(mass->GetPixel(index) + body->GetPixel(index)));
    }
    for (double & c : seedCentre)
    {
      // The divisor is at least 1, so an empty seed leaves the centre at the origin instead of
      // dividing zero by zero.
      c /= static_cast<double>(std::max<std::size_t>(seedCount, 1));
    }

    // The falx within 20 mm of the seed centre in the other two axes: its
    // sideways (x) displacement, positive when away from the tumour's side.
    double              falxX = 0.0;
    std::size_t         falxCount = 0;
    std::vector<double> falxShift;
    for (it.GoToBegin(); !it.IsAtEnd(); ++it)
    {
      if (it.Get() != FalxLabel)
      {
        continue;
      }
      itk::Point<double, 3> p;
      labels->TransformIndexToPhysicalPoint(it.GetIndex(), p);
      falxX += p[0];
      ++falxCount;
    }
    falxX /= static_cast<double>(std::max<std::size_t>(falxCount, 1));
    // The side comes from the mean x of the whole falx, not just the window below. With the falx
    // at 90 and the seed at 120 the sign is -1, so a displacement of -2 mm in x is recorded as +2
    // mm.
    const double awayFromTumour = falxX > seedCentre[0] ? 1.0 : -1.0;
    for (it.GoToBegin(); !it.IsAtEnd(); ++it)
    {
      if (it.Get() != FalxLabel)
      {
        continue;
      }
      itk::Point<double, 3> p;
      labels->TransformIndexToPhysicalPoint(it.GetIndex(), p);
      if (std::fabs(p[1] - seedCentre[1]) > 20.0 || std::fabs(p[2] - seedCentre[2]) > 20.0)
      {
        continue;
      }
      const auto d = mass->GetPixel(it.GetIndex()) + body->GetPixel(it.GetIndex());
      falxShift.push_back(awayFromTumour * d[0]);
    }

    // The visible tumour (tumour and enhancing truth) and the distance from
    // it, in mm, in the deformed anatomy.
    LabelImageType::Pointer visible = LabelImageType::New();
    visible->CopyInformation(truth);
    visible->SetRegions(region);
    // Allocate leaves the voxels uninitialised; the loop below writes each of them before the
    // distance filter reads the mask.
    visible->Allocate();
    double                                                 tumourCentre[3] = { 0, 0, 0 };
    std::size_t                                            tumourCount = 0, enhancingCount = 0;
    itk::ImageRegionConstIteratorWithIndex<LabelImageType> t(truth, region);
    for (; !t.IsAtEnd(); ++t)
    {
      const bool inside = t.Get() == TumorTruth || t.Get() == EnhancingTruth;
      visible->SetPixel(t.GetIndex(), inside ? 1 : 0);
      enhancingCount += t.Get() == EnhancingTruth ? 1 : 0;
      if (inside)
      {
        itk::Point<double, 3> p;
        truth->TransformIndexToPhysicalPoint(t.GetIndex(), p);
        for (unsigned int k = 0; k < 3; ++k)
        {
          tumourCentre[k] += p[k];
        }
        ++tumourCount;
      }
    }
    for (double & c : tumourCentre)
    {
      c /= static_cast<double>(std::max<std::size_t>(tumourCount, 1));
    }
    using DistanceType = itk::SignedMaurerDistanceMapImageFilter<LabelImageType, FloatImageType>;
    DistanceType::Pointer distance = DistanceType::New();
    distance->SetInput(visible);
    // Distances are positive outside the mask, so the later tests for d <= 0 drop the tumour
    // itself. The two settings after this one give plain millimetres, not squared or voxel
    // distances.
    distance->SetInsideIsPositive(false);
    distance->SetSquaredDistance(false);
    distance->SetUseImageSpacing(true);
    distance->Update();
    const FloatImageType * beyond = distance->GetOutput();

    // The mean white-matter tensor around the tumour gives the local tract
    // direction.
    vnl_matrix_fixed<double, 3, 3> mean(0.0);
    for (it.GoToBegin(); !it.IsAtEnd(); ++it)
    {
      const float d = beyond->GetPixel(it.GetIndex());
      // Keeps white matter in a shell up to 30 mm outside the visible tumour.
      if (it.Get() != WhiteMatterLabel || d <= 0.0f || d > 30.0f)
      {
        continue;
      }
      const auto D = tensors->GetPixel(it.GetIndex()).GetFixedMatrix();
      for (unsigned int r = 0; r < 3; ++r)
      {
        for (unsigned int c = 0; c < 3; ++c)
        {
          mean(r, c) += D(r, c);
        }
      }
    }
    const vnl_symmetric_eigensystem<double> eigen(mean.as_matrix());
    // Eigenvalues are sorted in ascending order, so index 2 is the largest and its unit
    // eigenvector is the main direction. Its sign is arbitrary, which is why the projections below
    // use absolute values.
    const vnl_vector<double>                tract = eigen.get_eigenvector(2);

    // The equivalent radius is that of a sphere with the same volume: 33510 voxels of 1 cubic mm
    // give about 20 mm.
    std::printf("tumour: %zu voxels (%.1f mm equivalent radius), %zu enhancing voxels\n",
                tumourCount,
                std::cbrt(3.0 * static_cast<double>(tumourCount) * labels->GetSpacing()[0] * labels->GetSpacing()[1] *
                          labels->GetSpacing()[2] / (4.0 * M_PI)),
                enhancingCount);
    std::printf(
      "max tissue displacement: %.2f mm from the mass effect, %.2f mm with the body forces\n", massMax, totalMax);
    std::printf("falx near the tumour: shift towards the other side %.2f mm (max), %.2f mm (median) over %zu voxels\n",
                falxShift.empty() ? 0.0 : *std::max_element(falxShift.begin(), falxShift.end()),
                Percentile(falxShift, 0.5),
                falxShift.size());
    // Anisotropy here is the largest eigenvalue over the middle one; the tiny floor avoids a
    // division by zero when no voxel contributed.
    std::printf("mean tract direction near the tumour: (%.2f, %.2f, %.2f), anisotropy %.2f\n",
                tract[0],
                tract[1],
                tract[2],
                eigen.get_eigenvalue(2) / std::max(1e-30, eigen.get_eigenvalue(1)));
    // The lists and maxima start afresh for each threshold.
    for (double threshold : { 0.05, 0.1, 0.3 })
    {
      std::vector<double> reach, alongTracts, acrossTracts;
      double              along = 0.0, across = 0.0;
      for (it.GoToBegin(); !it.IsAtEnd(); ++it)
      {
        const auto & index = it.GetIndex();
        const float  d = beyond->GetPixel(index);
        // Thresholds are fractions of 4096: 0.05 becomes 204.8, so a stored value of 205 passes
        // and 204 does not.
        if (d <= 0.0f || infiltration->GetPixel(index) < threshold * 4096.0)
        {
          continue;
        }
        reach.push_back(d);
        itk::Point<double, 3> p;
        labels->TransformIndexToPhysicalPoint(index, p);
        double r[3], a = 0.0;
        for (unsigned int k = 0; k < 3; ++k)
        {
          r[k] = p[k] - tumourCentre[k];
          a += r[k] * tract[k];
        }
        double c2 = 0.0;
        for (unsigned int k = 0; k < 3; ++k)
        {
          // Sums the squares of what remains of r after removing its part along the tract. For
          // tract (1, 0, 0) and r = (3, 4, 0), a is 3 and c2 is 16, so the voxel lies 3 mm along
          // and 4 mm across.
          c2 += (r[k] - a * tract[k]) * (r[k] - a * tract[k]);
        }
        // The two maxima are independent and may come from different voxels. They are measured
        // from the tumour centre, whereas reach is measured from the rim.
        along = std::max(along, std::fabs(a));
        across = std::max(across, std::sqrt(c2));
        // Locally: is the way out from the tumour along this voxel's tract?
        if (labels->GetPixel(index) != WhiteMatterLabel)
        {
          continue;
        }
        const auto         D = tensors->GetPixel(index).GetFixedMatrix();
        vnl_matrix<double> Dd(3, 3);
        for (unsigned int i = 0; i < 3; ++i)
        {
          for (unsigned int j = 0; j < 3; ++j)
          {
            Dd(i, j) = D(i, j);
          }
        }
        const vnl_symmetric_eigensystem<double> local(Dd);
        const double                            l1 = local.get_eigenvalue(2), l2 = local.get_eigenvalue(1);
        // Without a clearly dominant eigenvalue the local direction means little, so 1.4 against
        // 1.0 is skipped. The negated test also rejects NaN.
        if (!(l1 > 1.5 * l2))
        {
          continue;
        }
        const double length = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        // The absolute cosine ignores the eigenvector's sign, and the floor on the length covers a
        // voxel exactly at the centre.
        const double cosine = std::fabs(r[0] * local.get_eigenvector(2)[0] + r[1] * local.get_eigenvector(2)[1] +
                                        r[2] * local.get_eigenvector(2)[2]) /
                              std::max(length, 1e-9);
        // Above 0.8 the way out is within about 37 degrees of the tract, below 0.4 more than about
        // 66 degrees from it. Directions in between go into neither list.
        if (cosine > 0.8)
        {
          alongTracts.push_back(d);
        }
        else if (cosine < 0.4)
        {
          acrossTracts.push_back(d);
        }
      }
      std::printf("infiltration >= %.2f beyond the rim: reach %.1f mm (max), %.1f mm (95th percentile); extent from "
                  "the centre along the tracts %.1f mm, across %.1f mm\n",
                  threshold,
                  reach.empty() ? 0.0 : *std::max_element(reach.begin(), reach.end()),
                  Percentile(reach, 0.95),
                  along,
                  across);
      // An empty list prints 0.0 mm, so the voxel count beside it tells no data from a short
      // reach.
      std::printf("    in anisotropic white matter: reach where the way out runs along the tract %.1f mm (95th "
                  "percentile, %zu voxels), across it %.1f mm (%zu voxels)\n",
                  Percentile(alongTracts, 0.95),
                  alongTracts.size(),
                  Percentile(acrossTracts, 0.95),
                  acrossTracts.size());
    }
  }
  catch (const std::exception & e)
  {
    // The reads come before the first printf, so a failed read leaves standard output empty and
    // exits with 1; wrong usage exits with 2.
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
