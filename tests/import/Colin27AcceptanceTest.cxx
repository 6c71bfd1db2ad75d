// The import of a real template brain: Colin27 and the JHU and AAL atlases
// of Debian's mricron-data. The checks compare against anatomy the importer
// never sees (the AAL cortex), or against physiology (tissue volumes, FA and
// tract directions), never against the importer's own numbers.
#include "ImportFixtures.h"

#include "phantom/SeedImageBuilder.h"
#include "support/ScratchDirectory.h"
#include "tools/import/DatasetImporter.h"
#include "tools/import/ImportImages.h"

#include <gtest/gtest.h>
#include <itkImageFileWriter.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace vexa
{
namespace import_test
{
namespace
{

const std::string kTemplates = "/usr/share/mricron/templates/";

bool
Installed()
{
  struct stat s;
  for (const char * name : { "ch2bet.nii.gz", "JHU-WhiteMatter-labels-1mm.nii.gz", "aal.nii.gz" })
  {
    if (::stat((kTemplates + name).c_str(), &s) != 0)
    {
      return false;
    }
  }
  return true;
}

// The dataset, imported once for all checks.
struct Colin27
{
  std::string             directory;
  double                  seconds = 0.0;
  LabelImageType::Pointer labels;
  // The JHU labels as the tensors followed them, bent onto Colin27's white
  // matter, and as they lie in physical space.
  FloatImageType::Pointer jhu;
  FloatImageType::Pointer jhuRaw;
};

const Colin27 &
Dataset()
{
  static const Colin27 data = []
  {
    Colin27 d;
    d.directory = vexa_test::MakeScratchDirectory("import-colin27") + "/colin27";
    ImportInputs inputs;
    inputs.t1 = kTemplates + "ch2bet.nii.gz";
    inputs.skullStripped = true;
    inputs.tractAtlas = kTemplates + "JHU-WhiteMatter-labels-1mm.nii.gz";
    inputs.tractDirections = "jhu";
    DatasetImporter importer;
    importer.SetInputs(inputs);
    importer.SetNumberOfThreads(2);
    const auto start = std::chrono::steady_clock::now();
    importer.Import(d.directory);
    d.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    d.labels = ReadLabels(d.directory + "/labels.mha");
    d.jhu = importer.GetTractAtlas();
    d.jhuRaw = OntoGrid(ReadScalarVolume(inputs.tractAtlas), d.labels, true);
    return d;
  }();
  return data;
}

class Colin27Import : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    if (!Installed())
    {
      GTEST_SKIP() << "Colin27 is not installed: apt-get install mricron-data (scripts/setup.sh installs it)";
    }
  }
};

// The template's mask is the whole intracranial space (1.74 L): the maps
// partition it, and each tissue has an adult's volume, the fluid of the
// sulci and the surface included.
TEST_F(Colin27Import, TissueVolumesOfAnAdultBrain)
{
  const Colin27 & d = Dataset();
  std::printf("import of Colin27 on 2 threads: %.1f s\n", d.seconds);
  const char * files[5] = { "p_white.mha", "p_gray.mha", "p_csf.mha", "p_dura.mha", "p_vessel.mha" };
  double       millilitres[5];
  double       total = 0.0;
  for (int t = 0; t < 5; ++t)
  {
    const FloatImageType::Pointer p = ReadFloat(d.directory + "/" + files[t]);
    const auto &                  s = p->GetSpacing();
    double                        sum = 0.0;
    const std::size_t             n = p->GetLargestPossibleRegion().GetNumberOfPixels();
    for (std::size_t i = 0; i < n; ++i)
    {
      sum += p->GetBufferPointer()[i] / 255.0;
    }
    millilitres[t] = sum * s[0] * s[1] * s[2] / 1000.0;
    total += millilitres[t];
    std::printf("%s: %.1f mL\n", files[t], millilitres[t]);
  }
  double            brain = 0.0;
  const std::size_t n = d.labels->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < n; ++i)
  {
    brain += d.labels->GetBufferPointer()[i] != 0;
  }
  brain /= 1000.0;
  EXPECT_NEAR(total / brain, 1.0, 0.005);
  const struct
  {
    const char * tissue;
    double       low, high;
  } adult[3] = { { "white matter", 380.0, 600.0 }, { "grey matter", 500.0, 800.0 }, { "fluid", 80.0, 350.0 } };
  for (int t = 0; t < 3; ++t)
  {
    SCOPED_TRACE(adult[t].tissue);
    EXPECT_GE(millilitres[t], adult[t].low);
    EXPECT_LE(millilitres[t], adult[t].high);
  }
}

TEST_F(Colin27Import, AtlasesAgreeWithTheTissueClasses)
{
  const Colin27 &       d = Dataset();
  const std::size_t     n = d.labels->GetLargestPossibleRegion().GetNumberOfPixels();
  const unsigned char * l = d.labels->GetBufferPointer();
  // The JHU atlas lies in the space of another population average: as it
  // lies, its tracts reach into Colin27's cortex, deep nuclei and ventricles
  // where the two anatomies differ (shifting it by up to 2 voxels gains at
  // most 4 per cent), and the voxels there have grey or fluid intensity.
  // Bent onto the white matter, it must lie in it; the registration sees the
  // atlas's outline only, so its labels landing in white matter is not given.
  const struct
  {
    const char *           name;
    const FloatImageType * atlas;
    double                 least;
  } atlases[] = { { "as it lies", d.jhuRaw, 0.80 }, { "aligned", d.jhu, 0.90 } };
  std::size_t tractVoxels[2] = {};
  for (int k = 0; k < 2; ++k)
  {
    SCOPED_TRACE(atlases[k].name);
    ASSERT_NE(atlases[k].atlas, nullptr);
    std::size_t tract = 0;
    std::size_t tractInWhite = 0;
    for (std::size_t i = 0; i < n; ++i)
    {
      if (atlases[k].atlas->GetBufferPointer()[i] > 0.5f)
      {
        ++tract;
        tractInWhite += l[i] == 1;
      }
    }
    const double tractFraction = double(tractInWhite) / static_cast<double>(std::max<std::size_t>(tract, 1));
    std::printf("JHU tract voxels %s in white matter: %.1f %% of %zu\n", atlases[k].name, 100.0 * tractFraction, tract);
    EXPECT_GE(tractFraction, atlases[k].least);
    tractVoxels[k] = tract;
  }
  // Bending may not buy the figure by shrinking the tracts.
  EXPECT_GE(double(tractVoxels[1]), 0.9 * double(tractVoxels[0]));

  // AAL cortex: the cerebral labels without the deep nuclei (71-78) and the
  // cerebellum (91 on). A voxel at the border of grey matter has a grey
  // neighbour.
  const FloatImageType::Pointer aal = OntoGrid(ReadScalarVolume(kTemplates + "aal.nii.gz"), d.labels, true);
  const auto &                  size = d.labels->GetLargestPossibleRegion().GetSize();
  std::size_t                   cortex = 0;
  std::size_t                   grey = 0;
  for (std::size_t z = 1; z + 1 < size[2]; ++z)
    for (std::size_t y = 1; y + 1 < size[1]; ++y)
      for (std::size_t x = 1; x + 1 < size[0]; ++x)
      {
        const std::size_t i = (z * size[1] + y) * size[0] + x;
        const int         label = static_cast<int>(std::lround(aal->GetBufferPointer()[i]));
        if (label < 1 || label > 90 || (label >= 71 && label <= 78))
        {
          continue;
        }
        ++cortex;
        bool found = false;
        for (int dz = -1; dz <= 1 && !found; ++dz)
          for (int dy = -1; dy <= 1 && !found; ++dy)
            for (int dx = -1; dx <= 1 && !found; ++dx)
            {
              found = l[i + (dz * long(size[1]) + dy) * long(size[0]) + dx] == 2;
            }
        grey += found;
      }
  const double cortexFraction = double(grey) / static_cast<double>(std::max<std::size_t>(cortex, 1));
  std::printf("AAL cortical voxels in or at grey matter: %.1f %% of %zu\n", 100.0 * cortexFraction, cortex);
  EXPECT_GE(cortexFraction, 0.85);
}

TEST_F(Colin27Import, TensorsFollowTheTracts)
{
  const Colin27 &                d = Dataset();
  const TensorImageType::Pointer tensors = ReadTensors(d.directory + "/dti.mha");
  const std::size_t              n = d.labels->GetLargestPossibleRegion().GetNumberOfPixels();
  // Physical left-right and superior-inferior axes.
  struct Tract
  {
    const char * name;
    int          labelA, labelB;
    int          axis;
  } tracts[] = { { "body of the corpus callosum", 4, 4, 0 }, { "corticospinal tract", 7, 8, 2 } };
  for (const Tract & t : tracts)
  {
    SCOPED_TRACE(t.name);
    std::size_t count = 0;
    std::size_t aligned = 0;
    for (std::size_t i = 0; i < n; ++i)
    {
      const int label = static_cast<int>(std::lround(d.jhu->GetBufferPointer()[i]));
      if ((label != t.labelA && label != t.labelB) || d.labels->GetBufferPointer()[i] != 1)
      {
        continue;
      }
      double e[3];
      double fa;
      PrincipalDirection(tensors->GetBufferPointer()[i], e, fa);
      ++count;
      aligned += std::abs(e[t.axis]) >= std::cos(25.0 * 3.14159265358979 / 180.0);
    }
    const double fraction = double(aligned) / static_cast<double>(std::max<std::size_t>(count, 1));
    std::printf("%s: %.1f %% of %zu white-matter voxels within 25 degrees\n", t.name, 100.0 * fraction, count);
    EXPECT_GT(count, 100u);
    EXPECT_GE(fraction, 0.9);
  }
  double      faSum = 0.0;
  std::size_t white = 0;
  for (std::size_t i = 0; i < n; ++i)
  {
    if (d.labels->GetBufferPointer()[i] == 1)
    {
      double e[3];
      double fa;
      PrincipalDirection(tensors->GetBufferPointer()[i], e, fa);
      faSum += fa;
      ++white;
    }
  }
  const double meanFA = faSum / static_cast<double>(std::max<std::size_t>(white, 1));
  std::printf("mean white-matter FA: %.3f\n", meanFA);
  EXPECT_GE(meanFA, 0.35);
  EXPECT_LE(meanFA, 0.6);
}

#ifdef KELVANE_EXECUTABLE
// A run with a small tumour in the right occipital lobe reproduces the scan
// in the rest of the brain: the composed T1 correlates with the input beyond
// 30 mm of the seed, with the dataset's own settings (only the paths, the
// threads and fewer infiltration steps changed).
TEST_F(Colin27Import, ARunReproducesTheScanAwayFromTheTumour)
{
  const Colin27 &   d = Dataset();
  const std::string run = vexa_test::MakeScratchDirectory("import-colin27-run");
  const double      centre[3] = { -30.0, 70.0, 10.0 };
  SeedImageBuilder  seed;
  seed.SetCentre(centre[0], centre[1], centre[2]);
  seed.SetRadii(6.0, 6.0, 6.0);
  {
    auto writer = itk::ImageFileWriter<LabelImageType>::New();
    writer->SetFileName(run + "/seed.mha");
    writer->SetInput(seed.Build(d.labels));
    writer->Update();
  }
  std::ifstream     in(d.directory + "/params.xml");
  std::stringstream text;
  text << in.rdbuf();
  std::string xml = text.str();
  auto        replace = [&xml](const std::string & element, const std::string & value)
  {
    const std::size_t a = xml.find("<" + element + ">");
    const std::size_t b = xml.find("</" + element + ">");
    if (a == std::string::npos || b == std::string::npos)
    {
      xml.insert(xml.rfind("</tumor-simulation-parameters>"), "  <" + element + ">" + value + "</" + element + ">\n");
      return;
    }
    xml.replace(a + element.size() + 2, b - a - element.size() - 2, value);
  };
  replace("output-directory", run + "/out");
  replace("deformation-seed", run + "/seed.mha");
  replace("infiltration-iterations", "2");
  replace("number-of-threads", "2");
  {
    std::ofstream out(run + "/params.xml");
    out << xml;
  }
  const std::string command = std::string(KELVANE_EXECUTABLE) + " " + run + "/params.xml > " + run + "/log 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "see " << run << "/log";

  const std::string name = [&]
  {
    const std::size_t a = xml.find("<dataset-name>") + 14;
    return xml.substr(a, xml.find("</dataset-name>") - a);
  }();
  const FloatImageType::Pointer simulated = ReadFloat(run + "/out/" + name + "_T1.mha");
  const FloatImageType::Pointer scan = OntoGrid(ReadScalarVolume(kTemplates + "ch2bet.nii.gz"), d.labels, false);
  const std::size_t             n = d.labels->GetLargestPossibleRegion().GetNumberOfPixels();
  std::vector<unsigned char>    use(n, 0);
  FloatImageType::PointType     p;
  FloatImageType::IndexType     index;
  const auto &                  size = d.labels->GetLargestPossibleRegion().GetSize();
  for (std::size_t i = 0; i < n; ++i)
  {
    if (d.labels->GetBufferPointer()[i] == 0)
    {
      continue;
    }
    index[0] = i % size[0];
    index[1] = (i / size[0]) % size[1];
    index[2] = i / (size[0] * size[1]);
    d.labels->TransformIndexToPhysicalPoint(index, p);
    const double r2 = (p[0] - centre[0]) * (p[0] - centre[0]) + (p[1] - centre[1]) * (p[1] - centre[1]) +
                      (p[2] - centre[2]) * (p[2] - centre[2]);
    use[i] = r2 > 30.0 * 30.0;
  }
  const double r = Correlation(simulated->GetBufferPointer(), scan->GetBufferPointer(), use.data(), n);
  std::printf("correlation of the simulated and the input T1 beyond 30 mm of the tumour: %.4f\n", r);
  EXPECT_GE(r, 0.95);
}
#endif

} // namespace
} // namespace import_test
} // namespace vexa
