/*
 * Builds small ITK images, voxel by voxel from a function of the coordinates, and texture sets
 * made of constants, so that a test can work out expected pixels by hand. The grid supplies the
 * mapping between coordinates and buffer offsets, which the image builders and the tests share.
 */
#ifndef kelvane_tests_probabilities_Fixtures_h
#define kelvane_tests_probabilities_Fixtures_h

#include "common/ImageTypes.h"
#include "imaging/MRImageSynthesis.h"
#include "support/ScratchDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace fixtures
{

// Voxel offsets and coordinates of a small grid with unit spacing.
struct Grid
{
  unsigned int nx, ny, nz;

  std::size_t
  Offset(unsigned int x, unsigned int y, unsigned int z) const
  {
    // x runs fastest, as in ITK buffers. On a 4x6x8 grid the voxel (1, 2, 3) has offset 1 + 4 * (2
    // + 6 * 3) = 81, and X, Y and Z recover 1, 2 and 3 from it.
    return x + static_cast<std::size_t>(nx) * (y + static_cast<std::size_t>(ny) * z);
  }
  std::size_t
  Voxels() const
  {
    return static_cast<std::size_t>(nx) * ny * nz;
  }
  unsigned int
  X(std::size_t o) const
  {
    return static_cast<unsigned int>(o % nx);
  }
  unsigned int
  Y(std::size_t o) const
  {
    return static_cast<unsigned int>((o / nx) % ny);
  }
  unsigned int
  Z(std::size_t o) const
  {
    return static_cast<unsigned int>(o / (static_cast<std::size_t>(nx) * ny));
  }
};

using VoxelFunction = std::function<float(unsigned int, unsigned int, unsigned int)>;

template<typename TImage>
typename TImage::Pointer
MakeImage(const Grid & g)
{
  auto                            image = TImage::New();
  typename TImage::RegionType     region;
  const typename TImage::SizeType size = { { g.nx, g.ny, g.nz } };
  region.SetSize(size);
  image->SetRegions(region);
  // The true argument zeroes the buffer, so voxels a caller leaves unset read 0.
  image->Allocate(true);
  return image;
}

inline vexa::FloatImageType::Pointer
MakeFloat(const Grid & g, const VoxelFunction & value)
{
  auto    image = MakeImage<vexa::FloatImageType>(g);
  float * buffer = image->GetBufferPointer();
  for (std::size_t o = 0; o < g.Voxels(); ++o)
  {
    buffer[o] = value(g.X(o), g.Y(o), g.Z(o));
  }
  return image;
}

inline vexa::FloatImageType::Pointer
MakeConstant(const Grid & g, float value)
{
  return MakeFloat(g, [value](unsigned int, unsigned int, unsigned int) { return value; });
}

// Textures constant per class and modality, distinct everywhere.
inline vexa::MRTextureSet
ConstantTextures(const Grid & g, float t1Background = 5.0f, float t2Background = 9.0f)
{
  vexa::MRTextureSet textures;
  // T1 gets 107, 207, ... 507 and Gad 103, 193, ... 463; different levels make a swapped class or
  // modality visible in the result.
  for (unsigned int k = 0; k < 5; ++k)
  {
    textures.T1.Append(MakeConstant(g, 100.0f * static_cast<float>(k + 1) + 7.0f));
    textures.T2.Append(MakeConstant(g, 50.0f * static_cast<float>(k + 1) + 3.0f));
    textures.FLAIR.Append(MakeConstant(g, 30.0f * static_cast<float>(k + 1) + 11.0f));
    textures.Gad.Append(MakeConstant(g, 90.0f * static_cast<float>(k + 1) + 13.0f));
  }
  // Gad alone has a sixth texture, for the enhancing tissue.
  textures.Gad.Append(MakeConstant(g, 777.0f));
  textures.T1Background = MakeConstant(g, t1Background);
  textures.T2Background = MakeConstant(g, t2Background);
  return textures;
}

using vexa_test::ScratchDirectory;

} // namespace fixtures

#endif
