#ifndef vexa_RecursiveGaussianLines_h
#define vexa_RecursiveGaussianLines_h

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vexa
{

// The zero-order recursive Gaussian of itk::RecursiveGaussianImageFilter
// along bundles of lines of three-component pixels: the same coefficients,
// the same causal and anticausal recursions with their edge-extension
// starts, in double, rounded to float at the end, so each line gets the bits
// the ITK filter gives it. Running a bundle of lines together lets the
// recursion over a line work on many independent values at once.
class RecursiveGaussianLines
{
public:
  // Lines of a bundle; a shorter bundle repeats its last line.
  static constexpr unsigned int Lines = 16;
  static constexpr unsigned int Lanes = 3 * Lines;

  struct Coefficients
  {
    double N[4];
    double D[4];
    double M[4];
    double BN[4];
    double BM[4];
  };

  // The filter's coefficients for standard deviation sigma (physical units,
  // not normalised across scale) on an axis of the given spacing; throws as
  // the filter does for a spacing that is too small.
  static Coefficients
  ZeroOrder(double sigma, double spacing);

  // Room for lines of up to maximumLength pixels.
  explicit RecursiveGaussianLines(std::size_t maximumLength);

  // Smooths `count` (at most Lines) lines of `length` pixels: pixel i of line
  // j has its three components at source[i * step + j * group + c]. The
  // result goes to the same places in target, which may be the source.
  template<typename TValue>
  void
  Filter(const Coefficients & k,
         const TValue *       source,
         float *              target,
         std::ptrdiff_t       step,
         std::ptrdiff_t       group,
         std::size_t          count,
         std::size_t          length)
  {
    const TValue * from[Lines];
    for (unsigned int j = 0; j < Lines; ++j)
    {
      from[j] = source + static_cast<std::ptrdiff_t>(std::min<std::size_t>(j, count - 1)) * group;
    }
    double * lanes = m_Data.data();
    for (std::size_t i = 0; i < length; ++i, lanes += Lanes)
    {
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i) * step;
      for (unsigned int j = 0; j < Lines; ++j)
      {
        const TValue * pixel = from[j] + at;
        lanes[3 * j] = static_cast<double>(static_cast<float>(pixel[0]));
        lanes[3 * j + 1] = static_cast<double>(static_cast<float>(pixel[1]));
        lanes[3 * j + 2] = static_cast<double>(static_cast<float>(pixel[2]));
      }
    }
    Recurse(k, length);
    const double * sums = m_Causal.data();
    for (std::size_t i = 0; i < length; ++i, sums += Lanes)
    {
      float * pixel = target + static_cast<std::ptrdiff_t>(i) * step;
      for (std::size_t j = 0; j < count; ++j, pixel += group)
      {
        pixel[0] = static_cast<float>(sums[3 * j]);
        pixel[1] = static_cast<float>(sums[3 * j + 1]);
        pixel[2] = static_cast<float>(sums[3 * j + 2]);
      }
    }
  }

private:
  // m_Causal becomes the sum of both recursions over m_Data.
  void
  Recurse(const Coefficients & k, std::size_t length);

  std::vector<double> m_Data;
  std::vector<double> m_Causal;
  std::vector<double> m_AntiCausal;
};

} // namespace vexa

#endif
