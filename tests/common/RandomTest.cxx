/*
 * Checks the shared random generator, and the samplers that draw from it, against std::mt19937
 * under the same seed and against known means and moments. GetInstance gives access to one shared
 * generator, so a test that draws seeds it first and does not depend on the tests before it. The
 * number of words a draw takes is tested as well as its value: WordsConsumed measures how far a
 * call moved the stream, and the elementary, beta and von Mises-Fisher tests use it to pin words
 * or tries.
 */
#include "common/RandomGenerator.h"
#include "common/RandomSampling.h"
#include "common/VonMisesFisherDistribution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace
{

using vexa::RandomGenerator;

// Counts the 32-bit words a call consumes, against the standard library's own
// MT19937 as the reference stream.
int
WordsConsumed(unsigned int seed, const std::function<void()> & draw)
{
  RandomGenerator * rng = RandomGenerator::GetInstance();
  rng->Seed(seed);
  draw();
  // The word that follows the draw marks the position reached: if the draw took two words, this is
  // word 2 counted from zero, and the loop returns k = 2. The first match wins, and -1 means that
  // no match lies within 100000 words.
  const unsigned int next = rng->GetInteger();
  std::mt19937       reference(seed);
  for (int k = 0; k < 100000; ++k)
  {
    if (reference() == next)
    {
      return k;
    }
  }
  return -1;
}

TEST(RandomGenerator, MatchesReferenceMT19937)
{
  RandomGenerator * rng = RandomGenerator::GetInstance();
  // 5489 is the default seed of MT19937 in the standard library, and the two numbers are the first
  // outputs of that stream, so this part holds without the reference object.
  rng->Seed(5489);
  EXPECT_EQ(rng->GetInteger(), 3499211612u);
  EXPECT_EQ(rng->GetInteger(), 581869302u);

  // The seeds include both ends of the 32-bit range. With a state of 624 words, the loop crosses
  // its boundaries at words 624, 1248 and 1872.
  for (unsigned int seed : { 5489u, 87584359u, 0u, 4294967295u })
  {
    SCOPED_TRACE(seed);
    rng->Seed(seed);
    std::mt19937 reference(seed);
    for (int i = 0; i < 2000; ++i) // spans three regenerations
    {
      ASSERT_EQ(rng->GetInteger(), reference()) << "word " << i;
    }
  }
}

TEST(RandomGenerator, ElementaryDrawsUseTheirWords)
{
  RandomGenerator * rng = RandomGenerator::GetInstance();
  struct Case
  {
    const char *          name;
    std::function<void()> draw;
    int                   words;
  };
  // A bound of 0 has one possible answer but still takes a word, while a normal with zero or
  // negative variance returns the mean and takes none. Changing either would shift each later
  // value of a seeded run.
  const Case cases[] = {
    { "closed", [rng] { rng->GetUniformClosed(); }, 1 },
    { "half-open", [rng] { rng->GetUniformHalfOpen(); }, 1 },
    { "open", [rng] { rng->GetUniformOpen(); }, 1 },
    { "integer up to 0", [rng] { EXPECT_EQ(rng->GetIntegerUpTo(0), 0u); }, 1 },
    { "normal", [rng] { rng->GetNormal(1.0f, 2.0f); }, 2 },
    { "normal, variance 0", [rng] { EXPECT_EQ(rng->GetNormal(3.5f, 0.0f), 3.5f); }, 0 },
    { "normal, variance -1", [rng] { EXPECT_EQ(rng->GetNormal(3.5f, -1.0f), 3.5f); }, 0 },
    { "gamma(1)", [] { vexa::SampleGamma(1.0f); }, 1 },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WordsConsumed(87584359u, c.draw), c.words);
  }
}

// Words taken in bulk and turned into normals or closed uniforms elsewhere
// give the very values and leave the stream where the single draws leave it, the clamped word
// near 1 and a zero or negative variance included.
TEST(RandomGenerator, NormalsFromBulkWordsMatchTheDraws)
{
  RandomGenerator * rng = RandomGenerator::GetInstance();
  const float       variances[] = { 2.25f, 36.0f, 0.0f, 1e-6f, -1.0f, 12.25f };
  for (unsigned int seed : { 87584359u, 1u })
  {
    SCOPED_TRACE(seed);
    rng->Seed(seed);
    // Two words for each of 1000 draws is the upper bound. Variance entries 2 and 4 are not
    // positive and take none, so the loop below uses 667 * 2 = 1334 words and leaves the rest.
    std::vector<std::uint32_t> words(2 * 1000);
    rng->GetIntegers(words.data(), words.size());
    // This is the word just past the bulk block. The closed uniforms below take one word each, so
    // after 2000 of them the generator must return the same word.
    const unsigned int after = rng->GetInteger();

    rng->Seed(seed);
    std::size_t next = 0;
    for (int i = 0; i < 1000; ++i)
    {
      const float variance = variances[i % 6];
      const float mean = i % 4 == 0 ? 1.5f : 0.0f;
      const float drawn = rng->GetNormal(mean, variance);
      float       fromWords = mean;
      if (variance > 0.0f)
      {
        fromWords = RandomGenerator::NormalFromWords(words[next], words[next + 1], mean, variance);
        next += 2;
      }
      ASSERT_EQ(drawn, fromWords) << "draw " << i;
    }
    rng->Seed(seed);
    for (std::size_t i = 0; i < words.size(); ++i)
    {
      ASSERT_EQ(rng->GetUniformClosed(), RandomGenerator::ClosedUniformFromWord(words[i]));
    }
    EXPECT_EQ(rng->GetInteger(), after);
  }
  // The largest words, whose open uniform is clamped below 1.
  for (std::uint32_t word : { 4294967295u, 4294967000u })
  {
    // The expected value is the bare radius, about 5.25, so the second word 0 has to give a
    // trigonometric factor of 1. Without the clamp the logarithm would approach that of zero and
    // the result could be infinite.
    const float value = RandomGenerator::NormalFromWords(word, 0u, 0.0f, 1.0f);
    EXPECT_TRUE(std::isfinite(value));
    EXPECT_FLOAT_EQ(value, static_cast<float>(std::sqrt(-2.0 * std::log(1.0 - double(0.999999f)))));
  }
}

TEST(RandomGenerator, UniformConventions)
{
  RandomGenerator * rng = RandomGenerator::GetInstance();
  rng->Seed(77);
  std::mt19937 reference(77);
  for (int i = 0; i < 300; ++i)
  {
    // A 32-bit word is exact in a double, so the only rounding in the expected values is that of
    // the division and the final cast to float.
    const double w = static_cast<double>(reference());
    // The three kinds of draw take turns on one stream, one word each. Dividing by 2^32 - 1 lets
    // the largest word reach 1, dividing by 2^32 maps word 0 to 0, and the added half moves word 0
    // away from 0.
    switch (i % 3)
    {
      case 0:
        EXPECT_EQ(rng->GetUniformClosed(), static_cast<float>(w / 4294967295.0));
        break;
      case 1:
        EXPECT_EQ(rng->GetUniformHalfOpen(), static_cast<float>(w / 4294967296.0));
        break;
      default:
        EXPECT_EQ(rng->GetUniformOpen(), static_cast<float>((w + 0.5) / 4294967296.0));
        break;
    }
  }
}

TEST(RandomGenerator, IntegerUpToMasksAndRejects)
{
  RandomGenerator * rng = RandomGenerator::GetInstance();
  rng->Seed(2024);
  std::mt19937 reference(2024);
  int          rejected = 0;
  for (int i = 0; i < 500; ++i)
  {
    unsigned int expected;
    do
    {
      // The mask 7 is the smallest of the form 2^k - 1 that covers 5. A word ending in binary 101
      // gives 5 and is kept; one ending in 110 gives 6 and is replaced by the next word. The
      // generator must reject the same words, or the two streams drift apart.
      expected = reference() & 7u;
      rejected += expected > 5u;
    } while (expected > 5u);
    EXPECT_EQ(rng->GetIntegerUpTo(5), expected);
  }
  // Makes sure that the rejecting branch was taken at least once.
  EXPECT_GT(rejected, 0);

  rng->Seed(1);
  for (unsigned int n : { 1u, 2u, 100u, 1000000u, 4294967295u })
  {
    for (int i = 0; i < 200; ++i)
    {
      EXPECT_LE(rng->GetIntegerUpTo(n), n);
    }
  }
}

TEST(RandomGenerator, NormalHasItsMoments)
{
  RandomGenerator * rng = RandomGenerator::GetInstance();
  rng->Seed(3);
  const int n = 200000;
  double    sum = 0.0, sum2 = 0.0;
  for (int i = 0; i < n; ++i)
  {
    // The second argument is the variance, so the standard deviation is 2. The mean of 200000
    // draws then has a standard error near 0.0045, well inside the 0.02 allowed below.
    const double x = rng->GetNormal(2.0f, 4.0f);
    sum += x;
    sum2 += x * x;
  }
  const double mean = sum / n;
  EXPECT_NEAR(mean, 2.0, 0.02);
  EXPECT_NEAR(sum2 / n - mean * mean, 4.0, 0.05);
}

TEST(Sampling, GammaAndBetaMeans)
{
  struct Case
  {
    const char *           name;
    std::function<float()> draw;
    double                 mean;
  };
  // A gamma of shape k and unit scale has mean k, and a beta(a, b) has mean a / (a + b), for
  // example 0.5 / 1.3. The shapes lie below, at and above 1.
  const Case cases[] = {
    { "gamma(0.5)", [] { return vexa::SampleGamma(0.5f); }, 0.5 },
    { "gamma(1)", [] { return vexa::SampleGamma(1.0f); }, 1.0 },
    { "gamma(3.7)", [] { return vexa::SampleGamma(3.7f); }, 3.7 },
    { "beta(1,1)", [] { return vexa::SampleBeta(1.0f, 1.0f); }, 0.5 },
    { "beta(0.5,0.8)", [] { return vexa::SampleBeta(0.5f, 0.8f); }, 0.5 / 1.3 },
    { "beta(2,5)", [] { return vexa::SampleBeta(2.0f, 5.0f); }, 2.0 / 7.0 },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    RandomGenerator::GetInstance()->Seed(11);
    const int n = 50000;
    double    sum = 0.0;
    for (int i = 0; i < n; ++i)
    {
      const float x = c.draw();
      ASSERT_GE(x, 0.0f);
      sum += x;
    }
    // The tolerance is absolute up to a mean of 1 and relative above it: 0.02 for beta(2,5), 0.074
    // for gamma(3.7).
    EXPECT_NEAR(sum / n, c.mean, 0.02 * std::max(1.0, c.mean));
  }
}

TEST(Sampling, JohnkBetaUsesPairsOfWords)
{
  for (unsigned int seed = 1; seed <= 20; ++seed)
  {
    // A rejected try draws a fresh pair, so the count may be 2, 4 or 6 but not odd. The check
    // above zero also catches the -1 of a failed search.
    const int words = WordsConsumed(seed, [] { vexa::SampleBeta(1.0f, 1.0f); });
    EXPECT_GT(words, 0);
    EXPECT_EQ(words % 2, 0) << "seed " << seed;
  }
}

vnl_vector<float>
Vec(float x, float y, float z)
{
  vnl_vector<float> v(3);
  v[0] = x;
  v[1] = y;
  v[2] = z;
  return v;
}

TEST(VonMisesFisher, RotationTakesLastAxisToMean)
{
  // The means are not all of unit length. They include the last axis itself, its opposite, where
  // the rotation is not unique, two directions at right angles to it, and two oblique ones.
  const vnl_vector<float> means[] = { Vec(0, 0, 5),  Vec(0, 0, -1), Vec(1, 0, 0),
                                      Vec(0, -2, 0), Vec(1, 1, 1),  Vec(-0.3f, 0.2f, -0.9f) };
  for (const vnl_vector<float> & mean : means)
  {
    SCOPED_TRACE(mean);
    vexa::VonMisesFisherDistribution d(mean, 50.0f);
    const vnl_matrix<float>          R = d.GetRotation();
    const vnl_vector<float>          mu = mean / mean.two_norm();
    const vnl_vector<float>          Re = R * Vec(0, 0, 1);
    EXPECT_LT((Re - mu).two_norm(), 1e-6f);
    vnl_matrix<float> RtR = R.transpose() * R;
    vnl_matrix<float> I(3, 3);
    I.set_identity();
    EXPECT_LT((RtR - I).frobenius_norm(), 1e-5f);
  }

  vexa::VonMisesFisherDistribution up(Vec(0, 0, 5), 10.0f);
  vnl_matrix<float>                I(3, 3);
  I.set_identity();
  // A mean already on the last axis must give the identity exactly, hence the comparison with 0
  // and no tolerance.
  EXPECT_EQ((up.GetRotation() - I).frobenius_norm(), 0.0f);
}

TEST(VonMisesFisher, SamplesConcentrateAroundTheMean)
{
  // For p = 3 the mean resultant length is coth(kappa) - 1/kappa.
  struct Case
  {
    vnl_vector<float> mean;
    float             kappa;
  };
  const Case cases[] = { { Vec(0, 0, 5), 100.0f }, { Vec(0, 0, -1), 100.0f }, { Vec(1, 2, -2), 5.0f } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.mean);
    RandomGenerator::GetInstance()->Seed(5);
    vexa::VonMisesFisherDistribution d(c.mean, c.kappa);
    const vnl_vector<float>          mu = c.mean / c.mean.two_norm();
    vnl_vector<double>               sum(3, 0.0);
    const int                        n = 20000;
    for (int i = 0; i < n; ++i)
    {
      const vnl_vector<float> x = d.Sample();
      ASSERT_NEAR(x.two_norm(), 1.0f, 1e-5f);
      for (int k = 0; k < 3; ++k)
      {
        sum[k] += x[k];
      }
    }
    sum /= n;
    // For kappa = 100 this is 0.99, and for kappa = 5 about 0.80.
    const double expected = 1.0 / std::tanh(c.kappa) - 1.0 / c.kappa;
    double       along = 0.0;
    for (int k = 0; k < 3; ++k)
    {
      along += sum[k] * mu[k];
    }
    EXPECT_NEAR(along, expected, 0.01);
    // The length of the mean vector equals its part along mu only when the sideways parts cancel,
    // so this check catches samples that lean to one side.
    EXPECT_NEAR(sum.two_norm(), expected, 0.01);
  }
}

// Concentrations at which b cancels to 0 in single precision must still sample,
// ever closer to the mean: the mean resultant length is 1 - 1/kappa for p = 3.
TEST(VonMisesFisher, VeryHighKappaStillSamples)
{
  const vnl_vector<float> mean = Vec(0.3f, -0.5f, 0.8f);
  const vnl_vector<float> mu = mean / mean.two_norm();
  // At infinity 1 / kappa is 0 and the expected length is exactly 1; at 1e4 it is 0.9999.
  for (float kappa : { 1e4f, 1e6f, 1e8f, 1e30f, std::numeric_limits<float>::infinity() })
  {
    SCOPED_TRACE(kappa);
    vexa::VonMisesFisherDistribution d(mean, kappa);
    RandomGenerator::GetInstance()->Seed(1);
    double along = 0.0;
    for (int i = 0; i < 1000; ++i)
    {
      const vnl_vector<float> x = d.Sample();
      ASSERT_NEAR(x.two_norm(), 1.0f, 1e-5f);
      along += dot_product(x, mu);
    }
    EXPECT_NEAR(along / 1000.0, 1.0 - 1.0 / kappa, 2e-5);
  }
}

TEST(VonMisesFisher, KappaZeroIsUniformWithOneTryPerSample)
{
  vexa::VonMisesFisherDistribution d(Vec(0, 1, 0), 0.0f);
  EXPECT_EQ(d.GetB(), 1.0f);
  EXPECT_EQ(d.GetX0(), 0.0f);
  RandomGenerator::GetInstance()->Seed(9);
  vnl_vector<double> sum(3, 0.0);
  const int          n = 20000;
  for (int i = 0; i < n; ++i)
  {
    const vnl_vector<float> x = d.Sample();
    for (int k = 0; k < 3; ++k)
    {
      sum[k] += x[k];
    }
  }
  // Uniform directions cancel out, so the mean vector of 20000 samples is close to zero.
  EXPECT_LT((sum / n).two_norm(), 0.02);

  // One try: Beta(1,1) (pairs of words), one uniform, two normals.
  for (unsigned int seed = 1; seed <= 10; ++seed)
  {
    const int words = WordsConsumed(seed, [&d] { d.Sample(); });
    // One uniform and two normals make 5 words, and the beta adds 2, 4 or more, so one try gives
    // an odd count of at least 7. A second try would add pairs and one more uniform, which makes
    // the count even.
    EXPECT_EQ((words - 5) % 2, 0);
    EXPECT_GE(words, 7);
  }
}

TEST(VonMisesFisher, RejectsBadMeans)
{
  struct Case
  {
    vnl_vector<float> mean;
    const char *      message;
  };
  // The second mean has length 1, so only its dimension can be the reason for refusing it.
  const Case cases[] = { { Vec(0, 0, 0), "von Mises-Fisher: undefined mean direction" },
                         { vnl_vector<float>(1, 1.0f), "von Mises-Fisher: dimension needs to be >= 2" } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.message);
    try
    {
      vexa::VonMisesFisherDistribution d(c.mean, 1.0f);
      FAIL() << "no exception";
    }
    catch (const std::runtime_error & e)
    {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

} // namespace
