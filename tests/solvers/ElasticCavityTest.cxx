// The converged elastic solver against the linear-elastic solution of a
// pressurised spherical cavity in a ball whose surface does not move radially.
#include "infiltration/InfiltrationFixtures.h"
#include "masseffect/MassEffectFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{

using vexa_test::TestGenerator;
using Method = vexa::TumorMassEffectGenerator::SolverMethod;

// Lengths are in voxel indices. The centre 25.5 lies between voxels, and the ball spans 3.5 to
// 47.5, which leaves a background margin inside the indices 0 to 51.
constexpr int    GridSize = 52;
constexpr double Centre = (GridSize - 1) / 2.0;
constexpr double CavityRadius = 8.0;
constexpr double BallRadius = 22.0;
constexpr float  Young = 694e-6f; // MPa
constexpr float  Poisson = 0.4f;
constexpr float  Pressure = 1e-4f; // MPa

// Both tests share one generator that is prepared once. Solve() then changes only the tolerance
// and thread count, so differences between results come from those two settings.
class ElasticCavity : public ::testing::Test
{
protected:
  static void
  SetUpTestSuite()
  {
    labels = vexa_test::MakeLabels(GridSize,
                                   GridSize,
                                   GridSize,
                                   [](int x, int y, int z) -> unsigned char
                                   {
                                     const double r =
                                       std::sqrt((x - Centre) * (x - Centre) + (y - Centre) * (y - Centre) +
                                                 (z - Centre) * (z - Centre));
                                     // Voxel (25, 25, 25) has r = 0.87 and gets 5, (40, 25, 25)
                                     // has r = 14.5 and gets 1, and the corner (0, 0, 0) has r =
                                     // 44.2 and gets 0.
                                     return r <= CavityRadius ? 5 : (r <= BallRadius ? 1 : 0);
                                   });
    generator = new TestGenerator;
    generator->SetLabelImage(labels);
    generator->SetInitialMesh(vexa_test::MakeJitteredLattice(1, GridSize - 2, 2));
    generator->SetBrainElasticity(Young, Poisson);
    generator->SetInitialPressure(Pressure);
    // Directions all but exactly along the normals, as the symmetric solution has them.
    generator->SetKappa(1e6f);
    generator->SetDeformationSolver(Method::ConjugateGradient);
    generator->PrepareFirstLoadStep();
  }
  static void
  TearDownTestSuite()
  {
    delete generator;
    generator = nullptr;
    labels = nullptr;
  }

  // Returns the displacement by value, so a test can hold several results while later solves
  // overwrite the generator's own matrix.
  static vnl_matrix<float>
  Solve(double tolerance, unsigned int threads)
  {
    generator->SetSolverTolerance(tolerance);
    generator->SetNumberOfThreads(threads);
    generator->SolveDisplacementConjugateGradient();
    return generator->Displacement();
  }

  static TestGenerator *                    generator;
  static vexa_test::LabelImageType::Pointer labels;
};

TestGenerator *                    ElasticCavity::generator = nullptr;
vexa_test::LabelImageType::Pointer ElasticCavity::labels;

TEST_F(ElasticCavity, RadialDisplacementFollowsTheThickSphereSolution)
{
  const vnl_matrix<float> u = Solve(1e-6, 2);
  const auto *            mesh = generator->GetMesh();
  const unsigned int      n = mesh->GetNumberOfNodes();
  // Returns the node's distance from the centre and writes the outward unit vector to direction.
  // The node must not lie on the centre itself, because r is a divisor.
  auto                    radiusOf = [&](unsigned int i, double * direction)
  {
    const double * x = mesh->GetNodeCoordinates(i);
    double         r2 = 0.0;
    for (unsigned int k = 0; k < 3; ++k)
    {
      direction[k] = x[k] - Centre;
      r2 += direction[k] * direction[k];
    }
    const double r = std::sqrt(r2);
    for (unsigned int k = 0; k < 3; ++k)
    {
      direction[k] /= r;
    }
    return r;
  };
  // The cavity wall is where the load acts: a is the load-weighted mean
  // radius of the loaded nodes. The surface that does not move radially is
  // the mesh surface with the sliding band: b is their mean radius.
  double a = 0.0, load = 0.0;
  for (unsigned int i = 0; i < n; ++i)
  {
    // Unloaded nodes have weight zero, so the cavity wall needs no separate node test.
    const double f = generator->Forces().get_row(i).magnitude();
    double       d[3];
    a += f * radiusOf(i, d);
    load += f;
  }
  ASSERT_GT(load, 0.0);
  a /= load;
  std::vector<unsigned char> wall(n, 0);
  // Flags are set per node because neighbouring faces share nodes. Summing over faces would count
  // a node once for each face that holds it.
  for (const auto & face : vexa::MassEffectMesh::FindBoundaryFaces(*mesh, [](unsigned int) { return true; }))
  {
    for (unsigned int node : face.nodes)
    {
      wall[node] = 1;
    }
  }
  double       b = 0.0;
  unsigned int walls = 0;
  for (unsigned int i = 0; i < n; ++i)
  {
    if (wall[i] || generator->NodeTypes()[i] == vexa::TumorMassEffectGenerator::SlidingNode)
    {
      double d[3];
      b += radiusOf(i, d);
      ++walls;
    }
  }
  ASSERT_GT(walls, 100u);
  b /= walls;
  std::cout << "cavity radius " << a << " mm, outer radius " << b << " mm\n";
  // u(r) = B (1/r^2 - r/b^3), with sigma_rr(a) = -p: B = p / ((3 lambda + 2 mu) / b^3 + 4 mu / a^3).
  const double mu = Young / (2.0 * (1.0 + Poisson));
  const double lambda = Young * Poisson / ((1.0 - 2.0 * Poisson) * (1.0 + Poisson));
  // The displacement vanishes at r = b. Inserting it into sigma_rr = (lambda + 2 mu) u' + 2 lambda
  // u / r gives -B ((3 lambda + 2 mu) / b^3 + 4 mu / r^3), which must equal -p at r = a. With a =
  // 8 and b = 22, B is about 44.2 and u(11) about 0.32 mm.
  const double B = Pressure / ((3.0 * lambda + 2.0 * mu) / (b * b * b) + 4.0 * mu / (a * a * a));
  auto         analytic = [&](double r) { return B * (1.0 / (r * r) - r / (b * b * b)); };

  // With a half width of 1.25 the bands cover 9.75 to 17.25 without a gap, clear of both the
  // cavity wall and the outer surface.
  const double shells[] = { 11.0, 13.5, 16.0 };
  double       radialSquares = 0.0, tangentialSquares = 0.0;
  for (double shell : shells)
  {
    SCOPED_TRACE(shell);
    double       sum = 0.0, expected = 0.0;
    unsigned int count = 0;
    for (unsigned int i = 0; i < n; ++i)
    {
      double       d[3];
      const double r = radiusOf(i, d);
      if (std::fabs(r - shell) > 1.25)
      {
        continue;
      }
      const double radial = u(i, 0) * d[0] + u(i, 1) * d[1] + u(i, 2) * d[2];
      double       tangential2 = 0.0;
      for (unsigned int k = 0; k < 3; ++k)
      {
        const double t = u(i, k) - radial * d[k];
        tangential2 += t * t;
      }
      sum += radial;
      // The solution is evaluated at each node's own radius, so an uneven spread of nodes within
      // the band does not bias the ratio of the sums.
      expected += analytic(r);
      // These squares run on over all shells, unlike sum and expected, and give one overall rms
      // ratio. The symmetric solution has no tangential part.
      radialSquares += radial * radial;
      tangentialSquares += tangential2;
      ++count;
    }
    ASSERT_GT(count, 20u);
    std::cout << "r = " << shell << ": mean radial " << sum / count << " mm, elastic solution " << expected / count
              << " mm\n";
    EXPECT_NEAR(sum / expected, 1.0, 0.1);
  }
  std::cout << "tangential / radial (rms) " << std::sqrt(tangentialSquares / radialSquares) << "\n";
  EXPECT_LT(std::sqrt(tangentialSquares / radialSquares), 0.1);
}

TEST_F(ElasticCavity, TighterToleranceChangesLittleAndThreadsChangeNothing)
{
  const vnl_matrix<float> u = Solve(1e-6, 1);
  // This solve also leaves a different displacement behind, so the bitwise check below further
  // requires that a solve does not depend on the previous result.
  const vnl_matrix<float> tight = Solve(1e-7, 2);
  std::cout << "change with a tenfold tighter tolerance " << (tight - u).frobenius_norm() / u.frobenius_norm() << "\n";
  EXPECT_LT((tight - u).frobenius_norm(), 0.01 * u.frobenius_norm());
  const vnl_matrix<float> four = Solve(1e-6, 4);
  ASSERT_EQ(four.size(), u.size());
  // Compares bit patterns, so even a last-digit rounding difference fails. The size assertion
  // comes first because memcmp reads u.size() floats from both blocks.
  EXPECT_EQ(std::memcmp(four.data_block(), u.data_block(), u.size() * sizeof(float)), 0);
}

} // namespace
