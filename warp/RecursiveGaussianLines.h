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
  static constexpr unsigned int Lines = 8;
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
    for (std::size_t i = 0; i < length; ++i)
    {
      double * lanes = &m_Data[i * Lanes];
      for (unsigned int j = 0; j < Lines; ++j)
      {
        const TValue * pixel = source + static_cast<std::ptrdiff_t>(i) * step +
                               static_cast<std::ptrdiff_t>(std::min<std::size_t>(j, count - 1)) * group;
        for (unsigned int c = 0; c < 3; ++c)
        {
          lanes[3 * j + c] = static_cast<double>(static_cast<float>(pixel[c]));
        }
      }
    }
    Recurse(k, length);
    for (std::size_t i = 0; i < length; ++i)
    {
      const double * lanes = &m_Causal[i * Lanes];
      for (std::size_t j = 0; j < count; ++j)
      {
        float * pixel = target + static_cast<std::ptrdiff_t>(i) * step + static_cast<std::ptrdiff_t>(j) * group;
        for (unsigned int c = 0; c < 3; ++c)
        {
          pixel[c] = static_cast<float>(lanes[3 * j + c]);
        }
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
