#include "phantom/LatticeNoise.h"

#include "phantom/ProceduralNoise.h"

namespace vexa
{

LatticeNoise::LatticeNoise(std::uint32_t key, double cellSize, const Vec3 & extent)
  : m_InverseCell(1.0 / cellSize)
  , m_Low(-1)
{
  // One cell of margin on each side covers points slightly outside the box.
  const double e[3] = { extent.x, extent.y, extent.z };
  for (int d = 0; d < 3; ++d)
  {
    m_Count[d] = static_cast<int>(std::ceil(e[d] * m_InverseCell)) + 4;
  }
  m_Values.resize(static_cast<std::size_t>(m_Count[0]) * m_Count[1] * m_Count[2]);
  std::size_t n = 0;
  for (int k = 0; k < m_Count[2]; ++k)
  {
    for (int j = 0; j < m_Count[1]; ++j)
    {
      for (int i = 0; i < m_Count[0]; ++i)
      {
        // Stored in single precision, which is what the sampling reads.
        m_Values[n++] =
          static_cast<float>(ProceduralNoise::Signed(ProceduralNoise::Hash(i + m_Low, j + m_Low, k + m_Low, key)));
      }
    }
  }
}

} // namespace vexa
