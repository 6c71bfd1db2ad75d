#ifndef vexa_PhantomMath_h
#define vexa_PhantomMath_h

#include <algorithm>
#include <cmath>

namespace vexa
{

// A point or direction of the phantom's anatomy, in millimetres. The anatomy
// is evaluated millions of times per volume, so this stays a plain aggregate
// whose operations inline.
struct Vec3
{
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

inline Vec3
operator+(const Vec3 & a, const Vec3 & b)
{
  return { a.x + b.x, a.y + b.y, a.z + b.z };
}
inline Vec3
operator-(const Vec3 & a, const Vec3 & b)
{
  return { a.x - b.x, a.y - b.y, a.z - b.z };
}
inline Vec3
operator*(double s, const Vec3 & a)
{
  return { s * a.x, s * a.y, s * a.z };
}
inline double
Dot(const Vec3 & a, const Vec3 & b)
{
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vec3
Cross(const Vec3 & a, const Vec3 & b)
{
  return { a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x };
}
inline double
Norm(const Vec3 & a)
{
  return std::sqrt(Dot(a, a));
}
inline Vec3
Normalized(const Vec3 & a)
{
  const double n = Norm(a);
  return n > 1e-12 ? (1.0 / n) * a : Vec3{ 0.0, 0.0, 1.0 };
}

inline double
Clamp(double v, double lo, double hi)
{
  return v < lo ? lo : (v > hi ? hi : v);
}
inline double
Mix(double a, double b, double t)
{
  return a + (b - a) * t;
}
// Hermite step from 0 at e0 to 1 at e1 (e0 > e1 gives the falling step).
inline double
SmoothStep(double e0, double e1, double v)
{
  const double t = Clamp((v - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

// Polynomial smooth minimum and maximum of two signed distances: equal to
// min/max when they differ by more than k, rounded within k.
inline double
SmoothMin(double a, double b, double k)
{
  const double h = std::max(k - std::abs(a - b), 0.0) / k;
  return std::min(a, b) - h * h * k * 0.25;
}
inline double
SmoothMax(double a, double b, double k)
{
  return -SmoothMin(-a, -b, k);
}

// Fraction of a voxel of edge h inside a region whose signed distance at the
// voxel centre is d (negative inside): the exact coverage for a plane parallel
// to a voxel face, which keeps every border one voxel wide at any grid.
inline double
Coverage(double d, double h)
{
  return Clamp(0.5 - d / h, 0.0, 1.0);
}

// Distance bound of an axis-aligned ellipsoid with semi-axes r around the
// origin: exact on the surface, and within a few per cent near it.
inline double
EllipsoidDistance(const Vec3 & p, const Vec3 & r)
{
  const Vec3   q{ p.x / r.x, p.y / r.y, p.z / r.z };
  const Vec3   q2{ q.x / r.x, q.y / r.y, q.z / r.z };
  const double k0 = Norm(q);
  const double k1 = Norm(q2);
  if (k1 < 1e-12)
  {
    return -std::min(r.x, std::min(r.y, r.z));
  }
  return k0 * (k0 - 1.0) / k1;
}

// Distance from p to the segment ab, and the segment parameter of the
// closest point.
inline double
SegmentDistance(const Vec3 & p, const Vec3 & a, const Vec3 & b, double & t)
{
  const Vec3   ab = b - a;
  const double l2 = Dot(ab, ab);
  t = l2 > 0.0 ? Clamp(Dot(p - a, ab) / l2, 0.0, 1.0) : 0.0;
  return Norm(p - (a + t * ab));
}

} // namespace vexa

#endif
