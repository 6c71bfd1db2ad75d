// The realism figures of the phantom on the small preset (2 mm voxels),
// against what a real adult scan shows at that resolution, and the parts of
// the anatomy that only the model can tell apart (nuclei, ventricles, named
// sulci).
#include "TinyPhantom.h"

#include "phantom/BrainAnatomyModel.h"
#include "phantom/PhantomFigures.h"
#include "phantom/PhantomGenerator.h"
#include "phantom/PhantomPreview.h"

#include <gtest/gtest.h>
#include <itkImageFileReader.h>

#include <cmath>
#include <filesystem>
#include <sstream>

namespace
{

using vexa::BrainAnatomyModel;
using vexa::PhantomDataset;
using vexa::PhantomFigures;
using vexa::Vec3;

const std::string &
SmallPhantomDirectory()
{
  static const std::string directory = []
  {
    const std::string      root = vexa::MakeScratchDirectory("small-phantom");
    vexa::PhantomGenerator generator;
    generator.SetPreset(vexa::FindPhantomPreset("small"));
    generator.SetRunOutputDirectory(root + "/run");
    generator.Generate(root + "/dataset");
    return root + "/dataset";
  }();
  return directory;
}

const PhantomDataset &
Small()
{
  static const PhantomDataset data = vexa::ReadPhantomDataset(SmallPhantomDirectory());
  return data;
}

const PhantomFigures &
Figures()
{
  static const PhantomFigures figures = vexa::MeasurePhantom(Small());
  return figures;
}

TEST(PhantomRealism, ContrastAndHistogramsAreThoseOfAnAdultScan)
{
  const PhantomFigures & f = Figures();
  struct Case
  {
    const char * name;
    double       value;
    double       low;
    double       high;
  };
  const Case cases[] = {
    { "T1 white/grey", f.t1WhiteGray, 1.2, 1.4 },
    { "T2 white/grey", f.t2WhiteGray, 0.65, 0.8 },
    { "T2 fluid/grey", f.t2CsfGray, 1.5, 10.0 },
    { "FLAIR fluid/grey", f.flairCsfGray, 0.0, 0.4 },
    // The pure white and grey peaks of T1 overlap, but stay two peaks.
    { "T1 histogram overlap", f.t1Overlap, 0.12, 0.5 },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_GE(c.value, c.low);
    EXPECT_LE(c.value, c.high);
  }
}

// The fine grain of each modality is its own: the high-pass residuals
// (voxel minus the mean of its six neighbours) of two modalities'
// white-matter textures hardly correlate.
TEST(PhantomRealism, ModalitiesHaveIndependentGrain)
{
  const PhantomDataset & d = Small();
  const char * const     names[3] = { "t1_1.mha", "t2_1.mha", "flair_1.mha" };
  std::vector<float>     residual[3];
  const unsigned         nx = d.size[0], ny = d.size[1], nz = d.size[2];
  const std::size_t      sx = 1, sy = nx, sz = static_cast<std::size_t>(nx) * ny;
  const unsigned char *  white = d.probabilities[0]->GetBufferPointer();
  for (int m = 0; m < 3; ++m)
  {
    auto reader = itk::ImageFileReader<vexa::FloatImageType>::New();
    reader->SetFileName(SmallPhantomDirectory() + "/textures/" + names[m]);
    reader->Update();
    const float * v = reader->GetOutput()->GetBufferPointer();
    for (unsigned k = 1; k + 1 < nz; ++k)
    {
      for (unsigned j = 1; j + 1 < ny; ++j)
      {
        for (unsigned i = 1; i + 1 < nx; ++i)
        {
          const std::size_t n = k * sz + j * sy + i * sx;
          if (white[n] >= 250)
          {
            const double around = (v[n - sx] + v[n + sx] + v[n - sy] + v[n + sy] + v[n - sz] + v[n + sz]) / 6.0;
            residual[m].push_back(static_cast<float>(v[n] - around));
          }
        }
      }
    }
  }
  ASSERT_GT(residual[0].size(), 1000u);
  auto correlation = [&](int a, int b)
  {
    double       sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    const double n = static_cast<double>(residual[a].size());
    for (std::size_t i = 0; i < residual[a].size(); ++i)
    {
      sa += residual[a][i];
      sb += residual[b][i];
      saa += double(residual[a][i]) * residual[a][i];
      sbb += double(residual[b][i]) * residual[b][i];
      sab += double(residual[a][i]) * residual[b][i];
    }
    const double cov = sab / n - sa * sb / (n * n);
    return cov / std::sqrt((saa / n - sa * sa / (n * n)) * (sbb / n - sb * sb / (n * n)));
  };
  for (const auto & pair : { std::pair<int, int>{ 0, 1 }, { 0, 2 }, { 1, 2 } })
  {
    SCOPED_TRACE(std::string(names[pair.first]) + " and " + names[pair.second]);
    EXPECT_LT(std::abs(correlation(pair.first, pair.second)), 0.3);
  }
}

// No straight seams: along every axis, no tissue volume changes from one
// plane to the next by more than a few times its median change (an adult
// brain reaches about 3.4 at 1 mm). The fluid, whose median change is small
// in this phantom, jumps most coronally, where the shells of fluid round the
// back of the cerebellum and the occipital poles end.
TEST(PhantomRealism, TissueVolumesChangeSmoothlyFromPlaneToPlane)
{
  const PhantomFigures & f = Figures();
  const char * const     axes[3] = { "sagittal", "coronal", "axial" };
  const char * const     tissues[3] = { "white", "grey", "fluid" };
  // By axis, then white, grey, fluid.
  const double limits[3][3] = { { 3.1, 4.0, 2.7 }, { 3.4, 4.2, 4.0 }, { 2.9, 3.2, 3.7 } };
  for (int a = 0; a < 3; ++a)
  {
    for (int t = 0; t < 3; ++t)
    {
      SCOPED_TRACE(std::string(axes[a]) + " " + tissues[t]);
      EXPECT_LE(f.tissueJumpRatio[a][t], limits[a][t]);
    }
  }
}

// The per-plane listing that locates a seam: every axis's planes hold all of
// each tissue, and the largest change it lists is the jump ratio reported.
TEST(PhantomRealism, PlaneListingLocatesTheJumps)
{
  const PhantomFigures & f = Figures();
  const PhantomDataset & d = Small();
  const double           totals[3] = { f.whiteVolume, f.grayVolume, f.csfVolume };
  for (int a = 0; a < 3; ++a)
  {
    SCOPED_TRACE(a);
    const auto volumes = vexa::PlaneVolumes(d, a);
    ASSERT_EQ(volumes.size(), d.size[a]);
    std::istringstream listing(vexa::FormatPlaneVolumes(d, a));
    std::string        line;
    std::getline(listing, line);
    EXPECT_EQ(line[0], '#');
    double      sums[3] = {};
    double      largest[3] = {};
    std::size_t planes = 0;
    while (std::getline(listing, line))
    {
      std::istringstream fields(line);
      double             position = 0.0;
      fields >> position;
      EXPECT_DOUBLE_EQ(position, static_cast<double>(planes) * d.spacing);
      for (double & sum : sums)
      {
        double v = 0.0;
        fields >> v;
        sum += v;
      }
      for (double & worst : largest)
      {
        std::string change;
        fields >> change;
        worst = change == "-" ? worst : std::max(worst, std::abs(std::stod(change)));
      }
      ++planes;
    }
    EXPECT_EQ(planes, d.size[a]);
    for (int t = 0; t < 3; ++t)
    {
      EXPECT_NEAR(sums[t], totals[t], 0.01 * totals[t]);
      EXPECT_NEAR(largest[t], f.tissueJumpRatio[a][t], 0.006);
    }
  }
}

TEST(PhantomRealism, CortexIsThickAndMostlyClosed)
{
  const PhantomFigures & f = Figures();
  // The face count overestimates thin layers at 2 mm: 2.5 to 3 mm at 1 mm
  // reads as about 2.9 to 4 here.
  EXPECT_GT(f.cortexThickness, 2.9);
  EXPECT_LT(f.cortexThickness, 4.2);
  // Grey and white volumes of an adult.
  EXPECT_GT(f.grayVolume, 550.0);
  EXPECT_LT(f.grayVolume, 800.0);
  EXPECT_GT(f.whiteVolume, 420.0);
  EXPECT_LT(f.whiteVolume, 600.0);
}

TEST(PhantomRealism, WhiteMatterAnisotropyIsAdultAndDropsWhereTractsCross)
{
  const PhantomFigures & f = Figures();
  EXPECT_GT(f.whiteFA, 0.38);
  EXPECT_LT(f.whiteFA, 0.55);
  EXPECT_LT(f.whiteFAAbove05, 0.5);

  // The body of the corpus callosum against the centrum semiovale, where
  // the callosal, projection and association fibres cross.
  const BrainAnatomyModel model(1);
  auto                    anisotropy = [&](const Vec3 & canonical)
  {
    vexa::TissueSample s;
    model.Sample(model.ToPhysical(canonical), 1.0, s);
    EXPECT_GT(s.white, 0.9);
    return s.anisotropy;
  };
  const double callosum = anisotropy({ 0.0, 0.0, 25.0 });
  const double crossing = anisotropy({ 24.0, 5.0, 32.0 });
  EXPECT_GT(callosum, 1.5 * crossing);
}

TEST(PhantomRealism, FalxBendsAndSharesItsVoxels)
{
  const PhantomFigures & f = Figures();
  // The midline plane holds cortex, not only dura.
  EXPECT_LT(f.midlineDura, 0.3);
  EXPECT_GT(f.falxSharedWithGray, 0.3);
  const BrainAnatomyModel model(1);
  double                  low = 1e30, high = -1e30;
  for (double y = -40.0; y <= 80.0; y += 10.0)
  {
    low = std::min(low, model.MidlineOffset(y, 40.0));
    high = std::max(high, model.MidlineOffset(y, 40.0));
  }
  EXPECT_GT(high - low, 1.0);
  EXPECT_LT(high - low, 10.0);
}

// Volumes per side, integrated at 0.5 mm, within 25 % of typical adult ones.
TEST(PhantomRealism, DeepNucleiHaveAdultVolumes)
{
  struct Case
  {
    int          nucleus;
    const char * name;
    double       typical;
  };
  const Case cases[] = {
    { BrainAnatomyModel::Caudate, "caudate", 4.0 },         { BrainAnatomyModel::Putamen, "putamen", 5.0 },
    { BrainAnatomyModel::Pallidum, "pallidum", 1.5 },       { BrainAnatomyModel::Thalamus, "thalamus", 7.5 },
    { BrainAnatomyModel::Hippocampus, "hippocampus", 4.0 }, { BrainAnatomyModel::Amygdala, "amygdala", 1.7 }
  };
  constexpr double h = 0.5;
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    double volume = 0.0;
    for (double x = h / 2; x < 45.0; x += h)
    {
      for (double y = -40.0; y < 50.0; y += h)
      {
        for (double z = -40.0; z < 40.0; z += h)
        {
          volume += BrainAnatomyModel::NucleusDistance(c.nucleus, { x, y, z }) < 0.0 ? h * h * h : 0.0;
        }
      }
    }
    EXPECT_NEAR(volume / 1000.0, c.typical, 0.25 * c.typical);
  }
}

TEST(PhantomRealism, LateralVentriclesHaveHornsBodyAndAtrium)
{
  const BrainAnatomyModel model(1);
  struct Case
  {
    const char * name;
    Vec3         point;
    bool         fluid;
  };
  const Case cases[] = {
    { "frontal horn", { 7.5, -24, 12 }, true },  { "body", { 7.5, 6, 19 }, true },
    { "atrium", { 17, 30, 14 }, true },          { "occipital horn", { 16.5, 42, 9.5 }, true },
    { "temporal horn", { 28, 16, -8 }, true },   { "septum", { 0, -10, 16 }, false },
    { "above the body", { 7.5, 6, 27 }, false }, { "beside the body", { 18, 6, 19 }, false },
  };
  for (const Case & c : cases)
  {
    for (const double side : { 1.0, -1.0 })
    {
      SCOPED_TRACE(std::string(c.name) + (side > 0 ? " left" : " right"));
      EXPECT_EQ(model.Ventricles({ side * c.point.x, c.point.y, c.point.z }) < 0.0, c.fluid);
    }
  }
  // About 7 to 12 mL per side.
  double volume = 0.0;
  for (double x = 0.5; x < 40.0; x += 1.0)
  {
    for (double y = -40.0; y < 60.0; y += 1.0)
    {
      for (double z = -30.0; z < 35.0; z += 1.0)
      {
        volume += model.Ventricles({ x, y, z }) < 0.0 ? 1.0 : 0.0;
      }
    }
  }
  EXPECT_GT(volume / 1000.0, 5.0);
  EXPECT_LT(volume / 1000.0, 14.0);
}

// The named sulci lie where they lie in every brain: a line into the brain
// from the surface near each course, within 2 mm of a chosen point across
// the course, meets no white matter for 6 mm, for every seed, while the
// random folding differs between seeds.
TEST(PhantomRealism, NamedSulciStayInPlaceForEverySeed)
{
  struct Case
  {
    const char * name;
    Vec3         point;
    Vec3         inwards;
    Vec3         across;
  };
  const Case cases[] = {
    { "central", { 38, 17, 57 }, { -0.6, 0.0, -0.8 }, { 0, 1, 0 } },
    { "superior temporal", { 64, 8, -7 }, { -1.0, 0.0, 0.0 }, { 0, 0, 1 } },
    { "cingulate", { 1, 6, 42 }, { 1.0, 0.0, 0.0 }, { 0, 0, 1 } },
    { "calcarine", { 1, 72, 3 }, { 1.0, 0.0, 0.0 }, { 0, 0, 1 } },
    { "parieto-occipital", { 1, 62, 16 }, { 1.0, 0.0, 0.0 }, { 0, 1, 0 } },
  };
  for (const unsigned int seed : { 1u, 2u, 7u })
  {
    const BrainAnatomyModel model(seed);
    for (const Case & c : cases)
    {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      double least = 1.0;
      for (double offset = -2.0; offset <= 2.0; offset += 0.5)
      {
        // From the surface, where the pial distance crosses 0; the courses of
        // the medial sulci are followed from the falx of this brain.
        Vec3 start = c.point + offset * c.across;
        if (c.inwards.x == 1.0)
        {
          start.x = model.MidlineOffset(start.y, start.z);
        }
        Vec3       p = model.ToPhysical(start);
        const bool inside = model.PialDistance(p) < 0.0;
        for (int i = 0; i < 30 && (model.PialDistance(p) < 0.0) == inside; ++i)
        {
          p = p + (inside ? -0.5 : 0.5) * c.inwards;
        }
        double white = 0.0;
        for (double d = 0.0; d <= 6.0; d += 0.5)
        {
          vexa::TissueSample s;
          model.Sample(p + d * c.inwards, 1.0, s);
          white = std::max(white, s.white);
        }
        least = std::min(least, white);
      }
      EXPECT_LT(least, 0.5);
    }
  }
}

TEST(PhantomRealism, PreviewWritesEverySlice)
{
  const std::string directory = vexa::MakeScratchDirectory("preview");
  vexa::WritePhantomPreview(Small(), directory);
  for (const char * image : { "t1", "t2", "flair", "fa" })
  {
    for (const char * view : { "axial", "coronal", "sagittal" })
    {
      const std::string name = directory + "/" + image + "-" + view + ".png";
      SCOPED_TRACE(name);
      EXPECT_TRUE(std::filesystem::is_regular_file(name));
    }
  }
}

} // namespace
