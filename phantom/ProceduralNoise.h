#ifndef vexa_ProceduralNoise_h
#define vexa_ProceduralNoise_h

#include "phantom/PhantomMath.h"

#include <cstdint>

namespace vexa
{

// Counter-based noise for the phantom: every value is a pure function of a
// lattice index and a key, so a volume comes out the same for any thread
// count and any evaluation order, and the same key gives the same anatomy at
// every grid spacing.
class ProceduralNoise
{
public:
  // A well-mixed 32-bit hash of a lattice index and a key.
  static std::uint32_t
  Hash(std::int64_t i, std::int64_t j, std::int64_t k, std::uint32_t key)
  {
    std::uint64_t h = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(j) * 0xC2B2AE3D27D4EB4Full;
    h ^= static_cast<std::uint64_t>(k) * 0x165667B19E3779F9ull;
    h ^= static_cast<std::uint64_t>(key) * 0xD6E8FEB86659FD93ull;
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 31;
    return static_cast<std::uint32_t>(h);
  }

  // Uniform in [-1, 1] from a hash.
  static double
  Signed(std::uint32_t h)
  {
    return static_cast<double>(h) * (2.0 / 4294967295.0) - 1.0;
  }

  // The n-th uniform number in [0, 1] of a key: the phantom's shape
  // parameters, drawn in a fixed order.
  static double
  Uniform(std::uint32_t key, unsigned int n)
  {
    return static_cast<double>(Hash(n, 0x5eed, 0, key)) / 4294967295.0;
  }

  // Gradient noise (Perlin's, with quintic fade) at p in lattice units, with
  // its gradient. Values lie in about [-1, 1]; the noise is 0 at lattice
  // points, so callers add octaves on shifted lattices.
  static double
  Gradient(const Vec3 & p, std::uint32_t key, Vec3 & gradient);

  // Value noise: hashed lattice values, blended with the smooth step.
  static double
  Value(const Vec3 & p, std::uint32_t key);
};

} // namespace vexa

#endif
