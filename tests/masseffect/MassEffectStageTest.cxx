/*
 * Runs the mass effect stage end to end on a small block with a seed ball, then examines its log,
 * the files it writes and the data it leaves behind. The fixture builds the inputs, a test adjusts
 * parameters or inputs, and Run passes them through the stage and replaces the fixture's labels
 * and mesh with the results. After Run, a test that needs the healthy input again has to rebuild
 * it or use the copy kept from the data.
 */
#include "MassEffectFixtures.h"

#include "common/Exception.h"
#include "common/ImageIO.h"
#include "common/RandomGenerator.h"
#include "kelvane/MassEffectStage.h"
#include "kelvane/SimulationData.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <itkImageRegionConstIterator.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

using namespace vexa_test;

class MassEffectStage : public testing::Test
{
protected:
  void
  SetUp() override
  {
    directory = scratch.Path();
    prefix = directory + "/Vantrel";
    // Radius 0 on an even grid gives no tumour, so tumour voxels in the result stem from the seed.
    labels = MakeBlockWithTumor(24, 2, 0.0);
    // A seed ball of radius 3 at the centre.
    seed = MakeLabels(24,
                      24,
                      24,
                      [](int x, int y, int z) -> unsigned char
                      {
                        const double r2 = (x - 11.5) * (x - 11.5) + (y - 11.5) * (y - 11.5) + (z - 11.5) * (z - 11.5);
                        return r2 <= 9 ? 1 : 0;
                      });
    mesh = MakeLatticePoints(2, 21, 2);
    parameters = vexa::ZuvazAzoulationParameters::New();
    parameters->SetNumberOfThreads(3);
    // The generator is one shared instance, so it is seeded for each test; otherwise the draws
    // would depend on which tests ran before.
    vexa::RandomGenerator::GetInstance()->Seed(87584359);
  }
  void
  Run()
  {
    vexa::SimulationData data(parameters);
    data.OutputPath = directory + "/";
    data.DatasetName = "Vantrel";
    data.Seed = seed;
    data.HealthyLabels = labels;
    data.HealthyMesh = mesh;
    // The capture is ended two lines below. If the stage throws, that line is skipped and the
    // capture stays open for the caller to end.
    testing::internal::CaptureStdout();
    vexa::RunMassEffectStage(data);
    log = testing::internal::GetCapturedStdout();
    // From here on the members hold outputs. A second call of Run would start from the labels and
    // mesh of the first.
    labels = data.MassEffectLabels;
    mesh = data.MassEffectMesh;
    deformation = data.MassEffectDeformation;
    inverse = data.MassEffectInverseDeformation;
    healthyAfter = data.HealthyLabels;
  }
  vexa_test::ScratchDirectory              scratch{ "masseffect" };
  std::string                              directory, prefix, log;
  LabelImageType::Pointer                  labels, seed, healthyAfter;
  vtkSmartPointer<vtkUnstructuredGrid>     mesh;
  DisplacementFieldType::Pointer           deformation, inverse;
  vexa::ZuvazAzoulationParameters::Pointer parameters;
};

TEST_F(MassEffectStage, ZeroIterationsWriteZeroFieldsAndTheMarkedLabels)
{
  parameters->SetDeformationIterations(0);
  Run();
  // Searching backwards from position 0 can match only at the start, so this asserts that the log
  // begins with the line.
  EXPECT_EQ(log.rfind("Mass effect simulation...\n", 0), 0u) << log;
  LabelImageType::Pointer                              written = vexa::ReadLabelImage(prefix + "_warped_labels1.mha");
  DisplacementFieldType::Pointer                       def = vexa::ReadDisplacementField(prefix + "_def1.mha");
  DisplacementFieldType::Pointer                       inv = vexa::ReadDisplacementField(prefix + "_def1_inverse.mha");
  itk::ImageRegionConstIterator<LabelImageType>        s(seed, seed->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<LabelImageType>        w(written, written->GetLargestPossibleRegion());
  // The healthy labels are rebuilt because Run has replaced the fixture's own.
  LabelImageType::Pointer                              healthy = MakeBlockWithTumor(24, 2, 0.0);
  itk::ImageRegionConstIterator<LabelImageType>        h(healthy, seed->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<LabelImageType>        kept(healthyAfter, seed->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<DisplacementFieldType> d(def, def->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<DisplacementFieldType> i(inv, inv->GetLargestPossibleRegion());
  std::size_t                                          tumour = 0;
  // Only the seed's iterator is tested for the end. The others can move in step with it because
  // all the images have the same 24^3 region.
  for (; !s.IsAtEnd(); ++s, ++w, ++h, ++kept, ++d, ++i)
  {
    ASSERT_EQ(int(w.Get()), s.Get() ? 5 : int(h.Get()));
    ASSERT_EQ(kept.Get(), h.Get()) << "the seed is marked on a copy of the healthy labels";
    tumour += w.Get() == 5;
    ASSERT_EQ(d.Get().GetNorm(), 0.0f);
    ASSERT_EQ(i.Get().GetNorm(), 0.0f);
  }
  // The ball holds 136 voxels, 17 in each octant, so the limit shows that the seed really was
  // marked.
  EXPECT_GT(tumour, 100u);
  EXPECT_EQ(deformation->GetLargestPossibleRegion(), labels->GetLargestPossibleRegion());
  EXPECT_GT(mesh->GetNumberOfCells(), 0);
}

TEST_F(MassEffectStage, OneStepEnlargesTheTumour)
{
  parameters->SetDeformationIterations(1);
  parameters->SetDeformationInitialPressure(20.0); // kPa
  Run();
  EXPECT_NE(log.find("  * Deformation iteration 1\n"), std::string::npos);
  EXPECT_NE(log.find("pressure = 20 kPa\n"), std::string::npos);
  // The count before is taken from the seed, since a run without iterations marks just those
  // voxels as tumour.
  std::size_t                                   before = 0, after = 0;
  itk::ImageRegionConstIterator<LabelImageType> s(seed, seed->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<LabelImageType> w(labels, labels->GetLargestPossibleRegion());
  for (; !s.IsAtEnd(); ++s, ++w)
  {
    before += s.Get() != 0;
    after += w.Get() == 5;
  }
  EXPECT_GT(after, before);
  // The written inverse is the generator's.
  DisplacementFieldType::Pointer inv = vexa::ReadDisplacementField(prefix + "_def1_inverse.mha");
  // This voxel lies 5.5 voxels from the centre along +x, beyond the seed's radius of 3. Tissue
  // pushed outwards there moves towards larger x, hence the positive sign expected below.
  LabelImageType::IndexType      index = { { 17, 11, 11 } };
  EXPECT_EQ(inv->GetPixel(index), inverse->GetPixel(index));
  EXPECT_GT(inverse->GetPixel(index)[0], 0.0f);
}

TEST_F(MassEffectStage, RejectsASeedOnAnotherGrid)
{
  // Only the x extent differs, 20 instead of 24, which is enough for the grids not to match.
  seed = MakeLabels(20, 24, 24, [](int, int, int) -> unsigned char { return 0; });
  testing::internal::CaptureStderr();
  EXPECT_THROW(Run(), vexa::Exception);
  // Run threw before it could end its capture of the standard output. Ending it here matters
  // because the test framework allows one such capture at a time, and the next test would fail to
  // start its own.
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("does not lie on the grid of the labels"), std::string::npos);
}

} // namespace
