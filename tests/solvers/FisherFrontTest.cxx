// The converged implicit diffusion step with the logistic reaction against
// the travelling waves of the Fisher-Kolmogorov equation
// u_t = div(D grad u) + rho u (1 - u).
#include "infiltration/InfiltrationFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace
{

using vexa_test::InfiltrationGenerator;
using Method = vexa::TumorMassEffectGenerator::SolverMethod;

constexpr double Spacing = 0.5; // mm, the mesh size
constexpr float  TimeStep = 0.1f;
constexpr float  Rho = 1.0f;

// A generator on a box mesh of white matter whose tensor is diag(dx, dy, dy),
// with the initial concentration start(x).
struct FrontRun
{
  FrontRun(int                                         nx,
           int                                         ny,
           int                                         nz,
           float                                       dx,
           float                                       dy,
           const std::function<bool(const double *)> & start,
           unsigned int                                threads)
  {
    labels = vexa_test::MakeLabels(int(nx * Spacing) + 2,
                                   int(ny * Spacing) + 2,
                                   int(nz * Spacing) + 2,
                                   [](int, int, int) -> unsigned char { return 1; });
    generator.SetWhiteMatterTensorMultiplier(1.0f);
    generator.SetReactionCoefficient(Rho);
    generator.SetTimeStep(TimeStep);
    generator.SetInfiltrationSolver(Method::ConjugateGradient);
    generator.SetNumberOfThreads(threads);
    generator.UseGrid(vexa_test::MakeBoxMesh(nx, ny, nz, Spacing),
                      labels,
                      vexa_test::MakeUniformTensors(labels, { dx, 0, 0, dy, 0, dy }));
    generator.PrepareDiffusion();
    const unsigned int n = generator.GetMesh()->GetNumberOfNodes();
    generator.Concentration().set_size(n);
    for (unsigned int i = 0; i < n; ++i)
    {
      generator.Concentration()[i] = start(generator.GetMesh()->GetNodeCoordinates(i)) ? 1.0f : 0.0f;
    }
  }
  void
  Advance(unsigned int steps)
  {
    for (unsigned int s = 0; s < steps; ++s)
    {
      generator.InfiltrationUpdate();
    }
  }
  // Where u falls through 0.5 along the nodes first, first + stride, ...
  double
  Crossing(unsigned int first, unsigned int stride, unsigned int count)
  {
    const auto & u = generator.Concentration();
    for (unsigned int k = 1; k < count; ++k)
    {
      const float previous = u[first + (k - 1) * stride], current = u[first + k * stride];
      if (previous >= 0.5f && current < 0.5f)
      {
        return Spacing * (k - 1 + (previous - 0.5) / (previous - current));
      }
    }
    return -1.0;
  }
  vexa_test::LabelImageType::Pointer labels;
  InfiltrationGenerator              generator;
};

// A planar front along x: the crossing moves at 2 sqrt(D rho) less the
// Bramson delay, and nothing arrives far ahead of it.
TEST(FisherFront, PlanarFrontMovesAtTheTravellingWaveSpeed)
{
  const int    nx = 140;
  const float  D = 1.0f;
  const double t1 = 10.0, t2 = 20.0;
  FrontRun     run(
    nx, 1, 1, D, D, [](const double * x) { return x[0] <= 5.0; }, 2);
  run.Advance(static_cast<unsigned int>(t1 / TimeStep + 0.5));
  const double       x1 = run.Crossing(0, 1, nx + 1);
  const unsigned int n = run.generator.GetMesh()->GetNumberOfNodes();
  auto               farAhead = [&](double front, double t)
  {
    float largest = 0.0f;
    for (unsigned int i = 0; i < n; ++i)
    {
      if (run.generator.GetMesh()->GetNodeCoordinates(i)[0] > front + 5.0 * std::sqrt(D * t))
      {
        largest = std::max(largest, run.generator.Concentration()[i]);
      }
    }
    return largest;
  };
  const float ahead1 = farAhead(x1, t1);
  run.Advance(static_cast<unsigned int>((t2 - t1) / TimeStep + 0.5));
  const double x2 = run.Crossing(0, 1, nx + 1);
  ASSERT_GT(x1, 0.0);
  ASSERT_GT(x2, x1);
  const double lambda = std::sqrt(Rho / D);
  const double expected = 2.0 * std::sqrt(D * Rho) - 3.0 / (2.0 * lambda) * std::log(t2 / t1) / (t2 - t1);
  const double speed = (x2 - x1) / (t2 - t1);
  std::cout << "front speed " << speed << " mm per unit time, travelling wave " << expected << "; ahead " << ahead1
            << " and " << farAhead(x2, t2) << "\n";
  EXPECT_NEAR(speed / expected, 1.0, 0.1);
  EXPECT_LT(ahead1, 1e-3f);
  EXPECT_LT(farAhead(x2, t2), 1e-3f);
}

// Tensors four times as diffusive along x as across: in coordinates scaled
// by sqrt(D) the front is a circle, so it advances twice as far along x.
// The blob starts in a corner, whose walls are planes of symmetry.
TEST(FisherFront, AnisotropicTensorsStretchTheFrontBySquareRootOfTheRatio)
{
  const int    nx = 80, ny = 40;
  const float  along = 4.0f, across = 1.0f;
  const double t1 = 3.0, t2 = 6.0;
  FrontRun     run(
    nx, ny, 1, along, across, [](const double * x) { return x[0] * x[0] + x[1] * x[1] <= 9.0; }, 2);
  run.Advance(static_cast<unsigned int>(t1 / TimeStep + 0.5));
  const double x1 = run.Crossing(0, 1, nx + 1), y1 = run.Crossing(0, nx + 1, ny + 1);
  run.Advance(static_cast<unsigned int>((t2 - t1) / TimeStep + 0.5));
  const double x2 = run.Crossing(0, 1, nx + 1), y2 = run.Crossing(0, nx + 1, ny + 1);
  ASSERT_GT(x1, 0.0);
  ASSERT_GT(y1, 0.0);
  ASSERT_GT(x2, x1);
  ASSERT_GT(y2, y1);
  const double ratio = (x2 - x1) / (y2 - y1);
  std::cout << "advance along " << x2 - x1 << " mm, across " << y2 - y1 << " mm, ratio " << ratio << ", expected "
            << std::sqrt(along / across) << "\n";
  EXPECT_NEAR(ratio / std::sqrt(along / across), 1.0, 0.2);
}

TEST(FisherFront, ThreadCountChangesNoBit)
{
  auto     start = [](const double * x) { return x[0] <= 5.0 && x[1] <= 3.0; };
  FrontRun one(60, 8, 1, 1.0f, 0.5f, start, 1);
  FrontRun four(60, 8, 1, 1.0f, 0.5f, start, 4);
  one.Advance(20);
  four.Advance(20);
  const auto & a = one.generator.Concentration();
  const auto & b = four.generator.Concentration();
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data_block(), b.data_block(), a.size() * sizeof(float)), 0);
}

} // namespace
