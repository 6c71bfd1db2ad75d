/*
 * Checks the nodal forces that a uniform pressure puts on the face between two tetrahedra as their
 * labels change. Each case starts from a zero force matrix, adds the wall pressure once and
 * compares all five nodes, so a stray load on a node off the face fails too.
 */
#include "MassEffectFixtures.h"

#include "masseffect/MassEffectLoads.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

using namespace vexa_test;
using Generator = vexa::TumorMassEffectGenerator;

TEST(ElasticWall, PressureOnlyWhereTissueMeetsTumourAndIntoTheTissue)
{
  // Two tetrahedra sharing the face {1, 2, 3} of area sqrt(3) / 2; node 4 at
  // (1, 1, 1) lies on the side of +(1, 1, 1).
  vexa::LinearTetrahedralMesh mesh;
  mesh.SetVTKMesh(
    MakeGrid({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 }, { 1, 1, 1 } }, { { 0, 1, 2, 3 }, { 4, 1, 2, 3 } }));
  const float  pressure = 0.003f;
  // The face carries area times pressure, split equally over its three nodes: 0.866 * 0.003 / 3 is
  // about 0.000866 per node.
  const double share = std::sqrt(3.0) / 2 * pressure / 3;
  const struct
  {
    // The labels belong to the elements in mesh order: the first to the one with node 0, the
    // second to the one with node 4. Swapping tumour and tissue therefore flips the sign.
    unsigned char first, second;
    double        towardsNode4; // the load's sign along (1, 1, 1), 0 for none
  } cases[] = {
    { Generator::TumorLabel, Generator::WhiteMatterLabel, 1.0 },
    { Generator::GrayMatterLabel, Generator::TumorLabel, -1.0 },
    { Generator::WhiteMatterLabel, Generator::WhiteMatterLabel, 0.0 },
    { Generator::TumorLabel, Generator::TumorLabel, 0.0 },
    // Fluid carries no stiffness: a tumour beside it loads nothing.
    { Generator::TumorLabel, Generator::FluidLabel, 0.0 },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(testing::Message() << int(c.first) << " " << int(c.second));
    vexa::DynArray<unsigned char> labels;
    labels.Append(c.first);
    labels.Append(c.second);
    vnl_matrix<float> forces(5, 3, 0.0f);
    vexa::MassEffectLoads::AddPressureOnElasticWall(
      forces,
      mesh,
      labels,
      [&](unsigned int e) { return labels[e] != Generator::TumorLabel && labels[e] != Generator::FluidLabel; },
      pressure,
      1e6f);
    for (unsigned int i = 0; i < 5; ++i)
    {
      SCOPED_TRACE(i);
      const bool   onWall = c.towardsNode4 != 0.0 && i >= 1 && i <= 3;
      // This is the force's component along the unit normal. Together with the magnitude it fixes
      // the direction: both can equal the share only if the force is parallel to the normal.
      const double along = (forces(i, 0) + forces(i, 1) + forces(i, 2)) / std::sqrt(3.0);
      EXPECT_NEAR(forces.get_row(i).magnitude(), onWall ? share : 0.0, 1e-4 * share);
      EXPECT_NEAR(along, onWall ? c.towardsNode4 * share : 0.0, 1e-3 * share);
    }
  }
}

} // namespace
