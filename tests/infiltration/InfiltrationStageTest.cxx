/*
 * Runs the tensor and infiltration stages on small synthetic volumes and checks the returned data,
 * the written files and the printed text. The fixture builds a cubic block with a central tumour,
 * a matching seed, a mesh, uniform tensors and a zero deformation, which Fill hands to a
 * SimulationData. A helper then runs one stage and copies its results back over the fixture's
 * members, so the same member is input before the run and output after it. Tests therefore change
 * parameters and volumes first, run once, and rebuild the input where they need to compare with
 * it. The last test passes only parameters, through RunSimulation.
 */
#include "InfiltrationFixtures.h"

#include "common/Exception.h"
#include "common/ImageIO.h"
#include "dti/DTImageReader.h"
#include "kelvane/InfiltrationStage.h"
#include "kelvane/RunSimulation.h"
#include "kelvane/SimulationData.h"
#include "support/ScratchDirectory.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionConstIteratorWithIndex.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace
{

using namespace vexa_test;

// True for anything stat can reach, a directory as well as a file; a path that cannot be examined
// counts as absent.
bool
FileExists(const std::string & path)
{
  struct stat s;
  return stat(path.c_str(), &s) == 0;
}

// Holds one run's inputs and outputs. GoogleTest makes a new object for each test, so replaced
// volumes do not carry over to the next one.
class Stages : public testing::Test
{
protected:
  // Not const, because a derived fixture sets another size in its constructor, which runs before
  // SetUp reads it.
  int kSize = 18;

  // The labels come first: the tensors, the zero field and the probability maps take their grid
  // from them.
  void
  SetUp() override
  {
    directory = scratch.Path();
    prefix = directory + "/Vantrel";
    // The mass-effect stage's result: labels with the seed as tumour.
    labels = MakeBlockWithTumor(kSize, 2, 3.0);
    // For size 18 the centre is 8.5, between voxels 8 and 9. Offsets are then 0.5, 1.5 or 2.5
    // along an axis, and the squared radius 9 admits 136 voxels, with z from 6 to 11.
    const double c = (kSize - 1) / 2.0;
    seed = MakeLabels(kSize,
                      kSize,
                      kSize,
                      [c](int x, int y, int z) -> unsigned char
                      { return (x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c) <= 9.0 ? 1 : 0; });
    mesh = MakeJitteredLattice(3, kSize - 3, 2);
    // Six values per symmetric tensor; elements 0, 3 and 5 are the diagonal, which the tensor test
    // relies on.
    tensors = MakeUniformTensors(labels, { 1.5f, 0.1f, 0.0f, 0.8f, 0.0f, 0.5f });
    zero = MakeField(labels, [](const itk::Point<double, 3> &) { return itk::Vector<float, 3>(0.0f); });
    // Map 0 is 1 everywhere and the other four are 0, so the maps sum to 1 at each voxel.
    for (int m = 0; m < 5; ++m)
    {
      probabilities.Append(MakeProbability(m == 0 ? 1.0f : 0.0f));
    }
    parameters = vexa::ZuvazAzoulationParameters::New();
    parameters->SetNumberOfThreads(3);
    parameters->SetInfiltrationIterations(3);
    // Three steps of 0.5 start at times 0, 0.5 and 1.0, so the early time 0.5 is met at the start
    // of the second step.
    parameters->SetInfiltrationTimeStep(0.5);
    parameters->SetInfiltrationEarlyTime(0.5);
    parameters->SetWhiteMatterTensorMultiplier(1.0);
    parameters->SetInfiltrationSolverIterations(5);
    parameters->SetDeformationSolverIterations(5);
    // The generator is a shared instance; seeding it again here keeps a test's random numbers
    // independent of the tests run before it.
    vexa::RandomGenerator::GetInstance()->Seed(87584359);
  }
  // Copies the grid of the current labels, so labels must be set first. Allocate leaves the pixels
  // undefined, hence the fill.
  FloatImageType::Pointer
  MakeProbability(float value)
  {
    FloatImageType::Pointer p = FloatImageType::New();
    p->CopyInformation(labels);
    p->SetRegions(labels->GetLargestPossibleRegion());
    p->Allocate();
    p->FillBuffer(value);
    return p;
  }
  // The run's data as the stages before leave it, from the fixture's volumes.
  void
  Fill(vexa::SimulationData & data)
  {
    // The trailing slash matters: path, dataset name and a suffix such as _infil.mha must join to
    // the names the tests look up through prefix.
    data.OutputPath = directory + "/";
    data.DatasetName = "Vantrel";
    data.Seed = seed;
    data.Probabilities = probabilities;
    data.MassEffectLabels = labels;
    data.MassEffectMesh = mesh;
    // No motion is its own inverse, so one zero field serves for both directions.
    data.MassEffectDeformation = zero;
    data.MassEffectInverseDeformation = zero;
  }
  // Replaces the fixture's tensors with the warped ones; a test that compares with the input has
  // to build that again.
  void
  RunTensors()
  {
    vexa::SimulationData data(parameters);
    Fill(data);
    data.Tensors = tensors;
    vexa::RunTensorStage(data);
    tensors = data.WarpedTensors;
  }
  // Overwrites labels and mesh with the final ones. Output is not captured here, because
  // GoogleTest allows one stdout capture at a time and a test that expects an exception must hold
  // the capture itself.
  void
  RunInfiltrationQuietly()
  {
    vexa::SimulationData data(parameters);
    Fill(data);
    data.WarpedTensors = tensors;
    vexa::RunInfiltrationStage(data);
    labels = data.FinalLabels;
    mesh = data.FinalMesh;
    bodyForce = data.BodyForceDeformation;
    infiltration = data.Infiltration;
    earlyInfiltration = data.EarlyInfiltration;
  }
  // For runs expected to succeed: an exception would leave this function before the capture is
  // closed.
  std::string
  RunInfiltration()
  {
    testing::internal::CaptureStdout();
    RunInfiltrationQuietly();
    return testing::internal::GetCapturedStdout();
  }

  vexa_test::ScratchDirectory              scratch{ "infiltration" };
  std::string                              directory, prefix;
  LabelImageType::Pointer                  labels, seed;
  vtkSmartPointer<vtkUnstructuredGrid>     mesh;
  TensorImageType::Pointer                 tensors;
  DisplacementFieldType::Pointer           zero, bodyForce;
  vexa::DynArray<FloatImageType::Pointer>  probabilities;
  FloatImageType::Pointer                  infiltration, earlyInfiltration;
  vexa::ZuvazAzoulationParameters::Pointer parameters;
};

TEST_F(Stages, TensorStageMakesTheSeedIsotropicBeforeTheWarp)
{
  // Built separately, since RunTensors replaces the member of the same content.
  TensorImageType::Pointer original = MakeUniformTensors(labels, { 1.5f, 0.1f, 0.0f, 0.8f, 0.0f, 0.5f });
  testing::internal::CaptureStdout();
  RunTensors();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log, "Modifying tensors in tumor seed region...\nWarping and destroying DTI...\n");

  // Without deformation the warp keeps every tensor: the identity in the
  // seed, the input elsewhere; the file holds the same.
  vexa::DTImageReader::Pointer reader = vexa::DTImageReader::New();
  reader->ReadFile((prefix + "_modified_dti.mha").c_str());
  const TensorImageType *                        written = reader->GetOutput();
  // The four iterators advance together and only the first is tested for the end, which needs
  // regions of equal size.
  itk::ImageRegionConstIterator<LabelImageType>  s(seed, seed->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<TensorImageType> t(tensors, tensors->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<TensorImageType> w(written, written->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<TensorImageType> o(original, original->GetLargestPossibleRegion());
  std::size_t                                    inSeed = 0;
  for (; !s.IsAtEnd(); ++s, ++t, ++w, ++o)
  {
    for (unsigned int k = 0; k < 6; ++k)
    {
      // In the seed, element 0 must change from 1.5 to 1 and element 1 from 0.1 to 0; outside they
      // keep 1.5 and 0.1.
      const float expected = s.Get() ? (k == 0 || k == 3 || k == 5 ? 1.0f : 0.0f) : o.Get().GetElement(k);
      ASSERT_NEAR(t.Get().GetElement(k), expected, 1e-6f) << k;
      // Read back with the eigenvalues floored, which rounds a little.
      ASSERT_NEAR(w.Get().GetElement(k), t.Get().GetElement(k), 1e-6f) << k;
    }
    inSeed += s.Get() != 0;
  }
  // Guards against a pass in which no seed voxel was compared; the fixture's sphere has 136.
  EXPECT_GT(inSeed, 50u);
}

TEST_F(Stages, TensorStageRefusesASeedOnAnotherGrid)
{
  // One voxel narrower along x than the labels, 17 against 18, while the other volumes still
  // match.
  seed = MakeLabels(kSize - 1, kSize, kSize, [](int, int, int) -> unsigned char { return 1; });
  testing::internal::CaptureStdout();
  EXPECT_TRUE(Contains(ErrorText([&] { RunTensors(); }), "does not lie on the grid"));
  // Ends the capture and drops its text; left open, it would make the next capture abort.
  testing::internal::GetCapturedStdout();
}

TEST_F(Stages, WithoutBodyForcesTheFieldsAreZeroAndTheLabelsUnchanged)
{
  // With no body force iterations nothing moves the tissue, so labels and deformations can be
  // compared exactly.
  parameters->SetInfiltrationBodyForceIterations(0);
  // No tissue at all in the slab z < 8, which the infiltration reaches.
  for (unsigned int m = 0; m < probabilities.GetSize(); ++m)
  {
    // Map 1 alone carries tissue, 0.6 at z of 8 and above. The seed spans z from 6 to 11, so it
    // reaches into the empty slab and the mask has something to remove there.
    probabilities[m] = MakeProbability(m == 1 ? 0.6f : 0.0f);
    itk::ImageRegionIteratorWithIndex<FloatImageType> it(probabilities[m],
                                                         probabilities[m]->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      if (it.GetIndex()[2] < 8)
      {
        it.Set(0.0f);
      }
    }
  }
  // RunInfiltration replaces labels, so the comparison needs its own copy of the input.
  LabelImageType::Pointer before = MakeBlockWithTumor(kSize, 2, 3.0);
  const std::string       log = RunInfiltration();
  // rfind with position 0 finds the text only at the very start of the log.
  EXPECT_EQ(log.rfind("Estimating infiltration...\n", 0), 0u) << log;
  EXPECT_TRUE(Contains(log, "Applying infiltration body forces...\n"));

  for (const char * suffix :
       { "_warped_labels2.mha", "_def2.mha", "_def2_inverse.mha", "_infil.mha", "_early_infil.mha" })
  {
    EXPECT_TRUE(FileExists(prefix + suffix)) << suffix;
  }
  LabelImageType::Pointer                              written = vexa::ReadLabelImage(prefix + "_warped_labels2.mha");
  DisplacementFieldType::Pointer                       def = vexa::ReadDisplacementField(prefix + "_def2.mha");
  DisplacementFieldType::Pointer                       inv = vexa::ReadDisplacementField(prefix + "_def2_inverse.mha");
  itk::ImageRegionConstIterator<LabelImageType>        b(before, before->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<LabelImageType>        w(written, written->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<DisplacementFieldType> d(def, def->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<DisplacementFieldType> i(inv, inv->GetLargestPossibleRegion());
  for (; !b.IsAtEnd(); ++b, ++w, ++d, ++i)
  {
    ASSERT_EQ(w.Get(), b.Get());
    ASSERT_EQ(d.Get().GetNorm(), 0.0f);
    ASSERT_EQ(i.Get().GetNorm(), 0.0f);
  }

  // Masked where there is no tissue; infiltrated just beyond.
  itk::ImageRegionConstIteratorWithIndex<FloatImageType> f(infiltration, infiltration->GetLargestPossibleRegion());
  // Walks the early map with the final map's region, so both must lie on the same grid.
  itk::ImageRegionConstIterator<FloatImageType>          e(earlyInfiltration, infiltration->GetLargestPossibleRegion());
  float                                                  nearSlab = 0;
  for (; !f.IsAtEnd(); ++f, ++e)
  {
    const auto & index = f.GetIndex();
    if (index[2] < 8)
    {
      ASSERT_EQ(f.Get(), 0.0f);
      ASSERT_EQ(e.Get(), 0.0f);
    }
    else if (index[2] == 8)
    {
      // Keeps the largest value in the first slice with tissue; a map masked everywhere would
      // leave it at 0.
      nearSlab = std::max(nearSlab, f.Get());
    }
  }
  EXPECT_GT(nearSlab, 0.3f);
}

// A block large enough for the deformation to fade before the brain's surface.
class LargeStages : public Stages
{
protected:
  // Runs before SetUp, so the volumes are built with 30 voxels a side and the centre moves to
  // 14.5.
  LargeStages() { kSize = 30; }
};

TEST_F(LargeStages, BodyForcesMoveTheLabelsOnlyAroundTheTumour)
{
  parameters->SetInfiltrationBodyForceIterations(1);
  parameters->SetInfiltrationBodyForceCoefficient(20.0);
  LabelImageType::Pointer before = MakeBlockWithTumor(kSize, 2, 3.0);
  const std::string       log = RunInfiltration();
  EXPECT_TRUE(Contains(log, "    Computing body forces with lambda = 20\n")) << log;

  // The tumour (radius 3) grows; nothing changes far from it.
  const double                                           c = (kSize - 1) / 2.0;
  std::size_t                                            grown = 0;
  itk::ImageRegionConstIteratorWithIndex<LabelImageType> w(labels, labels->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<LabelImageType>          b(before, before->GetLargestPossibleRegion());
  for (; !w.IsAtEnd(); ++w, ++b)
  {
    if (w.Get() == b.Get())
    {
      continue;
    }
    const auto & i = w.GetIndex();
    // The limit is twice the tumour's radius. A changed voxel at (20, 14, 14) lies about 5.55 from
    // the centre and passes; one at (21, 14, 14) lies about 6.54 away and fails.
    ASSERT_LT(std::sqrt((static_cast<double>(i[0]) - c) * (static_cast<double>(i[0]) - c) +
                        (static_cast<double>(i[1]) - c) * (static_cast<double>(i[1]) - c) +
                        (static_cast<double>(i[2]) - c) * (static_cast<double>(i[2]) - c)),
              6.0)
      << i;
    // Counts changed voxels that became label 5, the tumour; other changes are allowed within the
    // distance limit.
    grown += w.Get() == 5;
  }
  EXPECT_GT(grown, 20u);
  LabelImageType::Pointer                       written = vexa::ReadLabelImage(prefix + "_warped_labels2.mha");
  itk::ImageRegionConstIterator<LabelImageType> r(written, written->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<LabelImageType> m(labels, labels->GetLargestPossibleRegion());
  for (; !r.IsAtEnd(); ++r, ++m)
  {
    ASSERT_EQ(r.Get(), m.Get());
  }

  // The early map lies inside the final one.
  const std::size_t voxels = infiltration->GetLargestPossibleRegion().GetNumberOfPixels();
  // Compares by buffer offset, which pairs the same voxels because both maps share one grid. The
  // early map may exceed the final one by 0.001 at most, and fewer of its voxels may pass 0.1.
  std::size_t       early = 0, late = 0;
  for (std::size_t v = 0; v < voxels; ++v)
  {
    const float e = earlyInfiltration->GetBufferPointer()[v], f = infiltration->GetBufferPointer()[v];
    ASSERT_LE(e, f + 1e-3f) << v;
    early += e > 0.1f;
    late += f > 0.1f;
  }
  EXPECT_GT(late, early);
}

TEST_F(Stages, AnEarlyTimeNeverReachedStopsTheStageBeforeItWrites)
{
  parameters->SetInfiltrationIterations(2);
  // Two steps of 0.5 start at 0 and 0.5, so no step starts at or after 0.9.
  parameters->SetInfiltrationEarlyTime(0.9);
  parameters->SetInfiltrationBodyForceIterations(0);
  std::string text;
  testing::internal::CaptureStdout();
  text = ErrorText([&] { RunInfiltrationQuietly(); });
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(text, "early infiltration time 0.9 is never reached")) << text;
  // Neither a deformation nor an infiltration map may exist, so the error has to come before these
  // are written.
  EXPECT_FALSE(FileExists(prefix + "_def2.mha"));
  EXPECT_FALSE(FileExists(prefix + "_infil.mha"));
}

TEST_F(Stages, RunRefusesAnEarlyTimeTheClockNeverReaches)
{
  // 0.95 lies below 2 x 0.5 but after the start of the last step; 3.0 lies
  // below 31 x 0.1 but the summed clock starts its last step at 2.9999993.
  const struct
  {
    double early, dt;
    // Each case gives an early time, a step length and a step count. In the second, the product 30
    // x 0.1 would suggest that 3.0 is reached, but the summed clock falls just short.
    int    steps;
  } cases[] = { { 0.95, 0.5, 2 }, { 3.0, 0.1, 31 } };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.early);
    parameters->SetOutputDirectory(directory + "/run");
    parameters->SetDatasetName("Vantrel");
    parameters->SetInputDirectory(directory);
    // The test writes no seed.mha; the exact message expected below thus also shows that the time
    // is checked before a missing input is reported.
    parameters->SetDeformationSeedFileName(directory + "/seed.mha");
    parameters->SetInfiltrationEarlyTime(c.early);
    parameters->SetInfiltrationTimeStep(c.dt);
    parameters->SetInfiltrationIterations(c.steps);
    // Stays in place if nothing is thrown, so that the failed comparison says so.
    std::string message = "no exception";
    testing::internal::CaptureStdout();
    try
    {
      vexa::RunSimulation(parameters);
    }
    catch (const std::exception & e)
    {
      message = e.what();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(message, "Early infiltration time is invalid");
  }
}

} // namespace
