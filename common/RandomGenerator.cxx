/*
 * Turns one MT19937 word stream into integers, uniforms and normals. Each draw takes its words
 * through GetInteger, which calls Regenerate_ once the current block of 624 is used up, so the
 * order of calls decides which words a draw receives. The conversions from word to value touch no
 * generator state and can therefore run apart from the draws. The state and its index are
 * unlocked, so the draws themselves must stay on one thread.
 */
#include "common/RandomGenerator.h"

#include <cmath>

namespace vexa
{

namespace
{

float
HalfOpenUniformOf(std::uint32_t word)
{
  return static_cast<float>(static_cast<double>(word) * (1.0 / 4294967296.0));
}

float
OpenUniformOf(std::uint32_t word)
{
  return static_cast<float>((static_cast<double>(word) + 0.5) * (1.0 / 4294967296.0));
}

} // namespace

RandomGenerator *
RandomGenerator::GetInstance()
{
  // Never destroyed: draws may still happen from static destructors.
  static RandomGenerator * instance = new RandomGenerator;
  return instance;
}

void
RandomGenerator::Seed(unsigned int s)
{
  m_State[0] = static_cast<std::uint32_t>(s);
  for (int i = 1; i < N; ++i)
  {
    const std::uint32_t previous = m_State[i - 1];
    m_State[i] =
      static_cast<std::uint32_t>(1812433253u * (previous ^ (previous >> 30)) + static_cast<std::uint32_t>(i));
  }
  m_Index = N;
}

void
RandomGenerator::Regenerate_()
{
  constexpr std::uint32_t matrix = 0x9908b0dfu;
  constexpr std::uint32_t upper = 0x80000000u;
  constexpr std::uint32_t lower = 0x7fffffffu;
  // The update works in place: from k = 227 on, (k + M) % N wraps round to words already renewed
  // in this pass, which the recurrence needs, so the loop must run upwards and one step at a time.
  for (int k = 0; k < N; ++k)
  {
    const std::uint32_t y = (m_State[k] & upper) | (m_State[(k + 1) % N] & lower);
    m_State[k] = m_State[(k + M) % N] ^ (y >> 1) ^ ((y & 1u) ? matrix : 0u);
  }
  m_Index = 0;
}

unsigned int
RandomGenerator::GetInteger()
{
  // The index is N + 1 before any seeding, N right after Seed, and below N while the block still
  // has words to give.
  if (m_Index >= N)
  {
    if (m_Index == N + 1)
    {
      this->Seed(5489u);
    }
    this->Regenerate_();
  }
  std::uint32_t y = m_State[m_Index++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

void
RandomGenerator::GetIntegers(std::uint32_t * words, std::size_t count)
{
  for (std::size_t i = 0; i < count; ++i)
  {
    words[i] = this->GetInteger();
  }
}

float
RandomGenerator::GetUniformClosed()
{
  return ClosedUniformFromWord(this->GetInteger());
}

float
RandomGenerator::ClosedUniformFromWord(std::uint32_t word)
{
  return static_cast<float>(static_cast<double>(word) * (1.0 / 4294967295.0));
}

float
RandomGenerator::GetUniformHalfOpen()
{
  return HalfOpenUniformOf(this->GetInteger());
}

float
RandomGenerator::GetUniformOpen()
{
  return OpenUniformOf(this->GetInteger());
}

unsigned int
RandomGenerator::GetIntegerUpTo(unsigned int n)
{
  // Copies the top set bit into all lower ones, giving the smallest all-ones mask that covers n.
  // For n = 5 the mask is 7, and a masked 6 or 7 is redrawn, which keeps the result uniform; n = 0
  // still takes one word.
  unsigned int mask = n | (n >> 1) | (n >> 2) | (n >> 3);
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  unsigned int w;
  do
  {
    w = this->GetInteger() & mask;
  } while (w > n);
  return w;
}

float
RandomGenerator::GetNormal(float mean, float variance)
{
  if (variance <= 0.0f)
  {
    return mean;
  }
  const std::uint32_t first = this->GetInteger();
  const std::uint32_t second = this->GetInteger();
  return NormalFromWords(first, second, mean, variance);
}

float
RandomGenerator::NormalFromWords(std::uint32_t first, std::uint32_t second, float mean, float variance)
{
  if (variance <= 0.0f)
  {
    return mean;
  }
  float u1 = OpenUniformOf(first);
  // Rounding to float can bring u1 up to 1, where the logarithm below would be infinite. The cap
  // limits the radius to about 5.25 standard deviations.
  if (u1 > 0.999999f)
  {
    u1 = 0.999999f;
  }
  const float  u2 = HalfOpenUniformOf(second);
  const double twoPi = 6.283185307179586476925286766559;
  const double r = std::sqrt(-2.0 * static_cast<double>(variance) * std::log(1.0 - static_cast<double>(u1)));
  return static_cast<float>(r * std::cos(twoPi * static_cast<double>(u2)) + static_cast<double>(mean));
}

} // namespace vexa
