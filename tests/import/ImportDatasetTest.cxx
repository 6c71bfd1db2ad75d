// Imports of small brains made in code: a ball of white matter in a shell of
// cortex and a rim of fluid, written on a grid at the origin with the
// identity direction and on a rotated grid with an offset origin. The
// anatomy is the same in physical space, so the two must give the same
// dataset up to the voxel order, and kelvane must run on both.
#include "ImportFixtures.h"

#include "common/GridCheck.h"
#include "common/ImageOnGrid.h"
#include "params/ParametersXML.h"
#include "params/ZuvazAzoulationParameters.h"
#include "support/ScratchDirectory.h"
#include "tools/import/AtlasAligner.h"
#include "tools/import/DatasetImporter.h"
#include "tools/import/ImportImages.h"
#include "tools/import/TensorSynthesizer.h"
#include "tools/import/TissueSegmenter.h"
#include "tools/import/TractDirectionTable.h"

#include <gtest/gtest.h>
#include <itkImageFileWriter.h>
#include <vtkCellArray.h>
#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>
#include <vtkUnstructuredGridReader.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vexa
{
namespace import_test
{
namespace
{

// The grid spans 36 voxels of 3 mm, so the outermost voxel centres lie 52.5 mm from its middle
// along each grid axis. The 42 mm brain leaves a rim of background around it on both grids, which
// the checks outside the brain rely on.
constexpr unsigned int kSize = 36;
constexpr double       kSpacing = 3.0;
// The ball's centre in physical space and its radii (mm): white matter,
// cortex, fluid.
const double     kCentre[3] = { 20.0, -10.0, 5.0 };
// The radii must increase, since MakeBall takes each shell as the difference of two nested balls.
// The cortex is 12 mm thick (four voxels) and the fluid 6 mm (two voxels).
constexpr double kWhiteRadius = 24.0;
constexpr double kGrayRadius = 36.0;
constexpr double kBrainRadius = 42.0;
// Intensities in the order of Ball::maps: white, grey, fluid.
constexpr double kT1[3] = { 110.0, 80.0, 30.0 };

// The images share one grid and one buffer order, so the same offset n addresses the same place in
// all of them. A copy of a Ball shares its images through the smart pointers.
struct Ball
{
  FloatImageType::Pointer t1;
  FloatImageType::Pointer maps[3]; // white, grey, fluid
  FloatImageType::Pointer truth;   // 1 white, 2 grey, 3 fluid, 0 outside
};

// The physical point of voxel n of a grid of kSize^3.
FloatImageType::PointType
PointOf(const FloatImageType * image, std::size_t n)
{
  // Undoes the buffer order, in which x runs fastest: n = 2705 gives (5, 3, 2), as 2 * 1296 + 3 *
  // 36 + 5 = 2705. It holds for grids of kSize voxels a side and no others.
  FloatImageType::IndexType index;
  index[0] = n % kSize;
  index[1] = (n / kSize) % kSize;
  index[2] = n / (kSize * kSize);
  FloatImageType::PointType p;
  image->TransformIndexToPhysicalPoint(index, p);
  return p;
}

// Distance in mm from the ball's centre. It is taken between physical points, so it does not
// depend on how the grid is turned, and the identity and rotated balls are the same shape.
double
Radius(const FloatImageType * image, std::size_t n)
{
  const FloatImageType::PointType p = PointOf(image, n);
  return std::sqrt((p[0] - kCentre[0]) * (p[0] - kCentre[0]) + (p[1] - kCentre[1]) * (p[1] - kCentre[1]) +
                   (p[2] - kCentre[2]) * (p[2] - kCentre[2]));
}

// The ball on a grid centred on it; with bias, the T1 carries a smooth
// inhomogeneity of +-20 % and noise, as a scan does.
Ball
MakeBall(bool rotated, bool bias)
{
  Ball b;
  b.t1 = MakeVolume(kSize, kSpacing, rotated);
  // Centre the grid on the ball in physical space.
  FloatImageType::PointType       middle;
  // With an even number of voxels the middle falls between two of them, at index 17.5, so it needs
  // a continuous index.
  itk::ContinuousIndex<double, 3> half;
  half.Fill((kSize - 1) / 2.0);
  b.t1->TransformContinuousIndexToPhysicalPoint(half, middle);
  FloatImageType::PointType origin = b.t1->GetOrigin();
  for (int a = 0; a < 3; ++a)
  {
    // Moving the origin shifts all voxels by the same physical vector whatever the direction
    // matrix is, so adding the miss of the middle puts it on kCentre in one step.
    origin[a] += kCentre[a] - middle[a];
  }
  // This must come before the other images are made, because they take their geometry from the T1.
  b.t1->SetOrigin(origin);
  for (auto & m : b.maps)
  {
    m = NewImageOnGrid<FloatImageType>(b.t1, true);
  }
  b.truth = NewImageOnGrid<FloatImageType>(b.t1, true);
  // A fixed seed, so the noise is the same in each run and a failure can be reproduced.
  std::uint32_t     state = 12345u;
  const std::size_t voxels = b.t1->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t n = 0; n < voxels; ++n)
  {
    // The share inside a radius falls linearly over one voxel. At r = 24 the white share is 0.5
    // and the ball of 36 mm counts in full, so white and grey are 0.5 each and the T1 is 0.5 * 110
    // + 0.5 * 80 = 95; at 22.5 mm the voxel is all white, at 25.5 mm all grey.
    const double r = Radius(b.t1, n);
    // Partial volume over one voxel at each boundary.
    auto         inside = [&](double radius) { return std::clamp((radius - r) / kSpacing + 0.5, 0.0, 1.0); };
    const double w = inside(kWhiteRadius);
    // Nested balls make the differences non-negative, and the three shares add up to the share
    // inside the brain: 1 within it, falling to 0 across its surface.
    const double g = inside(kGrayRadius) - w;
    const double c = inside(kBrainRadius) - w - g;
    b.maps[0]->GetBufferPointer()[n] = static_cast<float>(w);
    b.maps[1]->GetBufferPointer()[n] = static_cast<float>(g);
    b.maps[2]->GetBufferPointer()[n] = static_cast<float>(c);
    double value = w * kT1[0] + g * kT1[1] + c * kT1[2];
    if (bias)
    {
      const FloatImageType::PointType p = PointOf(b.t1, n);
      // The unsigned arithmetic wraps modulo 2^32, which the generator needs. The state is then
      // scaled to the range from -2 to 2 for the noise.
      state = state * 1664525u + 1013904223u;
      const double noise = (state / 4294967296.0 - 0.5) * 4.0;
      // The bias runs along physical x: 0.8 at one end of the brain, 1 at its centre and 1.2 at
      // the other end. Noise goes in where there is signal, so the background stays exactly zero.
      value = value * (1.0 + 0.2 * (p[0] - kCentre[0]) / kBrainRadius) + (value > 0.0 ? noise : 0.0);
    }
    b.t1->GetBufferPointer()[n] = static_cast<float>(value);
    // The truth is hard where the maps are soft: a voxel takes the tissue that reaches half of it,
    // which puts the limits at r = 24, 36 and 42. Voxels just beyond 42 mm still hold a little
    // fluid in the maps and the T1 but count as outside here.
    b.truth->GetBufferPointer()[n] = r > kBrainRadius ? 0.0f : (w >= 0.5 ? 1.0f : (w + g >= 0.5 ? 2.0f : 3.0f));
  }
  return b;
}

// A finished dataset on disk together with the ball it was made from, which the checks use as the
// truth.
struct Imported
{
  std::string directory;
  Ball        ball;
};

// One import per geometry, shared by the checks.
const Imported &
ImportBall(bool rotated)
{
  // Lives as long as the test program, so the tests of both suites that use it import each
  // geometry once. References into a std::map stay valid when the other geometry is added. The
  // tests must not change the files in the dataset, as later ones read them too.
  static std::map<bool, Imported> cache;
  auto                            it = cache.find(rotated);
  if (it != cache.end())
  {
    return it->second;
  }
  Imported          d;
  const std::string scratch = vexa_test::MakeScratchDirectory(rotated ? "import-rotated" : "import-identity");
  // Without bias and noise, so the labels and the composed textures can be held against exact
  // values.
  d.ball = MakeBall(rotated, false);
  WriteFloat(scratch + "/t1.nii.gz", d.ball.t1);
  // The order of Ball::maps, which the index t runs over.
  const char * names[3] = { "wm.mha", "gm.mha", "csf.mha" };
  for (int t = 0; t < 3; ++t)
  {
    WriteFloat(scratch + "/" + names[t], d.ball.maps[t]);
  }
  ImportInputs inputs;
  inputs.t1 = scratch + "/t1.nii.gz";
  // The maps are given in another order than Ball::maps, and tissueOrder names that order. An
  // importer that assumed white, grey, fluid would mix up the tissues and fail the label check.
  inputs.tissue = { scratch + "/csf.mha", scratch + "/wm.mha", scratch + "/gm.mha" };
  inputs.tissueOrder = "csf,wm,gm";
  DatasetImporter importer;
  importer.SetInputs(inputs);
  importer.SetNumberOfThreads(2);
  // A coarse mesh, more than two voxels per step, keeps the import short; the volume check allows
  // for the coarseness.
  importer.SetMeshSpacing(8.0);
  d.directory = scratch + "/dataset";
  importer.Import(d.directory);
  // The entry is made after the import has finished, so an exception on the way leaves nothing
  // half done in the cache. The reference is to the stored copy, not to the local d.
  return cache.emplace(rotated, d).first->second;
}

// The parameter says whether the grid is rotated and is handed to ImportBall, so each test of the
// suite runs once per geometry.
class ImportedBall : public ::testing::TestWithParam<bool>
{
};

// Checks size, spacing, origin and direction through GridMismatch, which describes a difference in
// words; the empty string stands for agreement, and any other text shows up in the failure.
TEST_P(ImportedBall, EveryVolumeKeepsTheT1Geometry)
{
  const Imported & d = ImportBall(GetParam());
  const char *     files[] = { "labels.mha",        "p_white.mha",          "p_gray.mha",         "p_csf.mha",
                               "p_dura.mha",        "p_vessel.mha",         "seed.mha",           "textures/t1_1.mha",
                               "textures/t2_3.mha", "textures/flair_5.mha", "textures/gad_6.mha", "textures/t1_bg.mha",
                               "textures/t2_bg.mha" };
  for (const char * f : files)
  {
    SCOPED_TRACE(f);
    const FloatImageType::Pointer image = ReadFloat(d.directory + "/" + f);
    EXPECT_EQ(GridMismatch(f, image, "the T1", d.ball.t1), "");
  }
  // The tensors have several values per voxel and need their own reader, so they are kept out of
  // the list above.
  const TensorImageType::Pointer tensors = ReadTensors(d.directory + "/dti.mha");
  EXPECT_EQ(GridMismatch("dti.mha", tensors, "the T1", d.ball.t1), "");
  // The scan brings its own bias and noise: the run adds neither to the T1,
  // and noise only to the images the import made up.
  const ZuvazAzoulationParameters::Pointer p = ReadParametersXML((d.directory + "/params.xml").c_str());
  // Stops here if the parameters could not be read, since the checks below dereference the
  // pointer.
  ASSERT_TRUE(p);
  // The sum puts the four degrees into one check; a failure shows the total, not which image has a
  // bias.
  EXPECT_EQ(p->GetGadMaxBiasDegree() + p->GetT1MaxBiasDegree() + p->GetT2MaxBiasDegree() + p->GetFLAIRMaxBiasDegree(),
            0u);
  EXPECT_EQ(p->GetT1NoiseStddev(), 0.0);
  for (const double stddev : { p->GetGadNoiseStddev(), p->GetT2NoiseStddev(), p->GetFLAIRNoiseStddev() })
  {
    EXPECT_GT(stddev, 0.0);
    // An upper limit of 409.5 on the noise, so that a value in the wrong scale is caught as well
    // as a missing one.
    EXPECT_LT(stddev, 4095.0 / 10.0);
  }
}

TEST_P(ImportedBall, MapsAddUpAndLabelsFollowThem)
{
  const Imported &              d = ImportBall(GetParam());
  const LabelImageType::Pointer labels = ReadLabels(d.directory + "/labels.mha");
  // The order is that of the labels: label 1 is the first map, label 2 the second, and so on. The
  // check of the shares below depends on it.
  const char *                  files[5] = { "p_white.mha", "p_gray.mha", "p_csf.mha", "p_dura.mha", "p_vessel.mha" };
  LabelImageType::Pointer       p[5];
  for (int t = 0; t < 5; ++t)
  {
    p[t] = ReadLabels(d.directory + "/" + files[t]);
  }
  const std::size_t voxels = labels->GetLargestPossibleRegion().GetNumberOfPixels();
  // Mismatches are counted and checked once at the end, so a broken import gives one failure and
  // not thousands.
  std::size_t       wrongSum = 0;
  std::size_t       wrongLabel = 0;
  for (std::size_t n = 0; n < voxels; ++n)
  {
    int sum = 0;
    for (auto & m : p)
    {
      sum += m->GetBufferPointer()[n];
    }
    const bool brain = d.ball.truth->GetBufferPointer()[n] > 0.0f;
    // The maps are stored as 0 to 255, and rounding each of them can lose a step, so 254 passes
    // too. Outside the brain the maps must be zero, including the thin rim where the ball itself
    // still has less than half a voxel of fluid.
    wrongSum += brain ? (sum < 254 || sum > 255) : sum != 0;
    const int expected = static_cast<int>(d.ball.truth->GetBufferPointer()[n]);
    // Ties at the boundaries may go either way.
    const int label = labels->GetBufferPointer()[n];
    // The stored share of the tissue that the label names, or -1 for background and for labels
    // above 3, which therefore never count as a tie.
    const int share = label >= 1 && label <= 3 ? p[label - 1]->GetBufferPointer()[n] : -1;
    // A label other than the truth is let through inside the brain if its own tissue has at least
    // 100 of 255, about 39 per cent. At r = 24 white and grey have some 127 each, so either label
    // passes; a tissue label outside the brain does not.
    wrongLabel += label != expected && !(expected > 0 && share >= 100);
  }
  EXPECT_EQ(wrongSum, 0u);
  // With 46656 voxels the limit is 47, so at most 46 wrong labels pass. This leaves room for a few
  // voxels labelled 4, which are wrong by the rule above.
  EXPECT_LT(wrongLabel, voxels / 1000 + 1);
}

TEST_P(ImportedBall, MeshFillsTheBrainInPhysicalSpace)
{
  const Imported & d = ImportBall(GetParam());
  auto             reader = vtkSmartPointer<vtkUnstructuredGridReader>::New();
  reader->SetFileName((d.directory + "/mesh.vtk").c_str());
  reader->Update();
  vtkUnstructuredGrid * mesh = reader->GetOutput();
  // Asserted, as an empty mesh would pass the loop below without a single check.
  ASSERT_GT(mesh->GetNumberOfCells(), 100);
  double volume = 0.0;
  for (vtkIdType c = 0; c < mesh->GetNumberOfCells(); ++c)
  {
    // The loop takes four points of each cell, so it counts on a mesh made of tetrahedra.
    vtkIdType         count;
    const vtkIdType * ids;
    mesh->GetCellPoints(c, count, ids);
    double x[4][3];
    double centroid[3] = { 0, 0, 0 };
    for (int k = 0; k < 4; ++k)
    {
      mesh->GetPoint(ids[k], x[k]);
      for (int a = 0; a < 3; ++a)
      {
        centroid[a] += x[k][a] / 4.0;
      }
    }
    const double r = std::sqrt((centroid[0] - kCentre[0]) * (centroid[0] - kCentre[0]) +
                               (centroid[1] - kCentre[1]) * (centroid[1] - kCentre[1]) +
                               (centroid[2] - kCentre[2]) * (centroid[2] - kCentre[2]));
    // The centroid is tested and not the corners, which may lie on the surface. A mesh written in
    // voxel coordinates or without the origin offset would land elsewhere and fail here.
    EXPECT_LT(r, kBrainRadius + 1.0);
    double e[3][3];
    // The three edges that leave corner 0; their determinant is six times the signed volume of the
    // tetrahedron.
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < 3; ++a)
        e[k][a] = x[k + 1][a] - x[0][a];
    // The absolute value makes the order of the corners irrelevant. Three perpendicular edges of 1
    // mm give 1/6 cubic mm.
    volume +=
      std::abs(e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) - e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
               e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0])) /
      6.0;
  }
  // About 310339 cubic mm. The flat faces of a coarse mesh cannot follow the sphere exactly, hence
  // the 15 per cent. Together with the centroid check this shows that the mesh fills the brain and
  // does not merely lie in it.
  const double ball = 4.0 / 3.0 * 3.14159265358979 * std::pow(kBrainRadius, 3);
  EXPECT_NEAR(volume / ball, 1.0, 0.15);
}

// The composition of the simulator, sum_k p_k w_k t_k + background, gives
// the scan back.
TEST_P(ImportedBall, TexturesComposeTheScan)
{
  const Imported &   d = ImportBall(GetParam());
  // The w_k of the T1, in the order of the maps. They must agree with the weights the importer
  // divides out of the textures; the T2 check further down has a different set.
  const double       weights[4] = { 1.2, 1.0, 0.8, 0.9 };
  const char *       maps[4] = { "p_white.mha", "p_gray.mha", "p_csf.mha", "p_dura.mha" };
  const std::size_t  voxels = d.ball.t1->GetLargestPossibleRegion().GetNumberOfPixels();
  std::vector<float> composed(voxels, 0.0f);
  for (int k = 0; k < 4; ++k)
  {
    const FloatImageType::Pointer p = ReadFloat(d.directory + "/" + maps[k]);
    // Texture files count from 1 where the maps array counts from 0.
    const FloatImageType::Pointer t = ReadFloat(d.directory + "/textures/t1_" + std::to_string(k + 1) + ".mha");
    for (std::size_t n = 0; n < voxels; ++n)
    {
      // Dividing by 255 turns the stored map back into a share. For a pure white voxel of
      // intensity 110 the texture has to be 110 / 1.2 = 91.67, and 1 * 1.2 * 91.67 gives 110
      // again.
      composed[n] += static_cast<float>(p->GetBufferPointer()[n] / 255.0 * weights[k] * t->GetBufferPointer()[n]);
    }
  }
  const FloatImageType::Pointer bg = ReadFloat(d.directory + "/textures/t1_bg.mha");
  // The mask takes in the whole grid, so the background outside the brain has to be right too;
  // that is why the background texture is added first.
  std::vector<unsigned char>    everywhere(voxels, 1);
  for (std::size_t n = 0; n < voxels; ++n)
  {
    composed[n] += bg->GetBufferPointer()[n];
  }
  EXPECT_GT(Correlation(composed.data(), d.ball.t1->GetBufferPointer(), everywhere.data(), voxels), 0.995);
}

#ifdef KELVANE_EXECUTABLE
// kelvane runs on both grids and puts the tumour at the same physical place.
TEST(ImportedBallRun, SimulatesTheSameTumourOnBothGrids)
{
  // Both arrays are indexed by the bool rotated: entry 0 for the identity grid, entry 1 for the
  // rotated one.
  double centroid[2][3] = {};
  double count[2] = {};
  for (const bool rotated : { false, true })
  {
    SCOPED_TRACE(rotated ? "rotated grid" : "identity grid");
    const Imported &  d = ImportBall(rotated);
    std::ifstream     in(d.directory + "/params.xml");
    std::stringstream text;
    text << in.rdbuf();
    std::string       xml = text.str();
    const std::string run = vexa_test::MakeScratchDirectory(rotated ? "import-run-rotated" : "import-run-identity");
    // The tag is 18 characters long, so a is where its content starts. The edit is made on a copy
    // of the text, and the params.xml of the shared dataset stays as it was imported.
    const std::size_t a = xml.find("<output-directory>") + 18;
    xml.replace(a, xml.find("</output-directory>") - a, run + "/out");
    {
      // The inner scope closes the stream, so the whole file is on disk before kelvane opens it.
      std::ofstream out(run + "/params.xml");
      out << xml;
    }
    // Both output streams go to the log, which the assertion below names when the run fails.
    const std::string command = std::string(KELVANE_EXECUTABLE) + " " + run + "/params.xml > " + run + "/log 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "see " << run << "/log";
    // The tag is 14 characters long. The name is needed because kelvane puts it at the front of
    // its output files.
    const std::size_t             b = xml.find("<dataset-name>") + 14;
    const std::string             name = xml.substr(b, xml.find("</dataset-name>") - b);
    const LabelImageType::Pointer truth = ReadLabels(run + "/out/" + name + "_discrete_truth.mha");
    EXPECT_EQ(GridMismatch("the truth", truth, "the T1", d.ball.t1), "");
    const std::size_t voxels = truth->GetLargestPossibleRegion().GetNumberOfPixels();
    for (std::size_t n = 0; n < voxels; ++n)
    {
      // Label 5 marks the tumour in the discrete truth. Its voxel centres are summed in physical
      // coordinates, since voxel indices of the two grids cannot be compared.
      if (truth->GetBufferPointer()[n] == 5)
      {
        FloatImageType::IndexType index;
        index[0] = n % kSize;
        index[1] = (n / kSize) % kSize;
        index[2] = n / (kSize * kSize);
        FloatImageType::PointType p;
        truth->TransformIndexToPhysicalPoint(index, p);
        for (int k = 0; k < 3; ++k)
        {
          centroid[rotated][k] += p[k];
        }
        count[rotated] += 1.0;
      }
    }
    // Guards the divisions below: a run without any tumour voxel ends here.
    ASSERT_GT(count[rotated], 0.0);
  }
  for (int k = 0; k < 3; ++k)
  {
    // The centroids may differ by one voxel, 3 mm, along each physical axis, as the tumour is
    // sampled by differently turned grids.
    EXPECT_NEAR(centroid[0][k] / count[0], centroid[1][k] / count[1], kSpacing);
  }
  // Voxels have the same volume on both grids, so the ratio of the counts is the ratio of the
  // tumour volumes.
  EXPECT_NEAR(count[1] / count[0], 1.0, 0.25);
}
#endif

// The last argument names the cases, so the test list shows Identity and Rotated instead of
// numbers.
INSTANTIATE_TEST_SUITE_P(Geometry,
                         ImportedBall,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> & p) { return p.param ? "Rotated" : "Identity"; });

// The other ways of giving the anatomy: a label image with its map, a real
// T2 on a coarser grid, and tensors in either element order.
TEST(ImportInputKinds, LabelsT2AndTensorsReachTheDataset)
{
  // The rotated grid is the harder case: a geometry dropped while reading any of the inputs would
  // show.
  const Ball                  b = MakeBall(true, false);
  vexa_test::ScratchDirectory scratch("import-kinds");
  WriteFloat(scratch / "t1.mha", b.t1);
  WriteFloat(scratch / "labels.mha", b.truth);
  // A T2 with the inverse contrast, on a grid of twice the spacing.
  FloatImageType::Pointer t2 = MakeVolume(kSize / 2, 2 * kSpacing, true);
  // Both grids start at the same corner voxel centre. The coarse one reaches 17 * 6 = 102 mm along
  // each axis, and the brain ends at 52.5 + 42 = 94.5 mm, so the T2 covers all of it.
  t2->SetOrigin(b.t1->GetOrigin());
  {
    const std::size_t n = t2->GetLargestPossibleRegion().GetNumberOfPixels();
    for (std::size_t i = 0; i < n; ++i)
    {
      // The same unravelling as in PointOf, for 18 voxels a side; kSize * kSize / 4 is the 324
      // voxels of one slice.
      FloatImageType::IndexType index;
      index[0] = i % (kSize / 2);
      index[1] = (i / (kSize / 2)) % (kSize / 2);
      index[2] = i / (kSize * kSize / 4);
      FloatImageType::PointType p;
      t2->TransformIndexToPhysicalPoint(index, p);
      const double r = std::sqrt((p[0] - kCentre[0]) * (p[0] - kCentre[0]) + (p[1] - kCentre[1]) * (p[1] - kCentre[1]) +
                                 (p[2] - kCentre[2]) * (p[2] - kCentre[2]));
      // Unlike the T1 this has hard edges and a background of 10, not zero.
      t2->GetBufferPointer()[i] =
        r < kWhiteRadius ? 40.0f : (r < kGrayRadius ? 60.0f : (r < kBrainRadius ? 150.0f : 10.0f));
    }
  }
  WriteFloat(scratch / "t2.mha", t2);
  // One tensor everywhere: xx, xy, xz, yy, yz, zz in 1e-3 mm^2/s.
  const double tensor[6] = { 1.0, 0.1, 0.2, 2.0, 0.3, 3.0 };
  struct Order
  {
    // position[e] is the volume of the series that holds element e in the order xx, xy, xz, yy,
    // yz, zz. For mrtrix the diagonal comes first: yy is element 3 and goes to volume 1, xy is
    // element 1 and goes to volume 3.
    const char * name;
    int          position[6];
  } orders[] = { { "fsl", { 0, 1, 2, 3, 4, 5 } }, { "mrtrix", { 0, 3, 4, 1, 5, 2 } } };
  for (const Order & order : orders)
  {
    SCOPED_TRACE(order.name);
    using SeriesType = itk::Image<float, 4>;
    auto                 series = SeriesType::New();
    SeriesType::SizeType size;
    size.Fill(kSize);
    size[3] = 6;
    series->SetRegions(size);
    series->Allocate();
    SeriesType::SpacingType spacing;
    spacing.Fill(kSpacing);
    series->SetSpacing(spacing);
    SeriesType::PointType     origin;
    SeriesType::DirectionType direction;
    // The fourth axis, which counts the tensor elements, keeps the identity; the three spatial
    // axes take the geometry of the T1 in the loop below.
    direction.SetIdentity();
    for (int r = 0; r < 3; ++r)
    {
      origin[r] = b.t1->GetOrigin()[r];
      for (int c = 0; c < 3; ++c)
      {
        direction(r, c) = b.t1->GetDirection()(r, c);
      }
    }
    origin[3] = 0.0;
    series->SetOrigin(origin);
    series->SetDirection(direction);
    const std::size_t volume = static_cast<std::size_t>(kSize) * kSize * kSize;
    for (int e = 0; e < 6; ++e)
    {
      // The last index runs slowest, so each element is one unbroken block of 46656 floats. For
      // mrtrix, yz goes to volume 5 and fills 233280 up to, but not including, 279936.
      std::fill(series->GetBufferPointer() + order.position[e] * volume,
                series->GetBufferPointer() + (order.position[e] + 1) * volume,
                static_cast<float>(tensor[e] * 1e-3));
    }
    auto writer = itk::ImageFileWriter<SeriesType>::New();
    writer->SetFileName(scratch / (std::string("dti-") + order.name + ".nii.gz"));
    writer->SetInput(series);
    writer->Update();

    ImportInputs inputs;
    inputs.t1 = scratch / "t1.mha";
    inputs.labels = scratch / "labels.mha";
    // These numbers are the values of Ball::truth, which was written out as the label image.
    inputs.labelMap = "1=wm,2=gm,3=csf";
    inputs.t2 = scratch / "t2.mha";
    inputs.dti = scratch / (std::string("dti-") + order.name + ".nii.gz");
    inputs.dtiOrder = order.name;
    DatasetImporter importer;
    importer.SetInputs(inputs);
    importer.SetNumberOfThreads(2);
    importer.SetMeshSpacing(10.0);
    const std::string dataset = scratch / (std::string("dataset-") + order.name);
    importer.Import(dataset);

    const LabelImageType::Pointer  labels = ReadLabels(dataset + "/labels.mha");
    const TensorImageType::Pointer tensors = ReadTensors(dataset + "/dti.mha");
    const std::size_t              voxels = labels->GetLargestPossibleRegion().GetNumberOfPixels();
    std::size_t                    wrongLabel = 0;
    std::size_t                    wrongTensor = 0;
    for (std::size_t n = 0; n < voxels; ++n)
    {
      const int expected = static_cast<int>(b.truth->GetBufferPointer()[n]);
      // The falx may take fluid at the midline.
      wrongLabel += labels->GetBufferPointer()[n] != expected && !(expected == 3 && labels->GetBufferPointer()[n] == 4);
      // The tensors are compared inside the brain alone; what the dataset holds outside is left
      // open.
      if (expected != 0)
      {
        for (int e = 0; e < 6; ++e)
        {
          // GetElement counts through the upper triangle in the order of the tensor array. The
          // values must arrive unchanged although the grid is rotated; 1e-7 is far below the
          // smallest element, 1e-4, and leaves room for single precision.
          wrongTensor += std::abs(tensors->GetBufferPointer()[n].GetElement(e) - tensor[e] * 1e-3) > 1e-7;
        }
      }
    }
    EXPECT_EQ(wrongLabel, 0u);
    EXPECT_EQ(wrongTensor, 0u);

    // The T2 textures compose the resampled T2 in the brain.
    const double       weights[4] = { 0.6, 1.0, 1.2, 2.25 };
    const char *       maps[4] = { "p_white.mha", "p_gray.mha", "p_csf.mha", "p_dura.mha" };
    std::vector<float> composed(voxels, 0.0f);
    for (int k = 0; k < 4; ++k)
    {
      const FloatImageType::Pointer p = ReadFloat(dataset + "/" + maps[k]);
      const FloatImageType::Pointer t = ReadFloat(dataset + "/textures/t2_" + std::to_string(k + 1) + ".mha");
      for (std::size_t n = 0; n < voxels; ++n)
      {
        composed[n] += static_cast<float>(p->GetBufferPointer()[n] / 255.0 * weights[k] * t->GetBufferPointer()[n]);
      }
    }
    // The dataset lies on the T1 grid, so the coarse T2 has to be brought there before voxels can
    // be compared.
    const FloatImageType::Pointer resampled = OntoGrid(t2, b.t1, false);
    std::vector<unsigned char>    brain(voxels);
    for (std::size_t n = 0; n < voxels; ++n)
    {
      // The background texture is not added in this check, so the correlation is confined to
      // labelled voxels.
      brain[n] = labels->GetBufferPointer()[n] != 0;
    }
    EXPECT_GT(Correlation(composed.data(), resampled->GetBufferPointer(), brain.data(), voxels), 0.99);
  }
}

// EM with bias correction recovers the three tissues of a scan with a bias
// field and noise (on the rotated grid, where the field lies along a
// physical axis that is none of the grid's).
// A tract atlas 5 mm off the ball's white matter (of 3 mm voxels): the
// tensors follow it bent onto the white matter, or as it lies when the
// alignment is turned off.
TEST(ImportInputKinds, TractAtlasIsAlignedUnlessTurnedOff)
{
  const Ball                  b = MakeBall(true, false);
  vexa_test::ScratchDirectory scratch("import-atlas");
  WriteFloat(scratch / "t1.mha", b.t1);
  WriteFloat(scratch / "labels.mha", b.truth);
  // Made on the T1 grid, so that the atlas, the truth and the result can be compared voxel by
  // voxel.
  const FloatImageType::Pointer atlas = NewImageOnGrid<FloatImageType>(b.t1, true);
  const std::size_t             voxels = atlas->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t n = 0; n < voxels; ++n)
  {
    const FloatImageType::PointType p = PointOf(b.t1, n);
    // The same radius as the white matter, with the centre moved 5 mm along physical z.
    const double r = std::sqrt((p[0] - kCentre[0]) * (p[0] - kCentre[0]) + (p[1] - kCentre[1]) * (p[1] - kCentre[1]) +
                               (p[2] - kCentre[2] - 5.0) * (p[2] - kCentre[2] - 5.0));
    // Label 3, the genu of the corpus callosum, runs left-right.
    atlas->GetBufferPointer()[n] = r < kWhiteRadius ? 3.0f : 0.0f;
  }
  WriteFloat(scratch / "atlas.mha", atlas);
  // Both settings run on the same files, so a difference between the results comes from the
  // alignment.
  for (const bool align : { true, false })
  {
    SCOPED_TRACE(align ? "aligned" : "as it lies");
    ImportInputs inputs;
    inputs.t1 = scratch / "t1.mha";
    inputs.labels = scratch / "labels.mha";
    inputs.labelMap = "1=wm,2=gm,3=csf";
    inputs.tractAtlas = scratch / "atlas.mha";
    inputs.tractDirections = "jhu";
    inputs.alignTractAtlas = align;
    DatasetImporter importer;
    importer.SetInputs(inputs);
    importer.SetNumberOfThreads(2);
    importer.SetMeshSpacing(10.0);
    const std::string dataset = scratch / (align ? "aligned" : "raw");
    importer.Import(dataset);
    // The atlas as the importer used it for the tensors, which is the input itself when the
    // alignment is off.
    const FloatImageType::Pointer used = importer.GetTractAtlas();
    ASSERT_TRUE(used);
    const TensorImageType::Pointer tensors = ReadTensors(dataset + "/dti.mha");
    std::size_t                    tract = 0;
    std::size_t                    inWhite = 0;
    std::size_t                    changed = 0;
    std::size_t                    leftRight = 0;
    std::size_t                    white = 0;
    for (std::size_t n = 0; n < voxels; ++n)
    {
      const bool isWhite = b.truth->GetBufferPointer()[n] == 1.0f;
      // Counts voxels where the used atlas differs from the input: some must when it is aligned,
      // none when it is not.
      changed += used->GetBufferPointer()[n] != atlas->GetBufferPointer()[n];
      if (used->GetBufferPointer()[n] == 3.0f)
      {
        ++tract;
        inWhite += isWhite;
      }
      if (isWhite)
      {
        double e[3];
        double fa;
        PrincipalDirection(tensors->GetBufferPointer()[n], e, fa);
        ++white;
        // The absolute value is taken because a direction and its opposite are the same axis.
        // Above 0.99 the axis is within about 8 degrees of left-right. Voxels of white matter that
        // the atlas misses count against the share.
        leftRight += used->GetBufferPointer()[n] == 3.0f && std::abs(e[0]) > 0.99;
      }
    }
    // The maximum with 1 avoids a division by zero; an atlas without a label gives 0, which fails
    // the aligned case.
    const double share = double(inWhite) / static_cast<double>(std::max<std::size_t>(tract, 1));
    if (align)
    {
      EXPECT_GT(changed, 0u);
      EXPECT_GE(share, 0.95);
      // The alignment must cover the white matter, not just lie inside it, or too few tensors
      // would take the tract's direction.
      EXPECT_GE(double(leftRight), 0.95 * double(white));
    }
    else
    {
      EXPECT_EQ(changed, 0u);
      // Two balls of radius 24 whose centres are 5 mm apart share about 84 per cent of their
      // volume, so the limit of 0.9 confirms that the atlas started out of place.
      EXPECT_LT(share, 0.9);
    }
  }
}

TEST(TissueSegmenter, RecoversTheTissuesOfABiasedScan)
{
  {
    // The 20 per cent bias brings white matter at the dark end to 110 * 0.8 = 88, and grey matter
    // at the bright end can exceed that, so intensity thresholds alone could not separate the two.
    const Ball              b = MakeBall(true, true);
    LabelImageType::Pointer mask = NewImageOnGrid<LabelImageType>(b.t1);
    const std::size_t       voxels = b.t1->GetLargestPossibleRegion().GetNumberOfPixels();
    for (std::size_t n = 0; n < voxels; ++n)
    {
      // The true brain serves as the mask, so the test is about the segmentation and not about
      // finding the brain.
      mask->GetBufferPointer()[n] = b.truth->GetBufferPointer()[n] > 0.0f;
    }
    TissueSegmenter segmenter;
    segmenter.SetNumberOfThreads(2);
    segmenter.Segment(b.t1, mask);
    std::size_t inside = 0;
    std::size_t right = 0;
    double      volume[3] = {};
    double      truthVolume[3] = {};
    for (std::size_t n = 0; n < voxels; ++n)
    {
      if (mask->GetBufferPointer()[n] == 0)
      {
        continue;
      }
      ++inside;
      const float p[3] = { segmenter.GetProbability(TissueSegmenter::White)->GetBufferPointer()[n],
                           segmenter.GetProbability(TissueSegmenter::Gray)->GetBufferPointer()[n],
                           segmenter.GetProbability(TissueSegmenter::Csf)->GetBufferPointer()[n] };
      // The probabilities stand in the order white, grey, fluid, so the index of the largest plus
      // one is the value used in the truth.
      const int   best = static_cast<int>(std::max_element(p, p + 3) - p);
      right += best + 1 == static_cast<int>(b.truth->GetBufferPointer()[n]);
      for (int t = 0; t < 3; ++t)
      {
        // Sums of shares are volumes in voxels. The truth is taken from the soft maps, so voxels
        // mixed at the boundaries are compared by how much of each tissue they hold.
        volume[t] += p[t];
        truthVolume[t] += b.maps[t]->GetBufferPointer()[n];
      }
    }
    EXPECT_GT(double(right) / static_cast<double>(inside), 0.93);
    for (int t = 0; t < 3; ++t)
    {
      // Guards against a tissue that grows at the cost of a thin neighbour, which the overall
      // share of right voxels could hide.
      EXPECT_NEAR(volume[t] / truthVolume[t], 1.0, 0.15) << "tissue " << t;
    }
  }
}

// Fluid that a scan blurs into the cortex: a brain whose whole outer shell
// has grey-matter intensity gets fluid beyond a cortical ribbon, while grey
// matter next to white matter and a deep nucleus stay grey; a brain that
// shows its fluid keeps the grey matter its intensities give.
TEST(TissueSegmenter, FluidBeyondTheCortexOnlyWhereTheScanHidesIt)
{
  const struct
  {
    const char * name;
    bool         visibleFluid;
  } cases[] = { { "fluid blurred into the cortex", false }, { "fluid visible", true } };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    // A finer grid of 1 mm, so that distances from the white matter can be read off as voxel
    // counts.
    const FloatImageType::Pointer t1 = MakeVolume(64, 1.0, false);
    LabelImageType::Pointer       mask = NewImageOnGrid<LabelImageType>(t1);
    const std::size_t             voxels = t1->GetLargestPossibleRegion().GetNumberOfPixels();
    // The offset of voxel (x, y, z) in the buffer, x fastest; the checks below pick single voxels
    // with it.
    auto                          at = [](int x, int y, int z) { return (std::size_t(z) * 64 + y) * 64 + x; };
    std::uint32_t                 state = 777u;
    for (std::size_t n = 0; n < voxels; ++n)
    {
      const double x = double(n % 64) - 31.5;
      const double y = double((n / 64) % 64) - 31.5;
      const double z = double(n / 4096) - 31.5;
      const double r = std::sqrt(x * x + y * y + z * z);
      // Distance from the middle of a ventricle that sits 8 mm off centre along y. With its radius
      // of 3 mm it begins 5 mm out, clear of the nucleus, and stays inside the white matter.
      const double ventricle = std::sqrt(x * x + (y - 8.0) * (y - 8.0) + z * z);
      double       value = 0.0;
      if (r < 30.0)
      {
        // White matter 110, grey 80, fluid 30.
        value = r < 4.0 ? 80.0 : (ventricle < 3.0 ? 30.0 : (r < 16.0 ? 110.0 : 80.0));
        // The visible case turns the outer 6 mm into fluid, so the grey matter ends at 24 mm. In
        // the other case everything from 16 to 30 mm is as bright as grey matter.
        if (c.visibleFluid && r >= 24.0)
        {
          value = 30.0;
        }
        // The state restarts for each case and advances inside the brain, so both cases carry the
        // same noise, within 3 either way.
        state = state * 1664525u + 1013904223u;
        value += (state / 4294967296.0 - 0.5) * 6.0;
      }
      t1->GetBufferPointer()[n] = static_cast<float>(value);
      mask->GetBufferPointer()[n] = r < 30.0;
    }
    TissueSegmenter segmenter;
    segmenter.SetNumberOfThreads(2);
    // The scan has no bias field, so the correction is left out and the result depends on the
    // tissue model alone.
    segmenter.SetBiasCorrection(false);
    segmenter.Segment(t1, mask);
    const float * gray = segmenter.GetProbability(TissueSegmenter::Gray)->GetBufferPointer();
    const float * csf = segmenter.GetProbability(TissueSegmenter::Csf)->GetBufferPointer();
    // Along +x from the centre: the nucleus, the cortex 1 mm beyond white
    // matter, grey matter or the shell 6 and 13 mm beyond it.
    EXPECT_GT(gray[at(32, 32, 32)], 0.9f) << "deep nucleus";
    // Voxel 48 is at x = 48 - 31.5 = 16.5 mm, just past the white matter, which ends at 16. Cortex
    // here must survive in both cases.
    EXPECT_GT(gray[at(48, 32, 32)], 0.8f) << "cortex next to white matter";
    EXPECT_GT(csf[at(31, 40, 31)], 0.9f) << "ventricle";
    if (c.visibleFluid)
    {
      // Voxel 54 is at 22.5 mm, still inside the grey matter. It guards against cutting every
      // cortex down to a ribbon when the scan shows where the fluid starts.
      EXPECT_GT(gray[at(54, 32, 32)], 0.8f) << "grey matter 6 mm out";
      EXPECT_GT(csf[at(60, 32, 32)], 0.9f) << "the shell";
    }
    else
    {
      EXPECT_GT(csf[at(60, 32, 32)], 0.9f) << "the shell 13 mm out";
      // Voxel 60, at 28.5 mm, has grey intensity in this case, so it can become fluid only through
      // its distance from the white matter.
      EXPECT_LT(gray[at(60, 32, 32)], 0.1f) << "the shell 13 mm out";
    }
  }
}

// A white-matter tract along one physical axis: the structure of the white
// matter gives its direction, an atlas label overrides it (mirrored by side),
// and fluid is isotropic free water.
TEST(TensorSynthesizer, DirectionsFromGeometryAndAtlas)
{
  for (const bool rotated : { false, true })
  {
    SCOPED_TRACE(rotated ? "rotated grid" : "identity grid");
    const FloatImageType::Pointer reference = MakeVolume(24, 2.0, rotated);
    // The last two maps get no tissue here; they are passed along because Synthesize takes five.
    FloatImageType::Pointer       maps[5];
    for (auto & m : maps)
    {
      m = NewImageOnGrid<FloatImageType>(reference, true);
    }
    FloatImageType::Pointer atlas = NewImageOnGrid<FloatImageType>(reference, true);
    const std::size_t       voxels = reference->GetLargestPossibleRegion().GetNumberOfPixels();
    // The tract: |x - c| and |z - c| below 5 mm, along physical y.
    FloatImageType::PointType       centre;
    itk::ContinuousIndex<double, 3> half;
    half.Fill(11.5);
    reference->TransformContinuousIndexToPhysicalPoint(half, centre);
    // The physical positions are kept, as the checks after the synthesis need them again.
    std::vector<FloatImageType::PointType> points(voxels);
    for (std::size_t n = 0; n < voxels; ++n)
    {
      FloatImageType::IndexType index;
      index[0] = n % 24;
      index[1] = (n / 24) % 24;
      index[2] = n / (24 * 24);
      reference->TransformIndexToPhysicalPoint(index, points[n]);
      const FloatImageType::PointType & p = points[n];
      // The tract is a square rod along physical y, so on the rotated grid it runs across the
      // voxel rows. A direction given in grid axes would then fail.
      const bool                        tract = std::abs(p[0] - centre[0]) < 5.0 && std::abs(p[2] - centre[2]) < 5.0;
      const bool                        fluid = std::abs(p[2] - centre[2]) > 18.0;
      // Each voxel belongs wholly to one of the three tissues: the fluid starts 18 mm from the
      // centre in z, far from the tract, and the grey matter takes the rest.
      maps[0]->GetBufferPointer()[n] = tract ? 1.0f : 0.0f;
      maps[1]->GetBufferPointer()[n] = !tract && !fluid ? 1.0f : 0.0f;
      maps[2]->GetBufferPointer()[n] = fluid ? 1.0f : 0.0f;
      // Label 7 (a right-sided tract) covers the tract's half at small y.
      atlas->GetBufferPointer()[n] = tract && p[1] < centre[1] - 6.0 ? 7.0f : 0.0f;
    }
    const FloatImageType * input[5] = { maps[0], maps[1], maps[2], maps[3], maps[4] };
    TensorSynthesizer      synthesizer;
    synthesizer.SetNumberOfThreads(2);
    // This must run before the atlas is set, so that the directions come from the shape of the
    // white matter alone.
    const TensorImageType::Pointer fromGeometry = synthesizer.Synthesize(input);
    TractDirectionTable            table = TractDirectionTable::Load("jhu");
    // The table is passed by address, so it has to stay in scope until the second synthesis is
    // done.
    synthesizer.SetTractAtlas(atlas, &table, centre[0]);
    const TensorImageType::Pointer fromAtlas = synthesizer.Synthesize(input);
    std::size_t                    checked = 0;
    for (std::size_t n = 0; n < voxels; ++n)
    {
      const FloatImageType::PointType & p = points[n];
      double                            e[3];
      double                            fa;
      // The core of the tract, away from its sides and from the ends of the grid, where the local
      // shape is less clear.
      if (std::abs(p[0] - centre[0]) < 2.0 && std::abs(p[2] - centre[2]) < 2.0 && std::abs(p[1] - centre[1]) < 10.0)
      {
        PrincipalDirection(fromGeometry->GetBufferPointer()[n], e, fa);
        // Within about 18 degrees of physical y, the sign being irrelevant.
        EXPECT_GT(std::abs(e[1]), 0.95);
        EXPECT_NEAR(fa, 0.41, 0.03);
        ++checked;
      }
      if (atlas->GetBufferPointer()[n] == 7.0f)
      {
        // The corticospinal tract runs superior-inferior.
        PrincipalDirection(fromAtlas->GetBufferPointer()[n], e, fa);
        // The same voxels lie in a tract along y, so a direction along z can come from the atlas
        // and not from the geometry.
        EXPECT_GT(std::abs(e[2]), 0.99);
      }
      if (maps[2]->GetBufferPointer()[n] == 1.0f)
      {
        // Elements 0, 3 and 1 are xx, yy and xy: equal on the diagonal and zero beside it, as free
        // water has no preferred direction.
        const DiffusionTensor & t = fromGeometry->GetBufferPointer()[n];
        EXPECT_NEAR(t.GetElement(0), 3.0e-3, 1e-7);
        EXPECT_NEAR(t.GetElement(3), 3.0e-3, 1e-7);
        EXPECT_NEAR(t.GetElement(1), 0.0, 1e-9);
      }
    }
    // Makes sure the condition on the core picked voxels at all; otherwise its checks would pass
    // by never running.
    EXPECT_GT(checked, 10u);
  }
}

// An atlas drawn on another brain: an ellipsoid of two labels, off the
// subject's ball of white matter in fluid, shifted along physical x, or also
// longer than the ball, which no rigid shift fits. Bent onto the white
// matter it must lie in it, centred, with its labels unblended, on their
// sides and hardly shrunk, identically for any thread count.
TEST(AtlasAligner, BendsAShiftedAtlasOntoTheWhiteMatter)
{
  // At 1 mm the grid reaches 23.5 mm from its centre, and the longest atlas ends at 3 + 15 = 18
  // mm, so nothing is cut off on either grid.
  constexpr unsigned int kGrid = 48;
  constexpr double       kRadius = 12.0;
  // A rigid shift at best puts 80 per cent of the longer atlas in the ball.
  const struct
  {
    const char * name;
    double       shift;   // mm along x
    double       radiusX; // mm
    double       least;   // share in white matter once aligned
  } cases[] = { { "shifted", 4.0, kRadius, 0.98 }, { "shifted and longer", 3.0, 15.0, 0.92 } };
  for (const auto & c : cases)
    for (const bool rotated : { false, true })
    {
      SCOPED_TRACE(std::string(c.name) + (rotated ? ", rotated grid" : ", identity grid"));
      const FloatImageType::Pointer   white = MakeVolume(kGrid, 1.0, rotated);
      const FloatImageType::Pointer   atlas = NewImageOnGrid<FloatImageType>(white, true);
      FloatImageType::PointType       centre;
      itk::ContinuousIndex<double, 3> middle;
      middle.Fill(0.5 * (kGrid - 1));
      white->TransformContinuousIndexToPhysicalPoint(middle, centre);
      const std::size_t                      voxels = white->GetLargestPossibleRegion().GetNumberOfPixels();
      std::vector<FloatImageType::PointType> points(voxels);
      // One formula for both shapes: no shift and a radius of kRadius along x give the ball of
      // white matter, the values of the case give the atlas.
      auto inEllipsoid = [&](const FloatImageType::PointType & p, double shift, double rx)
      {
        const double x = (p[0] - centre[0] - shift) / rx;
        const double y = (p[1] - centre[1]) / kRadius;
        const double z = (p[2] - centre[2]) / kRadius;
        return x * x + y * y + z * z < 1.0;
      };
      for (std::size_t n = 0; n < voxels; ++n)
      {
        FloatImageType::IndexType index;
        index[0] = n % kGrid;
        index[1] = (n / kGrid) % kGrid;
        index[2] = n / (kGrid * kGrid);
        white->TransformIndexToPhysicalPoint(index, points[n]);
        white->GetBufferPointer()[n] = inEllipsoid(points[n], 0.0, kRadius) ? 1.0f : 0.0f;
        if (inEllipsoid(points[n], c.shift, c.radiusX))
        {
          // The two labels meet in the plane y = centre, at right angles to the shift, so the
          // shift itself moves no voxel from one label to the other.
          atlas->GetBufferPointer()[n] = points[n][1] < centre[1] ? 3.0f : 5.0f;
        }
      }
      // Share of the atlas in white matter and the atlas's centroid offset
      // along x.
      struct Fit
      {
        std::size_t voxels = 0;
        double      inWhite = 0.0;
        double      offset = 0.0;
      };
      // Measures an atlas and checks its labels on the way, so it is run on the input as well as
      // on the result.
      auto fit = [&](const FloatImageType * labels)
      {
        Fit f;
        for (std::size_t n = 0; n < voxels; ++n)
        {
          const float label = labels->GetBufferPointer()[n];
          if (label == 0.0f)
          {
            continue;
          }
          // A value between 3 and 5, such as 4, would mean that the labels were interpolated.
          EXPECT_TRUE(label == 3.0f || label == 5.0f) << label;
          // Labels stay on their side of the y midplane (but for the voxels
          // by it, which nearest-neighbour sampling may give either).
          if (std::abs(points[n][1] - centre[1]) > 1.0)
          {
            EXPECT_EQ(label, points[n][1] < centre[1] ? 3.0f : 5.0f);
          }
          ++f.voxels;
          f.inWhite += white->GetBufferPointer()[n];
          f.offset += points[n][0] - centre[0];
        }
        // The maximum with 1 lets an atlas that lost all its labels come out as a share of 0,
        // which fails below, instead of a division by zero.
        f.inWhite /= static_cast<double>(std::max<std::size_t>(f.voxels, 1));
        f.offset /= static_cast<double>(std::max<std::size_t>(f.voxels, 1));
        return f;
      };
      const Fit before = fit(atlas);
      // A check of the test's own setup: two balls of radius 12 that are 4 mm apart share about 75
      // per cent, so there is something to improve.
      ASSERT_LT(before.inWhite, 0.8);
      ASSERT_NEAR(before.offset, c.shift, 0.2);

      AtlasAligner aligner;
      aligner.SetNumberOfThreads(1);
      const FloatImageType::Pointer aligned = aligner.Align(atlas, white);
      ASSERT_TRUE(aligned);
      EXPECT_TRUE(SameGrid(aligned, white));
      const Fit after = fit(aligned);
      std::printf("atlas in white matter: %.3f before, %.3f after; offset %.2f mm, then %.2f mm; mean displacement "
                  "%.2f mm\n",
                  before.inWhite,
                  after.inWhite,
                  before.offset,
                  after.offset,
                  aligner.GetMeanDisplacement());
      EXPECT_GE(after.inWhite, c.least);
      EXPECT_LT(std::abs(after.offset), 1.0);
      // Shrinking the atlas to a few voxels would also put it in white matter, so its size is
      // bounded. The ball has 12 / 15 = 0.8 of the volume of the longer atlas, which sets the
      // limit.
      EXPECT_GE(double(after.voxels), 0.8 * double(before.voxels));
      // At least 2 mm on average for the first case and 1.5 mm for the second: the aligner must
      // report a movement in keeping with the shift.
      EXPECT_GT(aligner.GetMeanDisplacement(), 0.5 * c.shift);
      // The far end of the atlas sticks out by the shift plus its extra length. With 2 mm to spare
      // the limits are 6 mm and 8 mm, which rules out wild local bending.
      EXPECT_LT(aligner.GetLargestDisplacement(), c.shift + c.radiusX - kRadius + 2.0);

      AtlasAligner parallel;
      parallel.SetNumberOfThreads(3);
      const FloatImageType::Pointer again = parallel.Align(atlas, white);
      // Exact equality, without a tolerance, so the result may not depend on how the work is split
      // among threads.
      EXPECT_TRUE(
        std::equal(aligned->GetBufferPointer(), aligned->GetBufferPointer() + voxels, again->GetBufferPointer()));
    }
}

// Nothing to align (a subject with no white matter, an atlas with no
// label): the atlas comes back as it was, on its grid.
TEST(AtlasAligner, NothingToAlignLeavesTheAtlas)
{
  const FloatImageType::Pointer empty = MakeVolume(12, 2.0, true);
  AtlasAligner                  aligner;
  // The same image serves as atlas and white matter, so both reasons for having nothing to align
  // apply at once.
  const FloatImageType::Pointer aligned = aligner.Align(empty, empty);
  ASSERT_TRUE(aligned);
  EXPECT_TRUE(SameGrid(aligned, empty));
  const std::size_t voxels = empty->GetLargestPossibleRegion().GetNumberOfPixels();
  EXPECT_EQ(std::count(aligned->GetBufferPointer(), aligned->GetBufferPointer() + voxels, 0.0f), long(voxels));
  // Compared exactly, as no movement at all is expected, not a small one.
  EXPECT_EQ(aligner.GetMeanDisplacement(), 0.0);
}

TEST(TractDirectionTable, SidesAndFileEntries)
{
  const TractDirectionTable jhu = TractDirectionTable::Load("jhu");
  EXPECT_EQ(jhu.GetSize(), 48u);
  struct Case
  {
    int    label;
    bool   left;
    // Only the sign of x is used; the size shows roughly the slant. Label 1 appears with both
    // sides and must flip, while 17 and 18 are asked for on their own sides and lean opposite
    // ways.
    double x;
  } cases[] = { { 1, true, 0.6 }, { 1, false, -0.6 }, { 17, true, -0.3 }, { 18, false, 0.3 }, { 4, false, 1.0 } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.label);
    double e[3];
    ASSERT_TRUE(jhu.Direction(c.label, c.left, e));
    const double norm = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    EXPECT_NEAR(norm, 1.0, 1e-12);
    // The product is positive when the two signs agree, so the check leaves the exact angle open.
    EXPECT_GT(e[0] * c.x, 0.0);
  }
  double e[3];
  // One past the last of the 48 labels: the lookup reports that it has no direction.
  EXPECT_FALSE(jhu.Direction(49, true, e));

  vexa_test::ScratchDirectory scratch("import-table");
  {
    // The scope closes the file before the table is loaded from it.
    std::ofstream out(scratch / "table.txt");
    // Covers a comment line, an empty line, a comment after an entry, a vector that is not of unit
    // length, and entries for the middle (M) and the right side (R).
    out << "# label x y z side\n3 0 0 2 M\n\n9 1 1 0 R # comment\n";
  }
  const TractDirectionTable own = TractDirectionTable::Load(scratch / "table.txt");
  ASSERT_TRUE(own.Direction(9, true, e));
  // The entry (1, 1, 0) was given for the right side and is asked for on the left, so x changes
  // sign; scaled to unit length it is -1 / sqrt(2), about -0.707.
  EXPECT_NEAR(e[0], -std::sqrt(0.5), 1e-12);
  ASSERT_TRUE(own.Direction(3, false, e));
  // The vector (0, 0, 2) comes back with length 1.
  EXPECT_NEAR(e[2], 1.0, 1e-12);
}

} // namespace
} // namespace import_test
} // namespace vexa
