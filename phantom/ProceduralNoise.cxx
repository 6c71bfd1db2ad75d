/*
 * Evaluates two kinds of lattice noise from hashes alone, with no tables to fill and no state
 * between calls. Both functions split the point into a cell index and a fraction, hash the eight
 * corners of the cell with the key, and blend the results. Gradient blends linear ramps and also
 * returns the exact derivative, while Value blends plain numbers. Neighbouring cells hash their
 * shared corners alike, which makes the noise continuous across cell faces.
 */
#include "phantom/ProceduralNoise.h"

#include <cmath>

namespace vexa
{

namespace
{

// The twelve edge directions of a cube, repeated to sixteen so that a 4-bit
// hash picks one.
constexpr double kGradients[16][3] = { { 1, 1, 0 }, { -1, 1, 0 }, { 1, -1, 0 }, { -1, -1, 0 },
                                       { 1, 0, 1 }, { -1, 0, 1 }, { 1, 0, -1 }, { -1, 0, -1 },
                                       { 0, 1, 1 }, { 0, -1, 1 }, { 0, 1, -1 }, { 0, -1, -1 },
                                       { 1, 1, 0 }, { -1, 1, 0 }, { 0, -1, 1 }, { 0, -1, -1 } };

inline Vec3
CornerGradient(std::int64_t i, std::int64_t j, std::int64_t k, std::uint32_t key)
{
  // The shift keeps the top four bits, 0 to 15, so the index cannot leave the table: a hash of
  // 0xC0000000 picks entry 12.
  const double * g = kGradients[ProceduralNoise::Hash(i, j, k, key) >> 28];
  return { g[0], g[1], g[2] };
}

} // namespace

double
ProceduralNoise::Gradient(const Vec3 & p, std::uint32_t key, Vec3 & gradient)
{
  // Floor, not a plain cast, keeps the fraction in [0, 1) for negative coordinates: -0.25 gives
  // cell -1 and fraction 0.75, where truncation would give cell 0 and fraction -0.25.
  const double       fx = std::floor(p.x);
  const double       fy = std::floor(p.y);
  const double       fz = std::floor(p.z);
  const std::int64_t i = static_cast<std::int64_t>(fx);
  const std::int64_t j = static_cast<std::int64_t>(fy);
  const std::int64_t k = static_cast<std::int64_t>(fz);
  const Vec3         w{ p.x - fx, p.y - fy, p.z - fz };

  // u = 6w^5 - 15w^4 + 10w^3 and its derivative du.
  const Vec3 u{ w.x * w.x * w.x * (w.x * (w.x * 6.0 - 15.0) + 10.0),
                w.y * w.y * w.y * (w.y * (w.y * 6.0 - 15.0) + 10.0),
                w.z * w.z * w.z * (w.z * (w.z * 6.0 - 15.0) + 10.0) };
  // Equals 30w^2(w-1)^2, which is 0 at both ends of the cell, so the gradient has no jump at cell
  // faces. At w = 0.5, u is 0.5 and du is 1.875.
  const Vec3 du{ 30.0 * w.x * w.x * (w.x * (w.x - 2.0) + 1.0),
                 30.0 * w.y * w.y * (w.y * (w.y - 2.0) + 1.0),
                 30.0 * w.z * w.z * (w.z * (w.z - 2.0) + 1.0) };

  const Vec3 ga = CornerGradient(i, j, k, key);
  const Vec3 gb = CornerGradient(i + 1, j, k, key);
  const Vec3 gc = CornerGradient(i, j + 1, k, key);
  const Vec3 gd = CornerGradient(i + 1, j + 1, k, key);
  const Vec3 ge = CornerGradient(i, j, k + 1, key);
  const Vec3 gf = CornerGradient(i + 1, j, k + 1, key);
  const Vec3 gg = CornerGradient(i, j + 1, k + 1, key);
  const Vec3 gh = CornerGradient(i + 1, j + 1, k + 1, key);

  // Each ramp is the corner's gradient times the offset from that corner, hence 0 at the corner
  // itself.
  const double va = Dot(ga, w);
  const double vb = Dot(gb, w - Vec3{ 1, 0, 0 });
  const double vc = Dot(gc, w - Vec3{ 0, 1, 0 });
  const double vd = Dot(gd, w - Vec3{ 1, 1, 0 });
  const double ve = Dot(ge, w - Vec3{ 0, 0, 1 });
  const double vf = Dot(gf, w - Vec3{ 1, 0, 1 });
  const double vg = Dot(gg, w - Vec3{ 0, 1, 1 });
  const double vh = Dot(gh, w - Vec3{ 1, 1, 1 });

  // Trilinear blend of the corner ramps with weights u, written as the
  // expansion in the products of u so that its derivative follows term by term.
  const double k1 = vb - va;
  const double k2 = vc - va;
  const double k3 = ve - va;
  // The mixed terms cancel what the single ones overcount: with u = (1, 1, 0) the sum va + k1 + k2
  // + k4 reduces to vd.
  const double k4 = va - vb - vc + vd;
  const double k5 = va - vc - ve + vg;
  const double k6 = va - vb - ve + vf;
  const double k7 = -va + vb + vc - vd + ve - vf - vg + vh;

  const double value =
    va + u.x * k1 + u.y * k2 + u.z * k3 + u.x * u.y * k4 + u.y * u.z * k5 + u.z * u.x * k6 + u.x * u.y * u.z * k7;

  // The same seven combinations as k1 to k7, taken of the corner gradients. The order of terms in
  // both sets must stay matched.
  const Vec3 g1 = gb - ga;
  const Vec3 g2 = gc - ga;
  const Vec3 g3 = ge - ga;
  const Vec3 g4 = ga - gb - gc + gd;
  const Vec3 g5 = ga - gc - ge + gg;
  const Vec3 g6 = ga - gb - ge + gf;
  const Vec3 g7 = ((gb - ga) + (gc - gd)) + ((ge - gf) + (gh - gg));

  // Product rule: this first part differentiates the ramps and keeps the weights, and the du lines
  // below add the change of the weights. The result is per lattice unit, so a caller that scales
  // its coordinates must multiply by that scale.
  Vec3 d = ga + u.x * g1 + u.y * g2 + u.z * g3 + (u.x * u.y) * g4 + (u.y * u.z) * g5 + (u.z * u.x) * g6 +
           (u.x * u.y * u.z) * g7;
  d.x += du.x * (k1 + u.y * k4 + u.z * k6 + u.y * u.z * k7);
  d.y += du.y * (k2 + u.x * k4 + u.z * k5 + u.x * u.z * k7);
  d.z += du.z * (k3 + u.y * k5 + u.x * k6 + u.x * u.y * k7);
  gradient = d;
  return value;
}

// A weighted mean of eight numbers in [-1, 1], so the result stays in that range. Unlike Gradient
// it is not 0 at lattice points: at (2, 3, 4) all three weights are 0 and the result is that
// point's own hashed value.
double
ProceduralNoise::Value(const Vec3 & p, std::uint32_t key)
{
  const double       fx = std::floor(p.x);
  const double       fy = std::floor(p.y);
  const double       fz = std::floor(p.z);
  const std::int64_t i = static_cast<std::int64_t>(fx);
  const std::int64_t j = static_cast<std::int64_t>(fy);
  const std::int64_t k = static_cast<std::int64_t>(fz);
  const double       tx = SmoothStep(0.0, 1.0, p.x - fx);
  const double       ty = SmoothStep(0.0, 1.0, p.y - fy);
  const double       tz = SmoothStep(0.0, 1.0, p.z - fz);

  auto         v = [&](int a, int b, int c) { return Signed(Hash(i + a, j + b, k + c, key)); };
  // The digits in the names are the y and z offsets of the edge blended along x; y and then z are
  // blended last.
  const double x00 = Mix(v(0, 0, 0), v(1, 0, 0), tx);
  const double x10 = Mix(v(0, 1, 0), v(1, 1, 0), tx);
  const double x01 = Mix(v(0, 0, 1), v(1, 0, 1), tx);
  const double x11 = Mix(v(0, 1, 1), v(1, 1, 1), tx);
  return Mix(Mix(x00, x10, ty), Mix(x01, x11, ty), tz);
}

} // namespace vexa
