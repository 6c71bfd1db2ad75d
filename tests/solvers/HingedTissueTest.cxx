// Tissue that touches the rest of the mesh by one edge or one node turns
// freely about it: the converged elastic solve must not break down on the
// load such a piece carries, while a piece joined by a face keeps its share.
#include "masseffect/MassEffectFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{

using vexa_test::TestGenerator;

constexpr int Cubes = 3; // the block [0, 3]^3 of unit cubes

int
NodeIndex(int x, int y, int z)
{
  return x + (Cubes + 1) * (y + (Cubes + 1) * z);
}

// A conforming block: each cube split into the six tetrahedra along the
// paths from its lowest to its highest corner.
void
MakeBlock(std::vector<std::array<double, 3>> & points, std::vector<std::array<vtkIdType, 4>> & cells)
{
  for (int z = 0; z <= Cubes; ++z)
  {
    for (int y = 0; y <= Cubes; ++y)
    {
      for (int x = 0; x <= Cubes; ++x)
      {
        points.push_back({ double(x), double(y), double(z) });
      }
    }
  }
  int order[3] = { 0, 1, 2 };
  for (int z = 0; z < Cubes; ++z)
  {
    for (int y = 0; y < Cubes; ++y)
    {
      for (int x = 0; x < Cubes; ++x)
      {
        std::sort(order, order + 3);
        do
        {
          int                      c[3] = { x, y, z };
          std::array<vtkIdType, 4> cell;
          cell[0] = NodeIndex(c[0], c[1], c[2]);
          for (int step = 0; step < 3; ++step)
          {
            ++c[order[step]];
            cell[step + 1] = NodeIndex(c[0], c[1], c[2]);
          }
          cells.push_back(cell);
        } while (std::next_permutation(order, order + 3));
      }
    }
  }
}

struct Attachment
{
  const char * name;
  int          shared; // nodes the extra tetrahedron shares with the block
  bool         carriesLoad;
};

class HingedTissue : public ::testing::TestWithParam<Attachment>
{
};

TEST_P(HingedTissue, SolveConvergesAndOnlyAttachedTissueCarriesLoad)
{
  const Attachment &                    attachment = GetParam();
  std::vector<std::array<double, 3>>    points;
  std::vector<std::array<vtkIdType, 4>> cells;
  MakeBlock(points, cells);
  const unsigned int blockNodes = static_cast<unsigned int>(points.size());

  // The extra tetrahedron sits outside the face x = Cubes, on one node, one
  // edge or one triangle of that face.
  std::vector<vtkIdType> shared;
  for (const auto & cell : cells)
  {
    std::vector<vtkIdType> onFace;
    for (vtkIdType id : cell)
    {
      if (points[id][0] == Cubes && points[id][1] > 0 && points[id][2] > 0)
      {
        onFace.push_back(id);
      }
    }
    if (onFace.size() == 3)
    {
      shared.assign(onFace.begin(), onFace.begin() + attachment.shared);
      break;
    }
  }
  ASSERT_EQ(shared.size(), std::size_t(attachment.shared));
  std::array<double, 3> centre = { 0.0, 0.0, 0.0 };
  for (vtkIdType id : shared)
  {
    for (int k = 0; k < 3; ++k)
    {
      centre[k] += points[id][k] / static_cast<double>(shared.size());
    }
  }
  std::array<vtkIdType, 4> extra;
  std::copy(shared.begin(), shared.end(), extra.begin());
  const double offsets[3][3] = { { 0.8, 0.3, 0.1 }, { 0.6, -0.2, 0.5 }, { 0.7, 0.4, -0.4 } };
  for (int k = attachment.shared; k < 4; ++k)
  {
    const double * d = offsets[k - 1];
    points.push_back({ centre[0] + d[0], centre[1] + d[1], centre[2] + d[2] });
    extra[k] = static_cast<vtkIdType>(points.size() - 1);
  }
  cells.push_back(extra);

  TestGenerator generator;
  generator.SetDomainGrid(vexa_test::MakeGrid(points, cells));
  generator.UseDomainAsSimulationMesh();
  generator.SetBrainElasticity(694e-6f, 0.4f);
  generator.SetSolverTolerance(1e-8);
  const unsigned int n = static_cast<unsigned int>(points.size());
  generator.NodeLabels().Initialize(n, 1);
  generator.NodeTypes().assign(n, TestGenerator::FreeNode);
  for (unsigned int i = 0; i < blockNodes; ++i)
  {
    const auto & p = points[i];
    if (std::min({ p[0], p[1], p[2] }) == 0.0 || std::max({ p[0], p[1], p[2] }) == Cubes)
    {
      generator.NodeTypes()[i] = TestGenerator::FixedNode;
    }
  }
  // Free nodes off the brain surface, as next to the tumour.
  for (unsigned int i = blockNodes; i < n; ++i)
  {
    generator.NodeTypes()[i] = TestGenerator::TumorBoundaryNode;
  }
  generator.Forces().set_size(n, 3);
  generator.Forces().fill(0.0f);
  for (unsigned int i = blockNodes; i < n; ++i)
  {
    generator.Forces()(i, 2) = 1e-4f;
  }

  generator.SolveDisplacementConjugateGradient();
  ASSERT_EQ(generator.GetElasticSolves().size(), 1u);
  EXPECT_LT(generator.GetElasticSolves()[0].relativeResidual, 1e-6);
  float largest = 0.0f;
  for (unsigned int i = blockNodes; i < n; ++i)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      ASSERT_TRUE(std::isfinite(generator.Displacement()(i, k)));
      largest = std::max(largest, std::fabs(generator.Displacement()(i, k)));
    }
  }
  if (attachment.carriesLoad)
  {
    EXPECT_GT(largest, 1e-3f);
  }
  else
  {
    // It follows its fixed hinge.
    EXPECT_LT(largest, 1e-6f);
  }
  EXPECT_LT(largest, 10.0f);
}

INSTANTIATE_TEST_SUITE_P(Attachments,
                         HingedTissue,
                         ::testing::Values(Attachment{ "Node", 1, false },
                                           Attachment{ "Edge", 2, false },
                                           Attachment{ "Face", 3, true }),
                         [](const ::testing::TestParamInfo<Attachment> & a) { return a.param.name; });

} // namespace
