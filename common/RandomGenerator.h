#ifndef vexa_RandomGenerator_h
#define vexa_RandomGenerator_h

#include <cstddef>
#include <cstdint>

namespace vexa
{

// The process-wide MT19937 generator. Every random draw of a run comes from it,
// on the main thread, so that a run is reproducible from its seed. Each draw
// consumes a fixed number of words, documented per call.
class RandomGenerator
{
public:
  static RandomGenerator *
  GetInstance();

  // Standard MT19937 initialisation from one 32-bit seed.
  void
  Seed(unsigned int s);

  // The next tempered 32-bit word (seeds with 5489 first if never seeded).
  unsigned int
  GetInteger();

  // The next count words, as count calls of GetInteger give them.
  void
  GetIntegers(std::uint32_t * words, std::size_t count);

  // One word each: word / (2^32 - 1), in [0, 1].
  float
  GetUniformClosed();
  // One word each: word / 2^32, in [0, 1) before rounding to float.
  float
  GetUniformHalfOpen();
  // One word each: (word + 0.5) / 2^32, in (0, 1) before rounding to float.
  float
  GetUniformOpen();

  // Uniform in [0, n] by masking and rejection; at least one word.
  unsigned int
  GetIntegerUpTo(unsigned int n);

  // Box-Muller, cosine branch only: two words, or none when variance <= 0.
  float
  GetNormal(float mean, float variance);

  // GetUniformClosed's value from its word.
  static float
  ClosedUniformFromWord(std::uint32_t word);

  // GetNormal's value from its two words, for callers that take the words in
  // order on one thread and turn them into values on several.
  static float
  NormalFromWords(std::uint32_t first, std::uint32_t second, float mean, float variance);

  RandomGenerator(const RandomGenerator &) = delete;
  RandomGenerator &
  operator=(const RandomGenerator &) = delete;

private:
  RandomGenerator() = default;

  void
  Regenerate_();

  static constexpr int N = 624;
  static constexpr int M = 397;

  std::uint32_t m_State[N] = {};
  int           m_Index = N + 1; // never seeded
};

} // namespace vexa

#endif
