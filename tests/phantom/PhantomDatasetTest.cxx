// Checks of the tiny phantom dataset against what a brain MR dataset must be:
// complete, on one grid, with proper partial volumes, anatomy in the right
// places, diffusion and intensities in the orderings of real tissue.

#include "TinyPhantom.h"

#include "common/GridCheck.h"
#include "common/ImageIO.h"
#include "params/ParametersXML.h"
#include "phantom/BrainAnatomyModel.h"

#include <gtest/gtest.h>
#include <vnl/algo/vnl_symmetric_eigensystem.h>
#include <vnl/vnl_matrix.h>
#include <vtkCell.h>
#include <vtkCellType.h>
#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>
#include <vtkUnstructuredGridReader.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <vector>

namespace
{

using vexa::FloatImageType;
using vexa::LabelImageType;

// The order is a contract: map t belongs to label t + 1 for the first four, so p_white is label 1
// and p_dura label 4. The fifth map counts in the sums but has no label of its own.
const char * const kMaps[5] = { "p_white.mha", "p_gray.mha", "p_csf.mha", "p_dura.mha", "p_vessel.mha" };

// Builds 21 names relative to the textures directory: six classes for each of three prefixes, then
// three singles. Only class 6 has a gad_ texture; the tests use the t1_ textures for the other
// classes.
std::vector<std::string>
TextureNames()
{
  std::vector<std::string> names;
  for (const char * prefix : { "t1_", "t2_", "flair_" })
  {
    for (int k = 1; k <= 6; ++k)
    {
      names.push_back(std::string(prefix) + std::to_string(k) + ".mha");
    }
  }
  names.push_back("gad_6.mha");
  names.push_back("t1_bg.mha");
  names.push_back("t2_bg.mha");
  return names;
}

// The dataset read once for all tests.
struct Dataset
{
  std::string                            directory;
  LabelImageType::Pointer                labels;
  std::array<LabelImageType::Pointer, 5> maps;
  FloatImageType::Pointer                stacked;
  std::size_t                            voxels = 0;

  // The function-local static is filled by the lambda on the first call and then shared by the
  // tests as a const reference, so the large images are read once per process. If a read throws,
  // the static stays uninitialised and the next call tries again.
  static const Dataset &
  Get()
  {
    static const Dataset d = []
    {
      Dataset data;
      data.directory = vexa::TinyPhantomDirectory();
      data.labels = vexa::ReadLabelImage(data.directory + "/labels.mha");
      for (int t = 0; t < 5; ++t)
      {
        data.maps[t] = vexa::ReadLabelImage(data.directory + "/" + kMaps[t]);
      }
      data.stacked = vexa::ReadFloatImage(data.directory + "/dti.mha");
      // Counted on the label grid, not on the stacked tensor image, because Tensor uses it as the
      // distance between two component blocks.
      data.voxels = data.labels->GetLargestPossibleRegion().GetNumberOfPixels();
      return data;
    }();
    return d;
  }

  // Returns a wider type than the stored bytes so that callers can add or double values without
  // wrapping at 255.
  unsigned int
  Map(int t, std::size_t n) const
  {
    return maps[t]->GetBufferPointer()[n];
  }
  // Total tissue fraction of a voxel on the byte scale: 255 means completely filled by the five
  // tissues, 0 means outside all of them.
  unsigned int
  Sum(std::size_t n) const
  {
    unsigned int s = 0;
    for (int t = 0; t < 5; ++t)
    {
      s += this->Map(t, n);
    }
    return s;
  }
  unsigned char
  Label(std::size_t n) const
  {
    return labels->GetBufferPointer()[n];
  }
  // Rebuilds the symmetric tensor from six separate blocks, stored in the order xx, xy, xz, yy,
  // yz, zz. With 46 x 55 x 46 = 116380 voxels, the yy value of voxel 10 sits at 3 * 116380 + 10 =
  // 349150.
  vnl_matrix<double>
  Tensor(std::size_t n) const
  {
    const float * d = stacked->GetBufferPointer();
    const double  e[6] = {
       d[n], d[voxels + n], d[2 * voxels + n], d[3 * voxels + n], d[4 * voxels + n], d[5 * voxels + n]
    };
    vnl_matrix<double> m(3, 3);
    m(0, 0) = e[0];
    m(0, 1) = m(1, 0) = e[1];
    m(0, 2) = m(2, 0) = e[2];
    m(1, 1) = e[3];
    m(1, 2) = m(2, 1) = e[4];
    m(2, 2) = e[5];
    return m;
  }
  // Buffer offset with x running fastest, then y, then z: Index(1, 2, 3) is (3 * 55 + 2) * 46 + 1
  // = 7683. There is no bounds check, so callers must keep the indices inside the grid.
  std::size_t
  Index(int i, int j, int k) const
  {
    const auto size = labels->GetLargestPossibleRegion().GetSize();
    return (static_cast<std::size_t>(k) * size[1] + j) * size[0] + i;
  }
};

// Fractional anisotropy and mean diffusivity from the eigenvalues.
void
Scalars(const vnl_matrix<double> & m, double & fa, double & md, vnl_vector<double> * principal = nullptr)
{
  // The eigenvalues come out in ascending order, so index 2 is the largest and its eigenvector is
  // the main diffusion direction. The sign of that vector is arbitrary.
  vnl_symmetric_eigensystem<double> eig(m);
  const double                      l1 = eig.get_eigenvalue(0);
  const double                      l2 = eig.get_eigenvalue(1);
  const double                      l3 = eig.get_eigenvalue(2);
  md = (l1 + l2 + l3) / 3.0;
  const double norm = std::sqrt(l1 * l1 + l2 * l2 + l3 * l3);
  // The zero tensors outside the head would give 0 / 0, hence the guard. Equal eigenvalues give 0;
  // eigenvalues 0, 0, 1 give sqrt(0.5) * sqrt(2) / 1 = 1.
  fa = norm > 0.0
         ? std::sqrt(0.5) * std::sqrt((l1 - l2) * (l1 - l2) + (l1 - l3) * (l1 - l3) + (l2 - l3) * (l2 - l3)) / norm
         : 0.0;
  if (principal != nullptr)
  {
    *principal = eig.get_eigenvector(2);
  }
}

TEST(PhantomDataset, HasEveryFileOnOneGrid)
{
  const Dataset & d = Dataset::Get();
  const auto      size = d.labels->GetLargestPossibleRegion().GetSize();
  EXPECT_EQ(size[0], 46u);
  EXPECT_EQ(size[1], 55u);
  EXPECT_EQ(size[2], 46u);
  for (unsigned int i = 0; i < 3; ++i)
  {
    EXPECT_DOUBLE_EQ(d.labels->GetSpacing()[i], 4.0);
    EXPECT_DOUBLE_EQ(d.labels->GetOrigin()[i], 0.0);
    for (unsigned int j = 0; j < 3; ++j)
    {
      EXPECT_DOUBLE_EQ(d.labels->GetDirection()(i, j), i == j ? 1.0 : 0.0);
    }
  }
  for (const char * map : kMaps)
  {
    SCOPED_TRACE(map);
    EXPECT_TRUE(vexa::SameGrid(d.labels, vexa::ReadLabelImage(d.directory + "/" + map)));
  }
  for (const std::string & texture : TextureNames())
  {
    SCOPED_TRACE(texture);
    EXPECT_TRUE(vexa::SameGrid(d.labels, vexa::ReadFloatImage(d.directory + "/textures/" + texture)));
  }
  EXPECT_TRUE(vexa::SameGrid(d.labels, vexa::ReadLabelImage(d.directory + "/seed.mha")));

  // The tensors: six blocks of the grid stacked along z, same geometry.
  const auto stackedSize = d.stacked->GetLargestPossibleRegion().GetSize();
  // SameGrid does not fit here because the z extent differs by design: 6 * 46 = 276 slices. The
  // pieces of the geometry are therefore compared one by one.
  EXPECT_EQ(stackedSize[0], size[0]);
  EXPECT_EQ(stackedSize[1], size[1]);
  EXPECT_EQ(stackedSize[2], 6 * size[2]);
  EXPECT_EQ(d.stacked->GetSpacing(), d.labels->GetSpacing());
  EXPECT_EQ(d.stacked->GetOrigin(), d.labels->GetOrigin());

  EXPECT_TRUE(std::filesystem::is_regular_file(d.directory + "/mesh.vtk"));
  EXPECT_TRUE(std::filesystem::is_regular_file(d.directory + "/params.xml"));
  // Nothing is left under a temporary name.
  for (const auto & entry : std::filesystem::recursive_directory_iterator(d.directory))
  {
    EXPECT_EQ(entry.path().filename().string().find("partial"), std::string::npos) << entry.path();
  }
}

TEST(PhantomDataset, ProbabilitiesArePartialVolumesAddingUpToAtMostOne)
{
  const Dataset & d = Dataset::Get();
  std::size_t     partial[5] = {};
  for (std::size_t n = 0; n < d.voxels; ++n)
  {
    // A fatal assertion stops at the first bad voxel; a non-fatal one could report the same defect
    // for over a hundred thousand voxels.
    ASSERT_LE(d.Sum(n), 255u) << n;
    for (int t = 0; t < 5; ++t)
    {
      // Counts voxels strictly between empty and full. A map that had degenerated into a binary
      // mask would contribute none and fail the threshold below.
      partial[t] += d.Map(t, n) > 0 && d.Map(t, n) < 255 ? 1 : 0;
    }
  }
  for (int t = 0; t < 5; ++t)
  {
    EXPECT_GT(partial[t], 50u) << kMaps[t];
  }

  // Nothing outside the head: the faces of the grid, except the bottom one
  // that the brainstem leaves through.
  const auto size = d.labels->GetLargestPossibleRegion().GetSize();
  for (unsigned int k = 0; k < size[2]; ++k)
  {
    for (unsigned int j = 0; j < size[1]; ++j)
    {
      for (unsigned int i = 0; i < size[0]; ++i)
      {
        if (i == 0 || j == 0 || i + 1 == size[0] || j + 1 == size[1] || k + 1 == size[2])
        {
          ASSERT_EQ(d.Sum(d.Index(i, j, k)), 0u) << i << " " << j << " " << k;
        }
      }
    }
  }

  // Through the centre of the head from left to right, the intracranial
  // fraction rises from 0 to 1 over about a voxel, through partial values.
  const int j = static_cast<int>(size[1] / 2);
  // The scan line is at j = 27 and k = 23 + 5 = 28, which is 20 mm above the middle slice.
  const int k = static_cast<int>(size[2] / 2) + 5;
  // -1 marks "not found yet", so each variable keeps the first index that meets its condition and
  // only the first edge of the head is measured.
  int       first = -1;
  int       full = -1;
  for (int i = 0; i < static_cast<int>(size[0]); ++i)
  {
    const unsigned int s = d.Sum(d.Index(i, j, k));
    if (first < 0 && s > 0)
    {
      first = i;
    }
    if (full < 0 && s == 255)
    {
      full = i;
    }
  }
  ASSERT_GE(first, 0);
  ASSERT_GE(full, first);
  // Sums of 0, 90, 255 at i = 5, 6, 7 give first = 6 and full = 7, which passes. A hard edge from
  // 0 to 255 would give first == full and fail the last expectation, since the first voxel would
  // already be full.
  EXPECT_LE(full - first, 2);
  EXPECT_LT(d.Sum(d.Index(first, j, k)), 255u);
}

TEST(PhantomDataset, LabelsAreTheMostProbableTissue)
{
  const Dataset & d = Dataset::Get();
  std::size_t     counts[5] = {};
  for (std::size_t n = 0; n < d.voxels; ++n)
  {
    const unsigned char label = d.Label(n);
    // Must be fatal and come before the count, because the label is used as an index into an array
    // of five.
    ASSERT_LE(label, 4) << n;
    ++counts[label];
    if (label == 0)
    {
      // Doubling keeps the half-way test in integers: a sum of 127 gives 254 and must be
      // background, 128 gives 256 and must carry a label.
      EXPECT_LT(2 * d.Sum(n), 255u) << n;
      continue;
    }
    EXPECT_GE(2 * d.Sum(n), 255u) << n;
    // Only the four maps that have a label compete; the vessel map is left out. The comparison
    // allows ties, so either of two equal tissues is accepted as the label.
    for (int t = 0; t < 4; ++t)
    {
      EXPECT_GE(d.Map(label - 1, n), d.Map(t, n)) << n;
    }
  }
  for (int label = 1; label <= 4; ++label)
  {
    EXPECT_GT(counts[label], 0u) << label;
  }
}

TEST(PhantomDataset, AnatomyHasAdultVolumesAndTwoHemispheres)
{
  const Dataset & d = Dataset::Get();
  // A voxel is 4 * 4 * 4 = 64 mm3, or 0.064 mL, and dividing by 255 turns the byte value into a
  // fraction. A map value of 255 thus adds 0.064 mL and 51 adds 0.0128 mL.
  const double    ml = 64.0 / 1000.0 / 255.0; // 4 mm voxels
  double          volume[5] = {};
  double          left = 0.0;
  double          right = 0.0;
  const auto      size = d.labels->GetLargestPossibleRegion().GetSize();
  for (unsigned int k = 0; k < size[2]; ++k)
  {
    for (unsigned int j = 0; j < size[1]; ++j)
    {
      for (unsigned int i = 0; i < size[0]; ++i)
      {
        const std::size_t n = d.Index(i, j, k);
        for (int t = 0; t < 5; ++t)
        {
          volume[t] += d.Map(t, n) * ml;
        }
        // White plus grey matter, split at the midline. Column 22 lies at 88 mm and goes to the
        // right side, column 23 at 92 mm goes to the left, so each side gets 23 of the 46 columns.
        const double tissue = (d.Map(0, n) + d.Map(1, n)) * ml;
        (i * 4.0 < 90.0 ? right : left) += tissue;
      }
    }
  }
  // Adult brains hold about 450-700 mL of white and 500-800 mL of grey
  // matter, with 100-350 mL of fluid inside the skull.
  EXPECT_GT(volume[0], 400.0);
  EXPECT_LT(volume[0], 750.0);
  EXPECT_GT(volume[1], 450.0);
  EXPECT_LT(volume[1], 850.0);
  EXPECT_GT(volume[2], 100.0);
  EXPECT_LT(volume[2], 400.0);
  EXPECT_GT(volume[4], 2.0);
  EXPECT_NEAR(left / right, 1.0, 0.08);

  // The hemispheres are apart: above the corpus callosum the two voxel
  // columns on either side of the midline (x = 90 mm) hold the fissure's
  // fluid and falx; 20 mm to either side there is only the fluid of the
  // sulci, which at this voxel size may be as much, but no dura.
  auto fluid = [&](std::initializer_list<int> columns, bool duraOnly = false)
  {
    // Averages over labelled voxels only, so background in the sampled box does not dilute the
    // result. The slices span z = 104 to 140 mm and the rows y = 20 to 196 mm.
    double sum = 0.0;
    int    count = 0;
    for (unsigned int k = 26; k < 36; ++k)
    {
      for (unsigned int j = 5; j < 50; ++j)
      {
        for (int i : columns)
        {
          const std::size_t n = d.Index(i, j, k);
          if (d.Label(n) != 0)
          {
            sum += ((duraOnly ? 0 : d.Map(2, n)) + d.Map(3, n)) / 255.0;
            ++count;
          }
        }
      }
    }
    // With no labelled voxel the mean is defined as 0, which makes the lower bounds on the midline
    // columns fail instead of dividing by zero.
    return count > 0 ? sum / count : 0.0;
  };
  EXPECT_GT(fluid({ 22, 23 }), 0.2);
  EXPECT_GT(fluid({ 22, 23 }, true), 0.05);
  // Columns 17 and 28 are at 68 and 112 mm, both 22 mm from the midline. A midline dura fraction
  // of 0.1 therefore needs less than 0.025 there.
  EXPECT_GT(fluid({ 22, 23 }, true), 4.0 * fluid({ 17, 28 }, true));
}

TEST(PhantomDataset, DiffusionIsAnisotropicInWhiteMatterAndFreeInFluid)
{
  const Dataset & d = Dataset::Get();
  int             checked[3] = {};
  double          largestMD = 0.0;
  double          largestTissueMD = 0.0;
  for (std::size_t n = 0; n < d.voxels; ++n)
  {
    double fa = 0.0;
    double md = 0.0;
    Scalars(d.Tensor(n), fa, md);
    // Outside the tissues the tensor must be exactly zero. Skipping these voxels also keeps them
    // out of the maxima.
    if (d.Sum(n) == 0)
    {
      ASSERT_EQ(md, 0.0) << n;
      continue;
    }
    largestMD = std::max(largestMD, md);
    // At least 250 of 255 means about 98 % of one tissue, so mixing hardly shifts the values. As
    // the maps add up to at most 255, a voxel can enter only one of the three branches.
    if (d.Map(0, n) >= 250)
    {
      ++checked[0];
      EXPECT_GE(fa, 0.05) << n;
      EXPECT_LE(fa, 0.85) << n;
      EXPECT_NEAR(md, 0.7e-3, 0.1e-3) << n;
      largestTissueMD = std::max(largestTissueMD, md);
    }
    if (d.Map(1, n) >= 250)
    {
      ++checked[1];
      EXPECT_LT(fa, 0.2) << n;
      EXPECT_NEAR(md, 0.8e-3, 0.1e-3) << n;
      largestTissueMD = std::max(largestTissueMD, md);
    }
    if (d.Map(2, n) >= 250)
    {
      ++checked[2];
      EXPECT_LT(fa, 0.02) << n;
      EXPECT_NEAR(md, 3e-3, 0.2e-3) << n;
    }
  }
  // Without a minimum number of checked voxels, the expectations in the loop would pass even if no
  // voxel were nearly pure.
  for (int t = 0; t < 3; ++t)
  {
    EXPECT_GT(checked[t], 20) << t;
  }
  // Unlike the checks in the loop, this maximum includes mixed voxels, so blending tissues must
  // not push diffusivity above that of fluid.
  EXPECT_NEAR(largestMD, 3e-3, 0.2e-3);
  EXPECT_LT(largestTissueMD, 1e-3);
}

TEST(PhantomDataset, WhiteMatterFollowsItsTractSystems)
{
  const Dataset &               d = Dataset::Get();
  const vexa::BrainAnatomyModel model(1);
  // Points in mm from the anterior commissure of the average brain, and the
  // axis that their fibres run along.
  struct Case
  {
    // Used only to name the failing case in the trace; the axis below is 0, 1 or 2 for x, y or z
    // and picks the eigenvector component to test.
    const char * tract;
    vexa::Vec3   canonical;
    int          axis;
  };
  const Case cases[] = { { "corpus callosum radiation", { -14, 0, 28 }, 0 },
                         { "corpus callosum radiation", { 14, 0, 28 }, 0 },
                         { "corona radiata", { -22, 5, 35 }, 2 },
                         { "corona radiata", { 22, 5, 35 }, 2 },
                         { "lateral association fibres", { -40, 0, 20 }, 1 },
                         { "lateral association fibres", { 40, 0, 20 }, 1 },
                         { "brainstem", { 0, 28, -40 }, 2 } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.tract);
    const vexa::Vec3 p = model.ToPhysical(c.canonical);
    // The whitest voxel next to the point.
    const int   i0 = static_cast<int>(std::lround(p.x / 4.0));
    const int   j0 = static_cast<int>(std::lround(p.y / 4.0));
    const int   k0 = static_cast<int>(std::lround(p.z / 4.0));
    // The search starts from the nearest voxel and replaces it only by a strictly whiter one, so
    // the centre wins a tie. The 27 neighbours are not bounds-checked: a new case must lie at
    // least one voxel inside the grid.
    std::size_t best = d.Index(i0, j0, k0);
    for (int dk = -1; dk <= 1; ++dk)
    {
      for (int dj = -1; dj <= 1; ++dj)
      {
        for (int di = -1; di <= 1; ++di)
        {
          const std::size_t n = d.Index(i0 + di, j0 + dj, k0 + dk);
          best = d.Map(0, n) > d.Map(0, best) ? n : best;
        }
      }
    }
    // The direction says something about fibres only where white matter dominates, here at least
    // 200 / 255 or 78 %. A failure ends the whole test, so later cases are not run.
    ASSERT_GE(d.Map(0, best), 200u);
    double             fa = 0.0;
    double             md = 0.0;
    vnl_vector<double> e(3);
    Scalars(d.Tensor(best), fa, md, &e);
    // The eigenvector has unit length and no defined sign, so the absolute component is the cosine
    // of the angle to the axis; 0.8 allows about 37 degrees.
    EXPECT_GT(std::abs(e[c.axis]), 0.8) << e;
  }
}

TEST(PhantomDataset, TexturesKeepTheIntensityOrderOfRealScans)
{
  const Dataset &               d = Dataset::Get();
  // Keyed by file name. Looking up a name that was not read would silently insert a mean of 0, so
  // the names used below must match TextureNames exactly.
  std::map<std::string, double> mean;
  for (const std::string & name : TextureNames())
  {
    const FloatImageType::Pointer texture = vexa::ReadFloatImage(d.directory + "/textures/" + name);
    const float *                 v = texture->GetBufferPointer();
    double                        sum = 0.0;
    double                        sum2 = 0.0;
    std::size_t                   count = 0;
    float                         lowest = v[0];
    for (std::size_t n = 0; n < d.voxels; ++n)
    {
      lowest = std::min(lowest, v[n]);
      // Every texture is averaged over the whole labelled brain rather than over the voxels of its
      // own class. All means therefore cover the same voxels and can be compared.
      if (d.Label(n) != 0)
      {
        sum += v[n];
        sum2 += double(v[n]) * v[n];
        ++count;
      }
    }
    SCOPED_TRACE(name);
    mean[name] = sum / static_cast<double>(count);
    // The background images are zero in voxels full of brain tissue, so the positivity and
    // relative spread checks cannot apply to them.
    if (name.find("_bg") != std::string::npos)
    {
      continue;
    }
    // Defined everywhere, with a variation of a few per cent.
    EXPECT_GT(lowest, 0.0f);
    // Standard deviation divided by the mean. Rounding can make the variance of a nearly constant
    // image slightly negative, and the clamp keeps the square root from returning NaN.
    const double spread =
      std::sqrt(std::max(sum2 / static_cast<double>(count) - mean[name] * mean[name], 0.0)) / mean[name];
    EXPECT_GT(spread, 0.005);
    // Tumour tissue is the more heterogeneous.
    EXPECT_LT(spread, name.find("_5") != std::string::npos || name.find("_6") != std::string::npos ? 0.12 : 0.1);
  }
  // T1: WM > GM > CSF, tumour darker than grey matter.
  EXPECT_GT(mean["t1_1.mha"], mean["t1_2.mha"]);
  EXPECT_GT(mean["t1_2.mha"], mean["t1_3.mha"]);
  EXPECT_LT(mean["t1_5.mha"], mean["t1_2.mha"]);
  // T2: CSF > GM > WM once the simulator's class weights (0.6 for white
  // matter) apply, tumour brighter than both tissues.
  EXPECT_GT(mean["t2_3.mha"], mean["t2_2.mha"]);
  EXPECT_GT(mean["t2_2.mha"], 0.6 * mean["t2_1.mha"]);
  EXPECT_GT(mean["t2_5.mha"], mean["t2_2.mha"]);
  // FLAIR: dark fluid, GM >= WM, tumour bright.
  EXPECT_LT(mean["flair_3.mha"], mean["flair_1.mha"]);
  EXPECT_GE(mean["flair_2.mha"], mean["flair_1.mha"]);
  EXPECT_GT(mean["flair_5.mha"], mean["flair_2.mha"]);
  // The tumour classes as a glioblastoma looks, in image intensity (texture
  // times the class weight) relative to grey matter (weight 1): the tumour
  // (weights 1.1, 1.0, 1.1) slightly darker in T1 and clearly brighter in T2
  // and FLAIR; the core (weight 1) dark in T1, bright in T2, brighter than
  // grey matter in FLAIR.
  const struct
  {
    const char * texture;
    const char * grey;
    double       weight, low, high;
  } ratios[] = {
    { "t1_5.mha", "t1_2.mha", 1.1, 0.8, 0.97 },      { "t2_5.mha", "t2_2.mha", 1.0, 1.3, 1.6 },
    { "flair_5.mha", "flair_2.mha", 1.1, 1.3, 1.7 }, { "t1_6.mha", "t1_2.mha", 1.0, 0.55, 0.7 },
    { "t2_6.mha", "t2_2.mha", 1.0, 1.5, 1.9 },       { "flair_6.mha", "flair_2.mha", 1.0, 1.1, 1.4 },
  };
  for (const auto & r : ratios)
  {
    SCOPED_TRACE(r.texture);
    // The class weight is part of the window: for t1_5 with weight 1.1, the range 0.8 to 0.97
    // allows a raw ratio of the means from about 0.73 to 0.88.
    const double ratio = r.weight * mean[r.texture] / mean[r.grey];
    EXPECT_GT(ratio, r.low);
    EXPECT_LT(ratio, r.high);
  }
  // Enhancing tissue is the brightest class of T1Gad, with the synthesis
  // weights of the classes (1.2, 1.0, 0.8, 0.75, 1.0 and 2.2).
  const double weights[5] = { 1.2, 1.0, 0.8, 0.75, 1.0 };
  for (int k = 1; k <= 5; ++k)
  {
    // Classes count from 1 and the weights from 0, hence k - 1. The weights are written out here,
    // so they have to follow any change of those used in the synthesis.
    EXPECT_GT(2.2 * mean["gad_6.mha"], weights[k - 1] * mean["t1_" + std::to_string(k) + ".mha"]) << k;
  }
}

// Each tumour texture has a grain of its own: two modalities of a class share
// their coarse heterogeneity but never their voxel-scale noise, so no two are
// exact transforms of one another.
TEST(PhantomDataset, TumourTexturesHaveIndependentGrainPerModality)
{
  const Dataset & d = Dataset::Get();
  for (const char * k : { "5", "6" })
  {
    std::vector<FloatImageType::Pointer> t;
    for (const char * prefix : { "t1_", "t2_", "flair_" })
    {
      t.push_back(vexa::ReadFloatImage(d.directory + "/textures/" + prefix + k + ".mha"));
    }
    // Visits the pairs 0-1, 0-2 and 1-2, where the numbers index the prefixes in the order in
    // which they were loaded.
    for (int a = 0; a < 3; ++a)
    {
      for (int b = a + 1; b < 3; ++b)
      {
        SCOPED_TRACE(std::string("class ") + k + ", modalities " + std::to_string(a) + " " + std::to_string(b));
        double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        for (std::size_t n = 0; n < d.voxels; ++n)
        {
          const double x = t[a]->GetBufferPointer()[n], y = t[b]->GetBufferPointer()[n];
          sa += x;
          sb += y;
          saa += x * x;
          sbb += y * y;
          sab += x * y;
        }
        const double c = double(d.voxels);
        // Pearson correlation, computed as covariance over the root of the product of the
        // variances. A copy that is only scaled, shifted or inverted gives 1 or -1, which is why
        // the absolute value is tested.
        const double r =
          (sab / c - sa / c * sb / c) / std::sqrt((saa / c - sa / c * sa / c) * (sbb / c - sb / c * sb / c));
        EXPECT_LT(std::abs(r), 0.98);
      }
    }
  }
}

TEST(PhantomDataset, BackgroundHoldsTheHeadAroundTheBrainOnly)
{
  const Dataset & d = Dataset::Get();
  for (const char * name : { "t1_bg.mha", "t2_bg.mha" })
  {
    SCOPED_TRACE(name);
    const FloatImageType::Pointer bg = vexa::ReadFloatImage(d.directory + "/textures/" + name);
    const float *                 v = bg->GetBufferPointer();
    std::size_t                   head = 0;
    for (std::size_t n = 0; n < d.voxels; ++n)
    {
      // Full voxels must be exactly zero and empty ones may belong to the head. Voxels with a
      // partial sum are deliberately not constrained, since both may contribute there.
      if (d.Sum(n) == 255)
      {
        ASSERT_EQ(v[n], 0.0f) << n;
      }
      head += d.Sum(n) == 0 && v[n] > 0.0f ? 1 : 0;
    }
    EXPECT_GT(head, 1000u);
    // The first and last voxels are opposite corners of the grid and must hold air.
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[d.voxels - 1], 0.0f);
  }
}

TEST(PhantomDataset, MeshCoversTheBrainInPhysicalCoordinates)
{
  const Dataset & d = Dataset::Get();
  auto            reader = vtkSmartPointer<vtkUnstructuredGridReader>::New();
  reader->SetFileName((d.directory + "/mesh.vtk").c_str());
  reader->Update();
  vtkUnstructuredGrid * mesh = reader->GetOutput();
  ASSERT_GT(mesh->GetNumberOfCells(), 0);
  EXPECT_GT(mesh->GetNumberOfPoints(), 1000);
  EXPECT_LT(mesh->GetNumberOfPoints(), 6000);

  const auto size = d.labels->GetLargestPossibleRegion().GetSize();
  for (vtkIdType i = 0; i < mesh->GetNumberOfPoints(); ++i)
  {
    const double * p = mesh->GetPoint(i);
    for (int a = 0; a < 3; ++a)
    {
      // The limits are the first and last voxel centres: 180, 216 and 180 mm. They are fatal
      // because the centroids are later turned into voxel indices without a bounds check, and a
      // centroid cannot leave the box that holds its corners.
      ASSERT_GE(p[a], 0.0);
      ASSERT_LE(p[a], static_cast<double>(size[a] - 1) * 4.0);
    }
  }
  // Every element lies in the brain; together they fill it.
  double      volume = 0.0;
  std::size_t inside = 0;
  for (vtkIdType c = 0; c < mesh->GetNumberOfCells(); ++c)
  {
    // Must precede the reading of the corners, which takes exactly four point ids per cell.
    ASSERT_EQ(mesh->GetCellType(c), VTK_TETRA);
    vtkIdType         n = 0;
    const vtkIdType * ids = nullptr;
    mesh->GetCellPoints(c, n, ids);
    double x[4][3];
    double centroid[3] = { 0, 0, 0 };
    for (int v = 0; v < 4; ++v)
    {
      mesh->GetPoint(ids[v], x[v]);
      for (int a = 0; a < 3; ++a)
      {
        centroid[a] += x[v][a] / 4.0;
      }
    }
    double e[3][3];
    for (int r = 0; r < 3; ++r)
    {
      for (int a = 0; a < 3; ++a)
      {
        e[r][a] = x[r + 1][a] - x[0][a];
      }
    }
    // A sixth of the scalar triple product of the three edges from corner 0; the absolute value
    // removes the dependence on corner order. Three perpendicular 4 mm edges give 64 / 6, about
    // 10.7 mm3.
    volume +=
      std::abs(e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) - e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
               e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0])) /
      6.0;
    const std::size_t voxel = d.Index(static_cast<int>(std::lround(centroid[0] / 4.0)),
                                      static_cast<int>(std::lround(centroid[1] / 4.0)),
                                      static_cast<int>(std::lround(centroid[2] / 4.0)));
    inside += d.Label(voxel) != 0 ? 1 : 0;
  }
  // The 2 % allowance is for elements at the surface whose centroid rounds to a background voxel.
  EXPECT_GT(inside, 0.98 * static_cast<double>(mesh->GetNumberOfCells()));
  std::size_t brain = 0;
  for (std::size_t n = 0; n < d.voxels; ++n)
  {
    brain += d.Label(n) != 0 ? 1 : 0;
  }
  // Compares mm3 with mm3, at 64 per voxel: 20000 labelled voxels are 1280000 mm3, so the mesh may
  // fill 1152000 to 1408000.
  EXPECT_NEAR(volume / (64.0 * static_cast<double>(brain)), 1.0, 0.1);
}

TEST(PhantomDataset, DefaultSeedLiesInLeftFrontalWhiteMatter)
{
  const Dataset &               d = Dataset::Get();
  const LabelImageType::Pointer seed = vexa::ReadLabelImage(d.directory + "/seed.mha");
  std::size_t                   count = 0;
  std::size_t                   white = 0;
  double                        centre[3] = { 0, 0, 0 };
  const auto                    size = d.labels->GetLargestPossibleRegion().GetSize();
  for (unsigned int k = 0; k < size[2]; ++k)
  {
    for (unsigned int j = 0; j < size[1]; ++j)
    {
      for (unsigned int i = 0; i < size[0]; ++i)
      {
        const std::size_t n = d.Index(i, j, k);
        if (seed->GetBufferPointer()[n] != 0)
        {
          ++count;
          white += d.Label(n) == 1 ? 1 : 0;
          // Sums positions in mm, which needs only the spacing because the origin is 0; the
          // division by the count follows in the expectations. An empty seed gives NaN there, and
          // comparisons with NaN fail.
          centre[0] += 4.0 * i;
          centre[1] += 4.0 * j;
          centre[2] += 4.0 * k;
        }
      }
    }
  }
  // A sphere of 10 mm radius holds about 65 voxels of 4 mm.
  EXPECT_GT(count, 45u);
  EXPECT_LT(count, 90u);
  EXPECT_GT(white, 0.6 * static_cast<double>(count));
  // Left (x beyond the midline at 90 mm) and frontal (y before the
  // commissure at 90 mm).
  EXPECT_GT(centre[0] / static_cast<double>(count), 100.0);
  EXPECT_LT(centre[1] / static_cast<double>(count), 70.0);
}

TEST(PhantomDataset, ParameterFileNamesThisDatasetAndItsSeed)
{
  const Dataset &                                d = Dataset::Get();
  const vexa::ZuvazAzoulationParameters::Pointer p = vexa::ReadParametersXML((d.directory + "/params.xml").c_str());
  // Fatal, because the pointer is dereferenced from here on.
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->CheckValues());
  EXPECT_EQ(p->GetDatasetName(), "phantom-tiny");
  EXPECT_EQ(p->GetInputDirectory(), d.directory);
  // The output directory is a sibling of the dataset: /tmp/a/data gives /tmp/a/run. Paths are
  // compared as strings, so a different spelling of the same directory would fail.
  EXPECT_EQ(p->GetOutputDirectory(), std::filesystem::path(d.directory).parent_path().string() + "/run");
  EXPECT_EQ(p->GetDeformationSeedFileName(), d.directory + "/seed.mha");
  EXPECT_EQ(p->GetInfiltrationIterations(), 8);
  EXPECT_EQ(p->GetInfiltrationReactionCoefficient(), 1.0);
  EXPECT_EQ(p->GetDeformationSolver(), "cg");
  EXPECT_EQ(p->GetInfiltrationSolver(), "cg");
}

} // namespace
