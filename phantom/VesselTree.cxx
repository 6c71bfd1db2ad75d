/*
 * Builds a vessel tree as a list of tapered straight segments and turns it into a voxel coverage
 * map. Fixed courses are written as canonical coordinates, mapped to physical space by the anatomy
 * model and, where they must follow an anatomical surface, projected onto it. Random branches then
 * grow step by step over the pial surface. All building happens in the constructor, and its random
 * draws share one counter, so the order of the calls decides the shape of the tree. Rasterize only
 * reads the finished segments.
 */
#include "phantom/VesselTree.h"

#include "phantom/BrainAnatomyModel.h"
#include "phantom/ProceduralNoise.h"

#include <cmath>

namespace vexa
{

namespace
{

constexpr double kPi = 3.14159265358979323846;
// Cortical vessels run in the fluid just outside the pial surface.
constexpr double kSurfaceOffset = 0.8;
// Length in mm of one step of a surface branch, before the new point is projected back onto the
// surface.
constexpr double kStep = 2.0;

// v rotated about the unit axis n by the angle a (Rodrigues).
Vec3
RotateAbout(const Vec3 & v, const Vec3 & n, double a)
{
  const double c = std::cos(a);
  const double s = std::sin(a);
  return c * v + s * Cross(n, v) + ((1.0 - c) * Dot(n, v)) * n;
}

} // namespace

// The model is kept by reference but consulted only while the tree is built; Rasterize works from
// the segments alone.
VesselTree::VesselTree(const BrainAnatomyModel & model)
  : m_Model(model)
  , m_Key(ProceduralNoise::Hash(model.GetSeed(), 7, 0, 0x76657373))
{
  // The sinuses draw no random numbers, but the arteries and the veins do. Swapping those two, or
  // adding a draw to the arteries, would change every later choice.
  this->BuildSinuses();
  this->BuildArteries();
  this->BuildCorticalVeins();
}

double
VesselTree::NextUniform()
{
  // The value depends only on the key and the number of draws so far, so the same sequence of
  // calls repeats the same tree.
  return ProceduralNoise::Uniform(m_Key, m_Draws++);
}

// Spreads the taper over the length travelled, not over the point count. With gaps of 1 and 3 mm
// and radii from 2 to 1, the middle point gets 2 - 1/4 = 1.75. Fewer than two points add nothing,
// and a path of zero length keeps the start radius throughout.
void
VesselTree::AddPath(const std::vector<Vec3> & points, double radiusStart, double radiusEnd)
{
  double total = 0.0;
  for (std::size_t i = 1; i < points.size(); ++i)
  {
    total += Norm(points[i] - points[i - 1]);
  }
  double run = 0.0;
  for (std::size_t i = 1; i < points.size(); ++i)
  {
    const double length = Norm(points[i] - points[i - 1]);
    const double ra = Mix(radiusStart, radiusEnd, total > 0.0 ? run / total : 0.0);
    run += length;
    const double rb = Mix(radiusStart, radiusEnd, total > 0.0 ? run / total : 0.0);
    m_Segments.push_back({ points[i - 1], points[i], ra, rb });
  }
}

// Moves p by up to four Newton steps to where the pial distance equals offset. Dividing by the
// squared gradient allows for a distance field whose slope is not 1: with d = 4 and a gradient of
// length 2, the step is 2 mm, which lowers the distance by 4.
Vec3
VesselTree::OntoSurface(Vec3 p, double offset) const
{
  for (int it = 0; it < 4; ++it)
  {
    const double d = m_Model.PialDistance(p) - offset;
    const Vec3   g = m_Model.PialGradient(p);
    const double g2 = Dot(g, g);
    // A nearly flat field would make the step explode, so the point is returned as far as it got.
    // It may then lie off the surface.
    if (g2 < 1e-8)
    {
      break;
    }
    p = p - (d / g2) * g;
  }
  return p;
}

// The same iteration on the intracranial distance. That distance is positive outside, so the
// negative offsets passed for the sinuses put them inside the boundary.
Vec3
VesselTree::OntoIntracranialBoundary(Vec3 p, double offset) const
{
  for (int it = 0; it < 4; ++it)
  {
    const double d = m_Model.IntracranialDistance(p) - offset;
    const Vec3   g = m_Model.IntracranialGradient(p);
    const double g2 = Dot(g, g);
    if (g2 < 1e-8)
    {
      break;
    }
    p = p - (d / g2) * g;
  }
  return p;
}

void
VesselTree::BuildSinuses()
{
  const BrainAnatomyModel & m = m_Model;
  // Superior sagittal sinus: along the top of the falx, where it meets the
  // skull, from the frontal base over the vertex to the confluence above
  // the cerebellum.
  std::vector<Vec3> sagittal;
  const Vec3        centre{ 0.0, 16.0, 8.0 };
  // The angle starts near the frontal direction, -y, and passes the vertex, +z, at 90 degrees. At
  // 8 degrees the point before projection is about (0, -63, 19).
  for (double angle = 8.0; angle <= 210.0; angle += 3.0)
  {
    const double a = angle * kPi / 180.0;
    const Vec3   c = centre + 80.0 * Vec3{ 0.0, -std::cos(a), std::sin(a) };
    Vec3         p = this->OntoIntracranialBoundary(m.ToPhysical(c), -1.2);
    // The projection follows the gradient and may leave the midline, so x is set back to 0 in
    // canonical space.
    Vec3         canonical = m.ToCanonical(p);
    canonical.x = 0.0;
    p = m.ToPhysical(canonical);
    // The height test waits until the vertex is passed, because the frontal start could also lie
    // low. Points up to 90 degrees are therefore always stored, and sagittal is not empty when its
    // last point is taken as the confluence.
    if (angle > 90.0 && canonical.z < BrainAnatomyModel::TentoriumHeight(0.0, canonical.y))
    {
      break;
    }
    sagittal.push_back(p);
  }
  this->AddPath(sagittal, 1.4, 3.0);
  const Vec3 confluence = sagittal.back();

  // Straight sinus, from the great cerebral vein behind the splenium.
  this->AddPath({ m.ToPhysical({ 0.0, 44.0, 2.0 }), confluence }, 1.6, 2.2);

  // Transverse sinuses along the tentorium's attachment, then the sigmoid
  // sinuses down to the skull base.
  const Vec3 back = m.ToCanonical(confluence);
  for (double side : { -1.0, 1.0 })
  {
    std::vector<Vec3> transverse{ confluence };
    for (double angle = 6.0; angle <= 84.0; angle += 6.0)
    {
      // Angles run from the back, +y, towards the side. The height is held below both the
      // confluence and the tentorium, so the sinus does not climb on its way out.
      const double a = angle * kPi / 180.0;
      Vec3         c{ side * 80.0 * std::sin(a), 50.0 + 80.0 * std::cos(a), 0.0 };
      c.z = std::min(back.z, BrainAnatomyModel::TentoriumHeight(c.x, c.y)) - 1.0;
      transverse.push_back(this->OntoIntracranialBoundary(m.ToPhysical(c), -1.5));
    }
    for (int k = 1; k <= 6; ++k)
    {
      // Each step down and forward starts from the last projected point, so the path follows the
      // skull instead of a straight line.
      const Vec3 last = m.ToCanonical(transverse.back());
      transverse.push_back(this->OntoIntracranialBoundary(m.ToPhysical(last + Vec3{ 0.0, -2.0, -6.0 }), -1.5));
    }
    this->AddPath(transverse, 2.6, 3.2);
  }
}

// Grows one branch over the surface and then splits into two by recursion. It uses one draw for
// the length, one per step and two for a split, so a branch that ends early also shifts the draws
// of all that follow.
void
VesselTree::GrowSurfaceBranch(Vec3 start, Vec3 direction, double radius, int level)
{
  const BrainAnatomyModel & m = m_Model;
  const double              length = 10.0 + 14.0 * this->NextUniform();
  Vec3                      p = this->OntoSurface(start, kSurfaceOffset);
  Vec3                      normal = Normalized(m.PialGradient(p));
  // A length of 17 mm gives 8 + 1 = 9 steps.
  const int                 steps = static_cast<int>(length / kStep) + 1;
  for (int i = 0; i < steps; ++i)
  {
    // Keep to the surface and wander a little.
    direction = Normalized(direction - Dot(direction, normal) * normal);
    // Turns by at most 0.25 rad, about 14 degrees, within the tangent plane. The direction was
    // made perpendicular to the normal just before, so it stays tangent.
    direction = RotateAbout(direction, normal, (this->NextUniform() - 0.5) * 0.5);
    const Vec3 next = this->OntoSurface(p + kStep * direction, kSurfaceOffset);
    // Ends the branch without daughters when the next point leaves the skull or the projection
    // threw it more than 6 mm away, as across a fold. The segments already stored remain.
    if (m.IntracranialDistance(next) > 0.0 || Norm(next - p) > 3.0 * kStep)
    {
      return;
    }
    const double r = radius * 0.985;
    m_Segments.push_back({ p, next, radius, r });
    radius = r;
    direction = Normalized(next - p);
    p = next;
    normal = Normalized(m.PialGradient(p));
  }
  // Level 4 branches grow but do not split, so a start at level 0 yields at most 1 + 2 + 4 + 8 +
  // 16 = 31 branches. Radii below about 0.47 mm stop the splitting sooner.
  if (level >= 4 || radius * 0.75 < 0.35)
  {
    return;
  }
  const double spread = (22.0 + 22.0 * this->NextUniform()) * kPi / 180.0;
  // The bias turns both daughters the same way, so the angle between them stays at twice the
  // spread.
  const double bias = (this->NextUniform() - 0.5) * 0.3;
  this->GrowSurfaceBranch(p, RotateAbout(direction, normal, spread + bias), radius * 0.78, level + 1);
  this->GrowSurfaceBranch(p, RotateAbout(direction, normal, -spread + bias), radius * 0.7, level + 1);
}

void
VesselTree::BuildArteries()
{
  const BrainAnatomyModel & m = m_Model;
  auto                      path = [&m](std::initializer_list<Vec3> canonical)
  {
    std::vector<Vec3> points;
    for (const Vec3 & c : canonical)
    {
      points.push_back(m.ToPhysical(c));
    }
    return points;
  };

  // Basilar artery in front of the pons, and the posterior cerebral
  // arteries around the midbrain to the occipital lobes.
  this->AddPath(path({ { 0, 4, -60 }, { 0, 4, -35 }, { 0, 6, -18 } }), 1.5, 1.4);
  for (double s : { -1.0, 1.0 })
  {
    std::vector<Vec3> posterior = path({ { 0, 6, -18 },
                                         { s * 8, 10, -15 },
                                         { s * 16, 22, -14 },
                                         { s * 20, 36, -11 },
                                         { s * 16, 52, -8 },
                                         { s * 12, 70, -6 } });
    // The first two points are left alone: the path must start exactly at the end of the basilar
    // artery, away from the pial surface.
    for (std::size_t i = 2; i < posterior.size(); ++i)
    {
      posterior[i] = this->OntoSurface(posterior[i], kSurfaceOffset);
    }
    this->AddPath(posterior, 1.2, 1.0);
    const Vec3 end = posterior.back();
    this->GrowSurfaceBranch(end, Normalized(m.ToPhysical({ s * 10, 100, 0 }) - end), 0.9, 1);
    this->GrowSurfaceBranch(end, Normalized(m.ToPhysical({ s * 40, 90, -10 }) - end), 0.8, 2);

    // Internal carotid up through the skull base, then the middle cerebral
    // artery out through the Sylvian fissure.
    this->AddPath(path({ { s * 15, -2, -60 }, { s * 15, -3, -30 }, { s * 14, -2, -18 } }), 2.0, 1.9);
    this->AddPath(path({ { s * 14, -2, -18 }, { s * 24, 0, -14 }, { s * 34, 3, -9 }, { s * 39, 5, -5 } }), 1.6, 1.4);
    // This path and the inferior one both start at the last point of the middle cerebral path, and
    // the anterior one at the second point of the inferior. Keep these coordinates equal, or the
    // vessels come apart.
    const std::vector<Vec3> superior =
      path({ { s * 39, 5, -5 }, { s * 41, 15, -0.5 }, { s * 44, 28, 4.5 }, { s * 52, 33, 6.5 }, { s * 60, 36, 8 } });
    this->AddPath(superior, 1.2, 1.0);
    const std::vector<Vec3> inferior = path({ { s * 39, 5, -5 }, { s * 46, -5, -8 }, { s * 56, -12, -9 } });
    this->AddPath(inferior, 1.2, 1.0);
    const std::vector<Vec3> anterior = path({ { s * 46, -5, -8 }, { s * 52, -14, -8 }, { s * 58, -20, -6 } });
    this->AddPath(anterior, 0.9, 0.8);
    this->GrowSurfaceBranch(superior.back(), Normalized(m.ToPhysical({ s * 50, 60, 60 }) - superior.back()), 1.0, 0);
    this->GrowSurfaceBranch(superior.back(), Normalized(m.ToPhysical({ s * 50, 0, 70 }) - superior.back()), 0.9, 1);
    this->GrowSurfaceBranch(inferior.back(), Normalized(m.ToPhysical({ s * 60, 40, -30 }) - inferior.back()), 0.9, 1);
    this->GrowSurfaceBranch(anterior.back(), Normalized(m.ToPhysical({ s * 40, -70, 30 }) - anterior.back()), 0.9, 1);

    // Anterior cerebral artery forwards and up around the genu, then back
    // along the top of the corpus callosum beside the falx.
    std::vector<Vec3> pericallosal = path({ { s * 4, -6, -16 }, { s * 2, -20, -12 }, { s * 1.1, -34, 0 } });
    for (const Vec3 & a : BrainAnatomyModel::CallosalArch())
    {
      pericallosal.push_back(m.ToPhysical({ s * 1.1, a.y, a.z + 2.0 }));
    }
    this->AddPath(pericallosal, 1.1, 0.7);
    this->AddPath(
      path({ { s * 1.1, -24, 27 }, { s * 1.1, -22, 40 }, { s * 1.1, -10, 52 }, { s * 1.1, 10, 60 } }), 0.8, 0.6);
  }
}

void
VesselTree::BuildCorticalVeins()
{
  const BrainAnatomyModel & m = m_Model;
  // Bridging veins drain the convexity up into the sagittal sinus; grown
  // from the sinus down the lateral surface.
  for (double s : { -1.0, 1.0 })
  {
    for (int k = 0; k < 6; ++k)
    {
      // The six starts are 19 apart, from -45 to 50, each shifted by up to 3 either way.
      const double y = -45.0 + 19.0 * k + 6.0 * (this->NextUniform() - 0.5);
      const Vec3   top = m.ToPhysical({ s * 8.0, y, 90.0 });
      const Vec3   start = this->OntoSurface(top, kSurfaceOffset);
      const Vec3   down = Normalized(m.ToPhysical({ s * 70.0, y + 10.0 * (this->NextUniform() - 0.5), 0.0 }) - start);
      this->GrowSurfaceBranch(start, down, 1.1, 2);
    }
  }
}

void
VesselTree::Rasterize(const unsigned int size[3], double spacing, std::vector<float> & coverage) const
{
  coverage.assign(static_cast<std::size_t>(size[0]) * size[1] * size[2], 0.0f);
  for (const VesselSegment & s : m_Segments)
  {
    // A thin vessel is widened to half a voxel at most, so this margin leaves at least one voxel
    // beyond the tube for its edge.
    const double reach = std::max(s.radiusA, s.radiusB) + 1.5 * spacing;
    int          lo[3];
    int          hi[3];
    const double a[3] = { s.a.x, s.a.y, s.a.z };
    const double b[3] = { s.b.x, s.b.y, s.b.z };
    bool         empty = false;
    for (int d = 0; d < 3; ++d)
    {
      // The box is cut to the grid. A segment at x = 105 to 107 with radius 1, on 100 voxels of 1
      // mm, gives lo = 102 and hi = 99, and is skipped.
      lo[d] = std::max(0, static_cast<int>(std::floor((std::min(a[d], b[d]) - reach) / spacing)));
      hi[d] =
        std::min(static_cast<int>(size[d]) - 1, static_cast<int>(std::ceil((std::max(a[d], b[d]) + reach) / spacing)));
      empty = empty || lo[d] > hi[d];
    }
    if (empty)
    {
      continue;
    }
    for (int k = lo[2]; k <= hi[2]; ++k)
    {
      for (int j = lo[1]; j <= hi[1]; ++j)
      {
        for (int i = lo[0]; i <= hi[0]; ++i)
        {
          double       t = 0.0;
          const double distance = SegmentDistance({ i * spacing, j * spacing, k * spacing }, s.a, s.b, t);
          const double radius = Mix(s.radiusA, s.radiusB, t);
          // A vessel thinner than the voxel keeps its cross-section: the
          // coverage profile of a voxel-wide tube, scaled by the area ratio.
          const double effective = std::max(radius, 0.5 * spacing);
          // With 1 mm voxels a radius of 0.25 is drawn as 0.5 and scaled by 0.0625 / 0.25 = 0.25.
          const double area = std::min(1.0, radius * radius / (effective * effective));
          const float  c = static_cast<float>(area * Coverage(distance - effective, spacing));
          float &      v = coverage[(static_cast<std::size_t>(k) * size[1] + j) * size[0] + i];
          // Neighbouring segments share end points, so adding their coverage would count the
          // joints twice.
          v = std::max(v, c);
        }
      }
    }
  }
}

} // namespace vexa
