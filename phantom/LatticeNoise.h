#ifndef vexa_LatticeNoise_h
#define vexa_LatticeNoise_h

#include "phantom/PhantomMath.h"

#include <cstdint>
#include <vector>

namespace vexa
{

// Value noise of one cell size over a box from the origin, with the hashed
// lattice values stored once so that sampling a whole volume costs a few
// loads per voxel. Sample(p) equals ProceduralNoise::Value(p / cellSize, key)
// up to the single-precision storage of the lattice values; points beyond the
// box take the values of its border cells.
class LatticeNoise
{
public:
  LatticeNoise(std::uint32_t key, double cellSize, const Vec3 & extent);

  double
  Sample(const Vec3 & p) const
  {
    const double      x = p.x * m_InverseCell;
    const double      y = p.y * m_InverseCell;
    const double      z = p.z * m_InverseCell;
    const double      fx = std::floor(x);
    const double      fy = std::floor(y);
    const double      fz = std::floor(z);
    const int         i = std::min(std::max(static_cast<int>(fx) - m_Low, 0), m_Count[0] - 2);
    const int         j = std::min(std::max(static_cast<int>(fy) - m_Low, 0), m_Count[1] - 2);
    const int         k = std::min(std::max(static_cast<int>(fz) - m_Low, 0), m_Count[2] - 2);
    const double      tx = SmoothStep(0.0, 1.0, x - fx);
    const double      ty = SmoothStep(0.0, 1.0, y - fy);
    const double      tz = SmoothStep(0.0, 1.0, z - fz);
    const float *     c = &m_Values[(static_cast<std::size_t>(k) * m_Count[1] + j) * m_Count[0] + i];
    const std::size_t dy = m_Count[0];
    const std::size_t dz = static_cast<std::size_t>(m_Count[0]) * m_Count[1];
    const double      x00 = Mix(c[0], c[1], tx);
    const double      x10 = Mix(c[dy], c[dy + 1], tx);
    const double      x01 = Mix(c[dz], c[dz + 1], tx);
    const double      x11 = Mix(c[dz + dy], c[dz + dy + 1], tx);
    return Mix(Mix(x00, x10, ty), Mix(x01, x11, ty), tz);
  }

private:
  double             m_InverseCell;
  int                m_Low;
  int                m_Count[3];
  std::vector<float> m_Values;
};

} // namespace vexa

#endif
