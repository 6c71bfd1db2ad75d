// The default solvers reproduce, bit for bit, the results they gave before
// the converged solvers were added: checksums of both generators' fields on a
// small block, recorded with the code of that time.
#include "infiltration/InfiltrationFixtures.h"

#include "common/RandomGenerator.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace
{

using namespace vexa_test;

// FNV-1a over the bytes of an image buffer.
template<typename TImage>
std::uint64_t
Checksum(const TImage * image, std::uint64_t hash = 14695981039346656037ull)
{
  // The hash runs over the raw bytes, so it depends on the pixel type and the machine's byte order
  // as well as on the values.
  const auto *      bytes = reinterpret_cast<const unsigned char *>(image->GetBufferPointer());
  const std::size_t n = image->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(typename TImage::PixelType);
  for (std::size_t i = 0; i < n; ++i)
  {
    // The product wraps modulo 2^64, which is well defined for unsigned integers. Xor before
    // multiply makes the result depend on the order of the bytes.
    hash = (hash ^ bytes[i]) * 1099511628211ull;
  }
  return hash;
}

TEST(DefaultSolvers, ReproduceTheirEarlierResults)
{
  LabelImageType::Pointer labels = MakeBlockWithTumor(16, 2, 3.0);
  auto                    points = MakeJitteredLattice(3, 13, 2);

  // The random generator is a shared instance, so it must be seeded before the run that draws from
  // it.
  vexa::RandomGenerator::GetInstance()->Seed(87584359);
  TestGenerator mechanics;
  mechanics.SetLabelImage(labels);
  mechanics.SetInitialMesh(points);
  mechanics.SetBrainElasticity(694e-6f, 0.4f);
  mechanics.SetFalxElasticity(2000e-6f, 0.4f);
  mechanics.SetInitialPressure(0.002f);
  mechanics.SetIterations(2);
  mechanics.SetSolverIterations(10);
  mechanics.ComputeDeformation();
  // The inner call runs first and its result seeds the outer one: the forward field is hashed,
  // then the inverse, and one number covers both.
  const std::uint64_t deformation = Checksum(mechanics.GetInverseDeformation(), Checksum(mechanics.GetDeformation()));

  // Seeded again so that the second run does not depend on how many numbers the first one drew.
  vexa::RandomGenerator::GetInstance()->Seed(87584359);
  InfiltrationGenerator infiltration;
  infiltration.SetLabelImage(labels);
  infiltration.SetInitialMesh(points);
  infiltration.SetDTImage(MakeUniformTensors(labels, { 1.5f, 0.1f, 0.0f, 0.8f, 0.0f, 0.5f }));
  infiltration.SetReactionCoefficient(0.5f);
  infiltration.SetWhiteMatterTensorMultiplier(1.0f);
  infiltration.SetTimeStep(0.5f);
  infiltration.SetNumberOfTimeSteps(4);
  infiltration.SetEarlyTime(0.5f);
  infiltration.SetBodyForceCoefficient(0.05f);
  infiltration.SetIterations(2);
  infiltration.SetSolverIterations(10);
  infiltration.SetInfiltrationSolverIterations(10);
  infiltration.SetBrainElasticity(694e-6f, 0.4f);
  infiltration.SetFalxElasticity(2000e-6f, 0.4f);
  FloatImageType::Pointer map;
  // Standard output is captured around the computation to keep it out of the test's own output.
  testing::internal::CaptureStdout();
  infiltration.ComputeInfiltration(map);
  testing::internal::GetCapturedStdout();
  // map is null until ComputeInfiltration has set it, so it can be hashed only after the call.
  const std::uint64_t concentration = Checksum(infiltration.GetEarlyInfiltration(), Checksum(map.GetPointer()));
  const std::uint64_t bodyForce =
    Checksum(infiltration.GetInverseDeformation(), Checksum(infiltration.GetDeformation()));

  // One changed bit in a field is enough to alter its checksum. The three separate values show
  // which result moved, though not where in the image.
  EXPECT_EQ(deformation, 0xf8c942b4c2ac6283ull);
  EXPECT_EQ(concentration, 0x26feb3a165e1608cull);
  EXPECT_EQ(bodyForce, 0x0f2f1d02ee1e2818ull);
}

} // namespace
