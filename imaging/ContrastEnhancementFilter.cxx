/*
 * Simulates how contrast agent spreads through tumour and vessels, and splits the tumour
 * probability into a non-enhancing and an enhancing part by the result. Metropolis chains pick
 * source and sink voxels, which are dilated and cleaned; an explicit reaction-diffusion scheme
 * then evolves a field in [0, 1] from a random, smoothed start. Update drives the stages in a
 * fixed order, and they hand their results on through member images on the grid of input
 * probability 0. The random draws are taken on the calling thread in a fixed order, so the threads
 * used for the voxel loops do not change the outcome. Two field buffers are swapped after a step,
 * and the last one written weights the outputs.
 */
#include "imaging/ContrastEnhancementFilter.h"

#include "common/DanielssonDistanceMap.h"
#include "common/GridCheck.h"
#include "common/ImageOnGrid.h"
#include "common/ImageSmoothing.h"
#include "common/ParallelFor.h"
#include "common/Progress.h"
#include "common/RandomGenerator.h"
#include "imaging/EnhancementConstants.h"
#include "imaging/TissueClasses.h"

#include <itkBinaryBallStructuringElement.h>
#include <itkImageRegionSplitterSlowDimension.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

namespace vexa
{

namespace
{

using namespace EnhancementConstants;

constexpr float Pi = 3.14159265358979323846f;

// Half-normal density with variance w:
//   p(d) = 2 sqrt(a) / pi * exp(-a d^2 / pi),  a = (pi - 2) / (2 w),  d >= 0.
// A zero variance has no density; it is taken as 0, which the chains reject
// exactly as they reject the NaN the formula would give.
inline float
HalfNormalDensity(float d, float w)
{
  // The negated test catches a NaN variance as well, which w <= 0 would let through. A negative d
  // comes from a tumour voxel whose smoothed distance is positive, that is, one the smoothing put
  // outside the tumour.
  if (d < 0.0f || !(w > 0.0f))
  {
    return 0.0f;
  }
  // The constant is pi - 2. With w = 1, a is 0.571 and the density at d = 0 is 2 * 0.756 / 3.142 =
  // 0.481.
  const float a = static_cast<float>(1.1415926535897931 / (2.0 * static_cast<double>(w)));
  const float d2 = d * d;
  return 2.0f * std::sqrt(a) / Pi * std::exp(-a * d2 / Pi);
}

// Metropolis acceptance of a move with ratio r: certain when r >= 1, otherwise
// against one open uniform draw.
inline bool
Accept(float r, RandomGenerator * rng)
{
  // No draw is taken on this path, so the number of random values a chain uses depends on the path
  // it takes.
  if (r >= 1.0f)
  {
    return true;
  }
  // A NaN ratio fails this comparison and the one above, so it is refused after its draw. The draw
  // is open, hence above 0, so a ratio of 0 is refused as well.
  return r >= rng->GetUniformOpen();
}

template<typename TImage>
typename TImage::PixelType *
Buffer(TImage * image)
{
  return image->GetBufferPointer();
}

template<typename TImage>
const typename TImage::PixelType *
Buffer(const TImage * image)
{
  return image->GetBufferPointer();
}

} // namespace

// Same voxels as itk::BinaryDilateImageFilter with a ball of the radius,
// foreground 1 and background 0, outside the grid counting as background: a
// voxel within the ball around a 1 becomes 1, a 1 no ball reaches becomes 0,
// every other value stays. ITK's filter tracks the contours on one thread;
// here each voxel looks up the ball's offsets on its own, slices in parallel.
LabelImageType::Pointer
ContrastEnhancementFilter::DilateMask(const LabelImageType * mask, int radius, unsigned int threads)
{
  using KernelType = itk::BinaryBallStructuringElement<unsigned char, 3>;
  KernelType kernel;
  // The radius must not be negative: the cast to the unsigned size type would turn it into a huge
  // one.
  kernel.SetRadius(static_cast<KernelType::SizeValueType>(radius));
  kernel.CreateStructuringElement();

  const auto region = mask->GetBufferedRegion();
  const long nx = static_cast<long>(region.GetSize(0));
  const long ny = static_cast<long>(region.GetSize(1));
  const long nz = static_cast<long>(region.GetSize(2));
  struct Offset
  {
    // step is the distance in the linear buffer that belongs to the move (dx, dy, dz).
    long dx, dy, dz, step;
  };
  std::vector<Offset> offsets;
  for (unsigned int i = 0; i < kernel.Size(); ++i)
  {
    if (kernel[i])
    {
      const auto o = kernel.GetOffset(i);
      // With nx = 100 and ny = 50, the offset (1, 0, -1) gives the step 1 + 100 * (0 + 50 * -1) =
      // -4999.
      offsets.push_back({ o[0], o[1], o[2], o[0] + nx * (o[1] + ny * o[2]) });
    }
  }
  const long              reach = static_cast<long>(radius);
  // The result is a separate image, so a voxel sees the unchanged input whatever its neighbours
  // have become, and the slices can be done in any order.
  LabelImageType::Pointer result = NewImageOnGrid<LabelImageType>(mask);
  const unsigned char *   in = mask->GetBufferPointer();
  unsigned char *         out = result->GetBufferPointer();
  ParallelFor(threads,
              0,
              static_cast<std::size_t>(nz),
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (long z = static_cast<long>(begin); z < static_cast<long>(end); ++z)
                {
                  for (long y = 0; y < ny; ++y)
                  {
                    // Inside [xb, xe) of an inner row the ball cannot leave the grid, so the
                    // bounds tests are dropped there. With nx = 10 and reach = 2 that is x = 2 to
                    // 7, while 0, 1, 8 and 9 are checked. In other rows xb = xe = nx, so the whole
                    // row is checked.
                    const bool inner = y >= reach && y < ny - reach && z >= reach && z < nz - reach;
                    const long xb = inner ? std::min(reach, nx) : nx;
                    // The maximum keeps the span empty rather than reversed when the row is
                    // shorter than two radii: nx = 3 with reach = 2 gives xb = xe = 2.
                    const long xe = inner ? std::max(xb, nx - reach) : nx;
                    const long row = nx * (y + ny * z);
                    auto       checked = [&](long x)
                    {
                      const long o = row + x;
                      for (const Offset & d : offsets)
                      {
                        const long a = x + d.dx, b = y + d.dy, c = z + d.dz;
                        // The bounds tests must come before the read. A step across the end of a
                        // row would otherwise land in the next row and count a voxel from the far
                        // side of the grid.
                        if (a >= 0 && a < nx && b >= 0 && b < ny && c >= 0 && c < nz && in[o + d.step] == 1)
                        {
                          return true;
                        }
                      }
                      return false;
                    };
                    for (long x = 0; x < nx; ++x)
                    {
                      const long o = row + x;
                      bool       reached = false;
                      if (x >= xb && x < xe)
                      {
                        for (const Offset & d : offsets)
                        {
                          if (in[o + d.step] == 1)
                          {
                            reached = true;
                            break;
                          }
                        }
                      }
                      else
                      {
                        reached = checked(x);
                      }
                      out[o] = reached ? 1 : (in[o] == 1 ? 0 : in[o]);
                    }
                  }
                }
              });
  return result;
}

namespace
{

// Four consecutive voxels of one row. The step evaluates the same IEEE
// operations on each lane as on a single float, so both paths give the same
// bits; the vectors only let the compiler keep four voxels in flight.
using Float4 = float __attribute__((vector_size(16)));
using Mask4 = int __attribute__((vector_size(16)));

// The general form has no body: StepValue can be used only with the types specialised below, float
// and Float4.
template<typename V>
V
Broadcast(float value);
template<>
inline float
Broadcast<float>(float value)
{
  return value;
}
template<>
inline Float4
Broadcast<Float4>(float value)
{
  return Float4{ value, value, value, value };
}

template<typename V>
V
Load(const float * p);
template<>
inline float
Load<float>(const float * p)
{
  return *p;
}
template<>
inline Float4
Load<Float4>(const float * p)
{
  Float4 v;
  // The stencil loads from k - 1, k and k + 1, which cannot all lie on 16-byte boundaries, so the
  // four floats are copied instead of read through a vector pointer.
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline void
Store(float * p, float v)
{
  *p = v;
}
inline void
Store(float * p, Float4 v)
{
  // A span may start at any x, so the target need not be aligned to 16 bytes either.
  std::memcpy(p, &v, sizeof(v));
}

// The second parameter carries no value; its type picks the overload, and StepValue passes V{} for
// it.
inline bool
LoadMask(const unsigned char * p, float)
{
  return *p != 0;
}
inline Mask4
LoadMask(const unsigned char * p, Float4)
{
  const Mask4 m{ p[0], p[1], p[2], p[3] };
  // A vector comparison yields -1, all bits set, in a lane that holds and 0 in the others, which
  // is the form the bitwise Select needs: the bytes 0, 1, 1, 0 become 0, -1, -1, 0.
  return m != Mask4{ 0, 0, 0, 0 };
}

inline float
Select(bool m, float a, float b)
{
  return m ? a : b;
}
inline Float4
Select(Mask4 m, Float4 a, Float4 b)
{
  Mask4 ai, bi;
  std::memcpy(&ai, &a, sizeof(a));
  std::memcpy(&bi, &b, sizeof(b));
  // Whole bit patterns are picked lane by lane, so the chosen float comes through unchanged, as
  // with the scalar form. Both alternatives have been computed by then, which is harmless as they
  // have no side effects.
  const Mask4 r = (m & ai) | (~m & bi);
  Float4      result;
  std::memcpy(&result, &r, sizeof(r));
  return result;
}

struct StepParameters
{
  // Buffer distances to the neighbour in y and in z; the one in x is 1.
  long  sy, sz;
  // The spacings are stored squared, as the divisors of the three axis terms.
  float hx2, hy2, hz2, dt, growth, decay;
};

// L = sum over axes of [(u+ - u) k+ - (u - u-) k-] / h^2,  k+- = (k + k at u+-) / 2
// u_next = clamp01(u + dt (g + L - d)),  g = growth u (1 - u) at sources,  d = decay u at sinks
template<typename V>
inline V
StepValue(const float *          u,
          const float *          k,
          const unsigned char *  source,
          const unsigned char *  sink,
          const StepParameters & p)
{
  // The pointers already point at the voxel to update, or at the first of four in a row. Their
  // neighbours at 1, sy and sz on both sides are read, so the voxel must not lie in the outermost
  // layer of the grid. Keep the order of the operations: the equality of the scalar and the vector
  // path rests on both running the same ones.
  const V half = Broadcast<V>(0.5f);
  const V one = Broadcast<V>(1.0f);
  const V zero = Broadcast<V>(0.0f);
  const V uc = Load<V>(u);
  const V kc = Load<V>(k);
  // The coefficient on a face is the mean of its two voxels. A voxel with 0 beside one with 0.4
  // still exchanges at 0.2, which is why FindActiveRows goes one voxel beyond the coefficients.
  const V kxp = (kc + Load<V>(k + 1)) * half;
  const V kxm = (kc + Load<V>(k - 1)) * half;
  const V kyp = (kc + Load<V>(k + p.sy)) * half;
  const V kym = (kc + Load<V>(k - p.sy)) * half;
  const V kzp = (kc + Load<V>(k + p.sz)) * half;
  const V kzm = (kc + Load<V>(k - p.sz)) * half;
  // Inflow through the upper face minus outflow through the lower one. With u- = 0.2, u = 0.5, u+
  // = 0.6, both face coefficients 0.1 and spacing 1, this is 0.1 * 0.1 - 0.3 * 0.1 = -0.02.
  const V lx = ((Load<V>(u + 1) - uc) * kxp - (uc - Load<V>(u - 1)) * kxm) / Broadcast<V>(p.hx2);
  const V ly = ((Load<V>(u + p.sy) - uc) * kyp - (uc - Load<V>(u - p.sy)) * kym) / Broadcast<V>(p.hy2);
  const V lz = ((Load<V>(u + p.sz) - uc) * kzp - (uc - Load<V>(u - p.sz)) * kzm) / Broadcast<V>(p.hz2);
  const V laplacian = lx + ly + lz;
  // The growth is logistic: it vanishes at u = 0 and at u = 1 and is largest at 0.5. A source at
  // exactly 0 therefore rises only once diffusion has brought something in.
  const V g = Select(LoadMask(source, V{}), uc * Broadcast<V>(p.growth) * (one - uc), zero);
  const V d = Select(LoadMask(sink, V{}), uc * Broadcast<V>(p.decay), zero);
  V       value = uc + Broadcast<V>(p.dt) * (g + laplacian - d);
  // The first step also brings the starting field down into [0, 1], since InitializeField puts
  // values from 1 to 2 into tissue. A NaN fails both comparisons and passes through.
  value = Select(value < zero, zero, value);
  return Select(value > one, one, value);
}

// The strides come from this field's size but are applied to the coefficient buffer too, and the
// masks are read at the same offsets, so all of these images must share one grid. A slice of 100 x
// 50 voxels gives sy = 100 and sz = 5000.
StepParameters
ParametersOf(const FloatImageType * field, float dt, float growth, float decay)
{
  const auto     size = field->GetLargestPossibleRegion().GetSize();
  const auto     spacing = field->GetSpacing();
  StepParameters parameters;
  parameters.sy = static_cast<long>(size[0]);
  parameters.sz = static_cast<long>(size[0] * size[1]);
  // Squared in double and rounded once to float.
  parameters.hx2 = static_cast<float>(spacing[0] * spacing[0]);
  parameters.hy2 = static_cast<float>(spacing[1] * spacing[1]);
  parameters.hz2 = static_cast<float>(spacing[2] * spacing[2]);
  parameters.dt = dt;
  parameters.growth = growth;
  parameters.decay = decay;
  return parameters;
}

// Voxels [xb, xe) of the row starting at `row`, four at a time while they last.
inline void
StepSpan(const float *          u,
         const float *          k,
         const unsigned char *  source,
         const unsigned char *  sink,
         float *                next,
         const StepParameters & parameters,
         std::size_t            row,
         long                   xb,
         long                   xe)
{
  // For xb = 1 and xe = 12 the vector loop takes 1 to 4 and 5 to 8, and the scalar loop 9, 10 and
  // 11. As both give the same bits, callers may cut a row wherever they like. next must be a
  // different buffer from u, because neighbours still to be updated read the old values.
  long x = xb;
  for (; x + 4 <= xe; x += 4)
  {
    const std::size_t o = row + static_cast<std::size_t>(x);
    Store(next + o, StepValue<Float4>(u + o, k + o, source + o, sink + o, parameters));
  }
  for (; x < xe; ++x)
  {
    const std::size_t o = row + static_cast<std::size_t>(x);
    Store(next + o, StepValue<float>(u + o, k + o, source + o, sink + o, parameters));
  }
}

} // namespace

void
ContrastEnhancementFilter::SetInputProbabilities(const ImageListType & probabilities)
{
  m_InputProbabilities = probabilities;
  // Makes the next GetOutputProbabilities run the simulation again.
  m_OutOfDate = true;
}

unsigned int
ContrastEnhancementFilter::ComputeStepThreadCount(int numberOfThreads)
{
  // A negative count asks for no more than the least.
  return ResolveThreadCount(numberOfThreads < 0 ? 1u : static_cast<unsigned int>(numberOfThreads));
}

// Builds the text in the form of ITK's own exception macro, but with the file and line taken from
// the given location instead of from this source, so moving code here does not change what is
// reported.
void
ContrastEnhancementFilter::ThrowInputError(const ErrorLocation & location, const std::string & text) const
{
  std::ostringstream description;
  description << "itk::ERROR: " << this->GetNameOfClass() << "(" << this << "): " << text;
  throw itk::ExceptionObject(location.File, static_cast<unsigned int>(location.Line), description.str(), "unknown");
}

void
ContrastEnhancementFilter::CheckInputs() const
{
  // The count comes first: the checks below take volume 0 as their reference, and later steps
  // index the list by the class constants.
  if (m_InputProbabilities.GetSize() < 5)
  {
    this->ThrowInputError(ErrorLocations::EnhancementTooFewProbabilities, "Input probabilites < 5");
  }
  if (m_VesselProbability.IsNull())
  {
    this->ThrowInputError(ErrorLocations::EnhancementNoVesselProbability, "No vessel probability");
  }
  // The steps pair voxels of all volumes by index on raw buffers; a volume on
  // another grid would be read out of range.
  const FloatImageType * reference = m_InputProbabilities[0];
  for (unsigned int i = 0; i < m_InputProbabilities.GetSize(); ++i)
  {
    const std::string mismatch =
      GridMismatch("Input probability " + std::to_string(i), m_InputProbabilities[i], "input probability 0", reference);
    if (!mismatch.empty())
    {
      this->ThrowInputError(ErrorLocations::EnhancementProbabilityGridMismatch, mismatch);
    }
  }
  const std::string vesselMismatch =
    GridMismatch("Vessel probability", m_VesselProbability, "input probability 0", reference);
  if (!vesselMismatch.empty())
  {
    this->ThrowInputError(ErrorLocations::EnhancementVesselGridMismatch, vesselMismatch);
  }
  // An enumeration variable can hold a number that is none of its enumerators. Such a value would
  // otherwise get past the tests for single modes further down and sample its sources like
  // Uniform.
  if (m_EnhancementMode != EnhancementMode::Ring && m_EnhancementMode != EnhancementMode::Uniform &&
      m_EnhancementMode != EnhancementMode::None)
  {
    this->ThrowInputError(ErrorLocations::EnhancementUnknownMode,
                          "Unknown enhancement mode " + std::to_string(static_cast<int>(m_EnhancementMode)) +
                            " (0 ring, 1 uniform, 2 none)");
  }
}

// Callers rely on the image starting at 0: ComputeDiffusionCoefficients, for one, writes only the
// tissue voxels, and FindActiveRows takes a 0 to mean no coefficient.
FloatImageType::Pointer
ContrastEnhancementFilter::NewFloatImage() const
{
  return NewImageOnGrid<FloatImageType>(m_InputProbabilities[0], true);
}

// Here too the zeros matter, as the sampling chains only ever set voxels to 1.
LabelImageType::Pointer
ContrastEnhancementFilter::NewLabelImage() const
{
  return NewImageOnGrid<LabelImageType>(m_InputProbabilities[0], true);
}

void
ContrastEnhancementFilter::Update()
{
  // Inputs that are refused throw here, before a random number is drawn or a member is changed.
  this->CheckInputs();
  this->Prepare();

  const char * mode = m_EnhancementMode == EnhancementMode::Ring
                        ? " ring "
                        : (m_EnhancementMode == EnhancementMode::Uniform ? " uniform " : " no ");
  std::cout << "  Generating " << mode << " tumor enhancement" << std::endl;

  // After two whole steps every voxel without a coefficient in its stencil
  // and without a source or sink holds the same clamped value in both fields
  // (its update adds exactly 0), so the later steps visit only the others.
  constexpr int WholeSteps = 2;
  // This has to follow Prepare, whose masks and coefficients it reads. They stay fixed during the
  // steps, so one search serves all of them.
  if (m_Iterations > WholeSteps)
  {
    this->FindActiveRows();
  }
  // Five iterations make two whole steps, one for each of the two field buffers, and three over
  // the active rows. With no iterations the smoothed starting field goes straight to
  // ComposeOutputs.
  for (int i = 0; i < m_Iterations; ++i)
  {
    ShowProgress(
      "Contrast enhancement: step", static_cast<unsigned int>(i + 1), static_cast<unsigned int>(m_Iterations));
    if (i < WholeSteps)
    {
      this->Step();
    }
    else
    {
      this->StepActiveRows();
    }
  }
  m_ActiveRows.clear();
  m_ActiveVoxelsBefore.clear();
  // Must run before the release below, which drops the field it reads.
  this->ComposeOutputs();
  this->ReleaseWorkImages();
  // Cleared last, so that if a stage throws, a flag that was set stays set and the next
  // GetOutputProbabilities tries again.
  m_OutOfDate = false;
}

void
ContrastEnhancementFilter::Prepare()
{
  // The order is binding. Sampling and InitializeField both draw from the shared generator, so
  // swapping them would change the results; InitializeField needs the cleaned masks, and
  // SmoothField the filled field.
  this->SampleSourcesAndSinks();
  this->DilateAndCleanMasks();
  this->InitializeField();
  this->SmoothField();
  this->ComputeDiffusionCoefficients();
}

ContrastEnhancementFilter::ImageListType
ContrastEnhancementFilter::GetOutputProbabilities()
{
  // The flag is looked at here and not in Update, which recomputes whenever it is called and
  // carries on in the random sequence.
  if (m_OutOfDate)
  {
    this->Update();
  }
  return m_OutputProbabilities;
}

// Runs up to three chains one after the other: tumour sources, tumour sinks (ring mode only) and
// vessel sources. The sink chain starts where the source chain stopped, and the vessel chain
// avoids the voxels that are already sources, so the chains cannot be reordered or run side by
// side without changing the samples.
void
ContrastEnhancementFilter::SampleSourcesAndSinks()
{
  RandomGenerator *      rng = RandomGenerator::GetInstance();
  const FloatImageType * reference = m_InputProbabilities[0];
  const RegionType       region = reference->GetLargestPossibleRegion();
  const auto             size = region.GetSize();
  const std::size_t      nx = size[0];
  const std::size_t      ny = size[1];
  const std::size_t      nz = size[2];
  const std::size_t      voxels = nx * ny * nz;
  const unsigned int     threads = ComputeStepThreadCount(m_NumberOfThreads);

  const unsigned int         inputs = m_InputProbabilities.GetSize();
  std::vector<const float *> in(inputs);
  for (unsigned int k = 0; k < inputs; ++k)
  {
    in[k] = Buffer<FloatImageType>(m_InputProbabilities[k].GetPointer());
  }
  const float * tumor = in[TumorClass];
  const float * vessel = Buffer<FloatImageType>(m_VesselProbability.GetPointer());

  // Tumour voxels: those whose most probable class is the tumour (a later class
  // wins only when strictly more probable).
  LabelImageType::Pointer tumorMask = this->NewLabelImage();
  unsigned char *         tumorBuffer = tumorMask->GetBufferPointer();
  ParallelFor(threads,
              0,
              voxels,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t o = begin; o < end; ++o)
                {
                  unsigned int best = 0;
                  float        maximum = in[0][o];
                  for (unsigned int k = 1; k < inputs; ++k)
                  {
                    if (in[k][o] > maximum)
                    {
                      maximum = in[k][o];
                      best = k;
                    }
                  }
                  // A voxel where the tumour leads, but with a probability not above the floor, is
                  // left out as well.
                  tumorBuffer[o] = (maximum > TumorMaskFloor && best == TumorClass) ? 1 : 0;
                }
              });
  std::vector<std::size_t> tumorList;
  // Collected on one thread in ascending voxel order, so a drawn list index means the same voxel
  // whatever the thread count.
  for (std::size_t o = 0; o < voxels; ++o)
  {
    if (tumorBuffer[o] != 0)
    {
      tumorList.push_back(o);
    }
  }
  const std::size_t n = tumorList.size();
  m_NumberOfTumorVoxels = static_cast<unsigned int>(n);
  std::cout << "Number of tumor voxels = " << n << std::endl;

  // Without tumour voxels the chains have no start voxel and no depth to
  // follow, so they are skipped and the depth figures reported as 0.
  std::size_t current = 0;
  if (n > 0)
  {
    // The test for n > 0 is needed because n - 1 would wrap around for an empty list. The draw is
    // taken in mode None too, where no tumour chain runs, and so counts in the random sequence.
    current = tumorList[rng->GetIntegerUpTo(static_cast<unsigned int>(n - 1))];
  }

  FloatImageType::Pointer smoothedDistance;
  float                   maxDepth = 0.0f;
  float                   meanDepth = 0.0f;
  if (n > 0)
  {
    smoothedDistance =
      SmoothImage(DanielssonDistanceMap::SignedLikeITK(tumorMask, threads), m_DistanceSmoothingVariance);

    const float * d = smoothedDistance->GetBufferPointer();
    double        sum = 0.0;
    std::size_t   count = 0;
    for (std::size_t o : tumorList)
    {
      // The distance is negative inside the tumour, so its negative is the depth. Smoothing can
      // lift voxels at the tumour's edge above 0; these are left out of both the maximum and the
      // mean.
      const float depth = -d[o];
      if (depth >= 0.0f)
      {
        maxDepth = std::max(maxDepth, depth);
        sum += depth;
        ++count;
      }
    }
    // The mean only reaches standard output; with no voxel at depth >= 0 it
    // is reported as 0 rather than as the NaN of an empty mean.
    meanDepth = count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
  }
  tumorMask = nullptr;
  std::cout << "  Max tumor distance = " << maxDepth << std::endl;
  std::cout << "  Average tumor distance = " << meanDepth << std::endl;
  // The spread of both ring densities grows with the depth of the tumour. If maxDepth is 0, the
  // variances and with them all ring densities are 0, so a ring chain accepts no move and marks at
  // most the voxel it started on.
  const float sourceScale = SourceDepthScale * maxDepth;
  const float sinkScale = SinkDepthScale * maxDepth;

  m_SourceMask = this->NewLabelImage();
  m_SinkMask = this->NewLabelImage();
  unsigned char *    source = m_SourceMask->GetBufferPointer();
  unsigned char *    sink = m_SinkMask->GetBufferPointer();
  // The same target also limits the sinks and, multiplied by VesselSourcesPerTumorSource, the
  // vessel sources.
  const unsigned int target = static_cast<unsigned int>(n / TumorVoxelsPerSource + ExtraTumorSources);
  // Null without tumour voxels; the densities that read it are evaluated only where n > 0.
  const float *      distanceBuffer = smoothedDistance ? smoothedDistance->GetBufferPointer() : nullptr;

  // The tumour list holds in-grid voxels only, so the clamp of the proposed
  // coordinates never changes them.
  auto proposeTumorVoxel = [&]() { return tumorList[rng->GetIntegerUpTo(static_cast<unsigned int>(n - 1))]; };

  unsigned int sources = 0;
  if (m_EnhancementMode != EnhancementMode::None && n > 0)
  {
    const float sourceVariance = sourceScale * sourceScale;
    auto        density = [&](std::size_t q)
    {
      if (m_EnhancementMode == EnhancementMode::Ring)
      {
        // Highest at the tumour's surface and falling with depth, which yields the ring. With
        // sourceVariance 4 and tumour probability 1 the density is 0.24 at depth 0 and 0.12 at
        // depth 4, so such a move inwards is accepted about 48 times in 100. A lower tumour
        // probability narrows the curve.
        return HalfNormalDensity(-distanceBuffer[q], sourceVariance * tumor[q]);
      }
      // Uniform mode ignores the depth and follows the tumour probability alone.
      return tumor[q];
    };
    float currentDensity = density(current);
    for (unsigned int attempts = 0; attempts < MaximumChainAttempts; ++attempts)
    {
      // Proposals come from the whole tumour list, not from around the current voxel, so the chain
      // can reach separate parts of a tumour.
      const std::size_t proposed = proposeTumorVoxel();
      const float       proposedDensity = density(proposed);
      // The guard is there for a current density of 0.
      const float       r = proposedDensity / (currentDensity + SourceRatioGuard);
      if (Accept(r, rng))
      {
        current = proposed;
        currentDensity = proposedDensity;
      }
      // The first ChainBurnIn attempts move the chain but mark nothing, so the samples depend less
      // on the start voxel. A voxel counts once, however often the chain stays on it or returns,
      // so sources equals the number of ones in the mask. When the target cannot be reached,
      // MaximumChainAttempts ends the loop.
      if (attempts >= ChainBurnIn && source[current] == 0)
      {
        source[current] = 1;
        ++sources;
        ShowProgress("Contrast enhancement: tumour source chain", sources, target);
        if (sources == target)
        {
          break;
        }
      }
    }
  }
  std::cout << "Obtained " << sources << " tumor sources" << std::endl;

  unsigned int sinks = 0;
  if (m_EnhancementMode == EnhancementMode::Ring && n > 0)
  {
    const float sinkVariance = sinkScale * sinkScale;
    // Measured from the deepest level instead of from the surface: d is maxDepth minus the depth,
    // so sinks gather in the tumour's core while sources gather at its rim.
    auto        density = [&](std::size_t q)
    { return HalfNormalDensity(maxDepth - (-distanceBuffer[q]), sinkVariance * tumor[q]); };
    float currentDensity = density(current);
    // The sinks are also bounded by the sources found. With 3 sources the loop goes on while there
    // are at most 6 sinks, so it stops at 7 unless the target is met first.
    for (unsigned int attempts = 0; sinks <= 2 * sources && attempts < MaximumChainAttempts; ++attempts)
    {
      const std::size_t proposed = proposeTumorVoxel();
      const float       proposedDensity = density(proposed);
      const float       r = proposedDensity / (currentDensity + SinkRatioGuard);
      if (Accept(r, rng))
      {
        current = proposed;
        currentDensity = proposedDensity;
      }
      if (attempts >= ChainBurnIn && sink[current] == 0)
      {
        sink[current] = 1;
        ++sinks;
        ShowProgress("Contrast enhancement: tumour sink chain", sinks, target);
        if (sinks == target)
        {
          break;
        }
      }
    }
  }
  std::cout << "Obtained " << sinks << " tumor sinks" << std::endl;
  smoothedDistance = nullptr;
  // On a copy, so that the dilation is checked against the mask it is used
  // for (a caller may still change the mask in place).
  m_SinkDilationInput = NewImageOnGrid<LabelImageType>(m_SinkMask);
  // The number of voxels serves as the number of bytes, as a label takes one byte.
  std::memcpy(
    m_SinkDilationInput->GetBufferPointer(), sink, m_SinkMask->GetLargestPossibleRegion().GetNumberOfPixels());
  // A task left over from an earlier run writes m_DilatedSink, so it is dropped before that member
  // is cleared and before the new task is made.
  m_SinkDilation.reset();
  m_DilatedSink = nullptr;
  // The sink mask is final at this point, so its dilation can overlap the vessel chain, which
  // touches only the source mask. The task draws no random numbers and holds its own reference to
  // the copied mask. m_DilatedSink belongs to it until DilateAndCleanMasks has joined it.
  m_SinkDilation =
    std::make_unique<ConcurrentTask>([this, mask = m_SinkDilationInput, radius = m_DilationRadius, threads]
                                     { m_DilatedSink = DilateMask(mask, radius, threads); });

  // Vessel chain: a random walk with long steps that follows the vessel
  // probability; its samples become sources.
  long position[3];
  // The start is any voxel of the grid, with or without vessel, drawn in the order x, y, z. This
  // chain runs in every mode and without tumour voxels too.
  position[0] = static_cast<long>(rng->GetIntegerUpTo(static_cast<unsigned int>(nx - 1)));
  position[1] = static_cast<long>(rng->GetIntegerUpTo(static_cast<unsigned int>(ny - 1)));
  position[2] = static_cast<long>(rng->GetIntegerUpTo(static_cast<unsigned int>(nz - 1)));
  const long extent[3] = { static_cast<long>(nx), static_cast<long>(ny), static_cast<long>(nz) };
  auto       offsetOf = [&](const long * p)
  {
    return static_cast<std::size_t>(p[0]) + nx * (static_cast<std::size_t>(p[1]) + ny * static_cast<std::size_t>(p[2]));
  };
  // The walk proposes voxels all over the grid, almost all of them without
  // vessel: one bit per voxel for "is a source" and "has vessel" keeps those
  // lookups in cache, and only a voxel with vessel has its value read. A
  // proposal without vessel has ratio 0 (or NaN), which Accept refuses after
  // its one draw, exactly as the value would.
  const std::size_t          words = (voxels + 63) / 64;
  std::vector<std::uint64_t> isSource(words), hasVessel(words);
  // The work is split by words, not voxels, so no two threads write into the same word.
  ParallelFor(threads,
              0,
              words,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t w = begin; w < end; ++w)
                {
                  std::uint64_t s = 0, v = 0;
                  // The minimum ends the last word early when the voxel count is no multiple of
                  // 64; its remaining bits stay 0.
                  for (std::size_t o = 64 * w, b = 0; o < std::min(voxels, 64 * w + 64); ++o, ++b)
                  {
                    s |= std::uint64_t(source[o] != 0) << b;
                    v |= std::uint64_t(vessel[o] != 0.0f) << b;
                  }
                  isSource[w] = s;
                  hasVessel[w] = v;
                }
              });
  // Voxel 130 is bit 2 of word 2, as 130 = 2 * 64 + 2.
  auto bit = [](const std::vector<std::uint64_t> & bits, std::size_t o) { return (bits[o / 64] >> (o % 64)) & 1u; };

  std::size_t  vesselCurrent = offsetOf(position);
  unsigned int vesselSources = 0;
  for (unsigned int attempts = 0; attempts < MaximumChainAttempts; ++attempts)
  {
    long proposedPosition[3];
    for (unsigned int axis = 0; axis < 3; ++axis)
    {
      // A draw in [0, 1] becomes a move in [-VesselChainStep, VesselChainStep], cut towards 0:
      // with a step of 10, a draw of 0.27 gives -4.6 and so -4. Three draws are used per attempt,
      // one per axis.
      const long step = static_cast<long>((2.0f * rng->GetUniformClosed() - 1.0f) * VesselChainStep);
      // A move past the edge ends on the outermost voxel of that axis.
      proposedPosition[axis] = std::min(std::max(position[axis] + step, 0L), extent[axis] - 1);
    }
    const std::size_t proposed = offsetOf(proposedPosition);
    // A voxel that is already a source, from the tumour or the vessel chain, is passed over
    // without an acceptance draw. The walk stays where it is, but the attempt counts.
    if (bit(isSource, proposed))
    {
      continue;
    }
    // Going from a vessel probability of 0.8 to one of 0.2 has ratio 0.25, so it is accepted about
    // one time in four.
    const float r = bit(hasVessel, proposed) ? vessel[proposed] / (vessel[vesselCurrent] + VesselRatioGuard) : 0.0f;
    if (Accept(r, rng))
    {
      std::copy(proposedPosition, proposedPosition + 3, position);
      vesselCurrent = proposed;
    }
    // There is no burn-in here: the start voxel itself is marked if the first tested proposal is
    // refused. Once the current voxel is marked, only an accepted move can add another source.
    if (!bit(isSource, vesselCurrent))
    {
      source[vesselCurrent] = 1;
      // The bitmap is a copy of the mask and must be kept in step with it; otherwise the walk
      // could count the same voxel twice.
      isSource[vesselCurrent / 64] |= std::uint64_t(1) << (vesselCurrent % 64);
      ++vesselSources;
      ShowProgress("Contrast enhancement: vessel chain", vesselSources, VesselSourcesPerTumorSource * target);
      if (vesselSources == VesselSourcesPerTumorSource * target)
      {
        break;
      }
    }
  }

  // These are the numbers of sampled voxels, before the dilation enlarges the masks and the
  // cleaning removes parts of them.
  m_NumberOfTumorSources = sources;
  m_NumberOfTumorSinks = sinks;
  m_NumberOfVesselSources = vesselSources;
}

void
ContrastEnhancementFilter::DilateAndCleanMasks()
{
  const unsigned int threads = ComputeStepThreadCount(m_NumberOfThreads);
  m_SourceMask = DilateMask(m_SourceMask, m_DilationRadius, threads);
  LabelImageType::Pointer dilatedSink;
  if (m_SinkDilation)
  {
    // m_DilatedSink may be read only after the join, since the task writes it.
    m_SinkDilation->Join();
    m_SinkDilation.reset();
    dilatedSink = std::move(m_DilatedSink);
  }
  const std::size_t voxels = m_SinkMask->GetLargestPossibleRegion().GetNumberOfPixels();
  // The prepared dilation counts only if the sink mask still matches the copy it was made from.
  // The grids are compared first, so that the byte comparison covers two buffers of the same size.
  const bool        unchanged =
    dilatedSink && m_SinkDilationInput && SameGrid(m_SinkDilationInput, m_SinkMask) &&
    std::memcmp(m_SinkDilationInput->GetBufferPointer(), m_SinkMask->GetBufferPointer(), voxels) == 0;
  m_SinkMask = unchanged ? dilatedSink : DilateMask(m_SinkMask, m_DilationRadius, threads);
  m_SinkDilationInput = nullptr;

  // A voxel that is both keeps the source; healthy tissue holds no source.
  unsigned char * source = m_SourceMask->GetBufferPointer();
  unsigned char * sink = m_SinkMask->GetBufferPointer();
  const float *   white = m_InputProbabilities[WhiteMatterClass]->GetBufferPointer();
  const float *   gray = m_InputProbabilities[GrayMatterClass]->GetBufferPointer();
  const float *   csf = m_InputProbabilities[CSFClass]->GetBufferPointer();
  ParallelFor(ComputeStepThreadCount(m_NumberOfThreads),
              0,
              m_SourceMask->GetLargestPossibleRegion().GetNumberOfPixels(),
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t o = begin; o < end; ++o)
                {
                  // The sink is cleared before the source is tested against healthy tissue. A
                  // voxel in both masks that is also healthy therefore ends up as neither, and no
                  // voxel keeps both marks.
                  if (source[o] == 1 && sink[o] == 1)
                  {
                    sink[o] = 0;
                  }
                  if (white[o] + gray[o] + csf[o] > HealthySourceLimit)
                  {
                    source[o] = 0;
                  }
                }
              });
}

void
ContrastEnhancementFilter::InitializeField()
{
  RandomGenerator * rng = RandomGenerator::GetInstance();
  m_CurrentField = this->NewFloatImage();
  m_NextField = this->NewFloatImage();

  float *               u = m_CurrentField->GetBufferPointer();
  const float *         tumor = m_InputProbabilities[TumorClass]->GetBufferPointer();
  const float *         vessel = m_VesselProbability->GetBufferPointer();
  const unsigned char * source = m_SourceMask->GetBufferPointer();
  const unsigned char * sink = m_SinkMask->GetBufferPointer();
  const std::size_t     voxels = m_CurrentField->GetLargestPossibleRegion().GetNumberOfPixels();
  auto                  finish = [&](std::size_t o, float value)
  {
    // Sources and sinks replace the random value only after it has been drawn, so the masks do not
    // shift the random sequence for the voxels that follow.
    if (sink[o] != 0)
    {
      value = SinkFieldValue;
    }
    if (source[o] != 0)
    {
      value = SourceFieldValue;
    }
    u[o] = value;
  };
  if (m_EnhancementMode != EnhancementMode::None)
  {
    // One word per voxel in voxel order, taken here; the values are made
    // from them on the threads.
    std::vector<std::uint32_t> words(voxels);
    // Taking all words up front ties each value to its voxel index, whatever the number of
    // threads.
    rng->GetIntegers(words.data(), voxels);
    ParallelFor(ComputeStepThreadCount(m_NumberOfThreads),
                0,
                voxels,
                [&](std::size_t begin, std::size_t end, unsigned int)
                {
                  for (std::size_t o = begin; o < end; ++o)
                  {
                    const float r = RandomGenerator::ClosedUniformFromWord(words[o]);
                    // Tissue starts between 1 and 2: r = 0.25 gives 1.25, which smoothing then
                    // mixes with its surroundings and the first step clamps to at most 1.
                    finish(o, (tumor[o] + vessel[o] < EmptyTissueFloor) ? 0.0f : 1.0f + r);
                  }
                });
    return;
  }
  // Sequential: the second draw depends on the voxel.
  for (std::size_t o = 0; o < voxels; ++o)
  {
    // The value is not used, but the draw moves the generator on by one for every voxel.
    rng->GetUniformClosed();
    // The second draw is taken only for voxels with enough vessel and gives values from 0.5 to 1:
    // a draw of 0.4 becomes 0.7.
    finish(o, (vessel[o] < VesselFieldFloor) ? 0.0f : 0.5f * rng->GetUniformClosed() + 0.5f);
  }
}

void
ContrastEnhancementFilter::SmoothField()
{
  // The source and sink values are already in the field, so they are blurred into their
  // surroundings as well.
  m_CurrentField = SmoothImage(m_CurrentField, FieldSmoothingVariance);
}

void
ContrastEnhancementFilter::ComputeDiffusionCoefficients()
{
  m_DiffusionCoefficientImage = this->NewFloatImage();
  float *       k = m_DiffusionCoefficientImage->GetBufferPointer();
  const float * tumor = m_InputProbabilities[TumorClass]->GetBufferPointer();
  const float * vessel = m_VesselProbability->GetBufferPointer();
  ParallelFor(ComputeStepThreadCount(m_NumberOfThreads),
              0,
              m_DiffusionCoefficientImage->GetLargestPossibleRegion().GetNumberOfPixels(),
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t o = begin; o < end; ++o)
                {
                  // Voxels without enough tumour or vessel keep coefficient 0. Two such neighbours
                  // exchange nothing, which confines the diffusion to the tissue and its direct
                  // neighbours.
                  if (tumor[o] > DiffusionTissueFloor || vessel[o] > DiffusionTissueFloor)
                  {
                    // A tie goes to the vessel coefficient, as the tumour must be strictly more
                    // probable.
                    k[o] = tumor[o] > vessel[o] ? TumorDiffusionCoefficient : VesselDiffusionCoefficient;
                  }
                }
              });
}

void
ContrastEnhancementFilter::Step()
{
  const RegionType   region = m_InputProbabilities[0]->GetLargestPossibleRegion();
  const unsigned int threads = ComputeStepThreadCount(m_NumberOfThreads);

  auto               splitter = itk::ImageRegionSplitterSlowDimension::New();
  // There may be fewer pieces than threads: a grid of 3 slices asked for 8 pieces gives 3.
  const unsigned int pieces = splitter->GetNumberOfSplits(region, threads);
  m_RegionList.Clear();
  for (unsigned int i = 0; i < pieces; ++i)
  {
    // GetSplit narrows the region it is given, so each call starts from the full one.
    RegionType piece = region;
    splitter->GetSplit(i, pieces, piece);
    m_RegionList.Append(piece);
  }

  // One thread per piece; each piece writes only its own voxels of the next
  // field, so the field does not depend on the scheduling.
  ParallelFor(pieces,
              0,
              pieces,
              [this](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t p = begin; p < end; ++p)
                {
                  this->StepPiece(m_RegionList[static_cast<unsigned int>(p)]);
                }
              });

  // Only the pointers change places. The buffer that becomes current holds values from an earlier
  // step wherever nothing was written, which is why StepPiece also fills the border.
  std::swap(m_CurrentField, m_NextField);
}

void
ContrastEnhancementFilter::StepPiece(const RegionType & piece)
{
  const RegionType region = m_CurrentField->GetLargestPossibleRegion();
  const auto       size = region.GetSize();
  const long       nx = static_cast<long>(size[0]);
  const long       ny = static_cast<long>(size[1]);
  const long       nz = static_cast<long>(size[2]);
  const long       sy = nx;
  const long       sz = nx * ny;

  const StepParameters parameters = ParametersOf(m_CurrentField, m_TimeStep, m_GrowthRate, m_DecayRate);

  const float *         u = m_CurrentField->GetBufferPointer();
  const float *         k = m_DiffusionCoefficientImage->GetBufferPointer();
  const unsigned char * source = m_SourceMask->GetBufferPointer();
  const unsigned char * sink = m_SinkMask->GetBufferPointer();
  float *               next = m_NextField->GetBufferPointer();

  // The region may start at an index other than 0, while the buffers start at offset 0, so
  // positions are taken relative to the region.
  const long x0 = piece.GetIndex()[0] - region.GetIndex()[0];
  const long y0 = piece.GetIndex()[1] - region.GetIndex()[1];
  const long z0 = piece.GetIndex()[2] - region.GetIndex()[2];
  const long x1 = x0 + static_cast<long>(piece.GetSize()[0]);
  const long y1 = y0 + static_cast<long>(piece.GetSize()[1]);
  const long z1 = z0 + static_cast<long>(piece.GetSize()[2]);

  for (long z = z0; z < z1; ++z)
  {
    for (long y = y0; y < y1; ++y)
    {
      const std::size_t row = static_cast<std::size_t>(z * sz + y * sy);
      // Voxels here lack a neighbour in y or z, and the stencil would read outside the volume or
      // in the wrong slice.
      if (z < 1 || z > nz - 2 || y < 1 || y > ny - 2)
      {
        // The outermost layer stays 0.
        std::fill(next + row + x0, next + row + x1, 0.0f);
        continue;
      }
      // ... along x as well.
      const long xb = std::max(x0, 1L);
      // For a full row of 100 voxels the span is 1 to 98. The outer maximum keeps xe from falling
      // below xb in a row of one voxel, so that the two fills still cover it exactly.
      const long xe = std::max(xb, std::min(x1, nx - 1));
      std::fill(next + row + x0, next + row + xb, 0.0f);
      std::fill(next + row + xe, next + row + x1, 0.0f);

      StepSpan(u, k, source, sink, next, parameters, row, xb, xe);
    }
  }
}

void
ContrastEnhancementFilter::FindActiveRows()
{
  const auto            size = m_CurrentField->GetLargestPossibleRegion().GetSize();
  const long            nx = static_cast<long>(size[0]);
  const long            ny = static_cast<long>(size[1]);
  const long            nz = static_cast<long>(size[2]);
  const std::size_t     rows = static_cast<std::size_t>(ny * nz);
  const float *         k = m_DiffusionCoefficientImage->GetBufferPointer();
  const unsigned char * source = m_SourceMask->GetBufferPointer();
  const unsigned char * sink = m_SinkMask->GetBufferPointer();

  // Per row, the first and last x with a coefficient, and with a source or sink.
  std::vector<std::pair<long, long>> coefficientSpan(rows), maskSpan(rows);
  ParallelFor(ComputeStepThreadCount(m_NumberOfThreads),
              0,
              rows,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t r = begin; r < end; ++r)
                {
                  const std::size_t row = r * static_cast<std::size_t>(nx);
                  // nx and -1 stand for an empty span: minimum and maximum then merge it with
                  // others without a special case.
                  long              kFirst = nx, kLast = -1, mFirst = nx, mLast = -1;
                  for (long x = 0; x < nx; ++x)
                  {
                    const std::size_t o = row + static_cast<std::size_t>(x);
                    if (k[o] != 0.0f)
                    {
                      kFirst = std::min(kFirst, x);
                      kLast = x;
                    }
                    if (source[o] != 0 || sink[o] != 0)
                    {
                      mFirst = std::min(mFirst, x);
                      mLast = x;
                    }
                  }
                  coefficientSpan[r] = { kFirst, kLast };
                  maskSpan[r] = { mFirst, mLast };
                }
              });

  m_ActiveRows.clear();
  // Running totals with a leading 0, one entry more than there are rows: rows of 13 and 5 voxels
  // give 0, 13, 18. Without active rows the last entry is 0, and StepActiveRows has nothing to
  // visit.
  m_ActiveVoxelsBefore.assign(1, 0);
  for (long z = 1; z < nz - 1; ++z)
  {
    for (long y = 1; y < ny - 1; ++y)
    {
      const std::size_t r = static_cast<std::size_t>(z * ny + y);
      // A voxel changes only through a coefficient in its 7-point stencil or
      // its own source or sink term.
      long first = std::min(coefficientSpan[r].first - 1, maskSpan[r].first);
      // The row's own coefficients act one voxel further on both sides: coefficients from x = 10
      // to 20 make 9 to 21 active. Sources and sinks act only on their own voxel.
      long last = std::max(coefficientSpan[r].second + 1, maskSpan[r].second);
      // The rows before and after in y and z touch this one only at the same x, so their spans are
      // not widened. The loops leave out the outermost rows, so all four indices exist.
      for (std::size_t neighbour : { r - 1, r + 1, r - static_cast<std::size_t>(ny), r + static_cast<std::size_t>(ny) })
      {
        first = std::min(first, coefficientSpan[neighbour].first);
        last = std::max(last, coefficientSpan[neighbour].second);
      }
      first = std::max(first, 1L);
      last = std::min(last, nx - 2);
      // A row with nothing in reach fails this test: for nx = 100 it arrives with first = 99 and
      // last = 0.
      if (first <= last)
      {
        // The end is stored exclusive. The span may enclose inactive voxels between active ones;
        // updating them costs time but leaves their value as it is.
        m_ActiveRows.push_back({ r * static_cast<std::size_t>(nx), first, last + 1 });
        m_ActiveVoxelsBefore.push_back(m_ActiveVoxelsBefore.back() + static_cast<std::size_t>(last + 1 - first));
      }
    }
  }
}

void
ContrastEnhancementFilter::StepActiveRows()
{
  const StepParameters  parameters = ParametersOf(m_CurrentField, m_TimeStep, m_GrowthRate, m_DecayRate);
  const float *         u = m_CurrentField->GetBufferPointer();
  const float *         k = m_DiffusionCoefficientImage->GetBufferPointer();
  const unsigned char * source = m_SourceMask->GetBufferPointer();
  const unsigned char * sink = m_SinkMask->GetBufferPointer();
  float *               next = m_NextField->GetBufferPointer();
  // The active voxels laid end to end, cut into equal runs: each voxel's value
  // depends on the previous field only, so any cut gives the same field.
  ParallelFor(ComputeStepThreadCount(m_NumberOfThreads),
              0,
              m_ActiveVoxelsBefore.back(),
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                // Finds the row that holds the run's first voxel. With totals 0, 13, 18, a run
                // starting at 5 begins in row 0 and one starting at 13 in row 1.
                std::size_t r = static_cast<std::size_t>(
                  std::upper_bound(m_ActiveVoxelsBefore.begin(), m_ActiveVoxelsBefore.end(), begin) -
                  m_ActiveVoxelsBefore.begin() - 1);
                for (std::size_t at = begin; at < end; ++r)
                {
                  const ActiveRow & row = m_ActiveRows[r];
                  const std::size_t before = m_ActiveVoxelsBefore[r];
                  const long        xb = row.first + static_cast<long>(at - before);
                  // A run from 5 to 15 over those totals takes the voxels from first + 5 up to
                  // first + 13 of row 0, then the first two of row 1.
                  const long xe = row.first + static_cast<long>(std::min(end, m_ActiveVoxelsBefore[r + 1]) - before);
                  StepSpan(u, k, source, sink, next, parameters, row.offset, xb, xe);
                  // Moves on to the start of the next row, or to the end of the run.
                  at = before + static_cast<std::size_t>(xe - row.first);
                }
              });
  // Voxels outside the active rows were not written, yet the swap is sound for them because the
  // two whole steps left the same value in both buffers.
  std::swap(m_CurrentField, m_NextField);
}

void
ContrastEnhancementFilter::ComposeOutputs()
{
  const unsigned int inputs = m_InputProbabilities.GetSize();
  m_OutputProbabilities.Clear();
  // One output more than there are inputs, because the tumour class is split in two.
  for (unsigned int i = 0; i < inputs + 1; ++i)
  {
    m_OutputProbabilities.Append(this->NewFloatImage());
  }
  const std::size_t voxels = m_CurrentField->GetLargestPossibleRegion().GetNumberOfPixels();
  for (unsigned int i = 0; i < TumorClass; ++i)
  {
    std::memcpy(m_OutputProbabilities[i]->GetBufferPointer(),
                m_InputProbabilities[i]->GetBufferPointer(),
                voxels * sizeof(float));
  }
  const float * u = m_CurrentField->GetBufferPointer();
  const float * tumor = m_InputProbabilities[TumorClass]->GetBufferPointer();
  const float * vessel = m_VesselProbability->GetBufferPointer();
  float *       nonEnhancing = m_OutputProbabilities[NonEnhancingTumorClass]->GetBufferPointer();
  float *       enhancing = m_OutputProbabilities[EnhancingClass]->GetBufferPointer();
  ParallelFor(ComputeStepThreadCount(m_NumberOfThreads),
              0,
              voxels,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t o = begin; o < end; ++o)
                {
                  // b = clamp01(u);  non-enhancing = t - t b;  enhancing = v b + t b
                  float b = u[o];
                  // The clamp matters when no step has run, as the smoothed starting field can
                  // exceed 1.
                  if (b < 0.0f)
                  {
                    b = 0.0f;
                  }
                  if (b > 1.0f)
                  {
                    b = 1.0f;
                  }
                  // With tumour 0.8, vessel 0.1 and b = 0.25, the non-enhancing part is 0.6 and
                  // the enhancing part 0.025 + 0.2 = 0.225. The tumour probability is shared out
                  // in full between the two, and the vessel adds its weighted part on top.
                  nonEnhancing[o] = tumor[o] - tumor[o] * b;
                  enhancing[o] = vessel[o] * b + tumor[o] * b;
                }
              });
}

void
ContrastEnhancementFilter::ReleaseWorkImages()
{
  // The outputs hold their own values by now, and a later Update builds these images anew.
  m_CurrentField = nullptr;
  m_NextField = nullptr;
  m_SourceMask = nullptr;
}

void
ContrastEnhancementFilter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "InputProbabilities: " << m_InputProbabilities.GetSize() << std::endl;
  os << indent << "OutputProbabilities: " << m_OutputProbabilities.GetSize() << std::endl;
  os << indent << "VesselProbability: " << m_VesselProbability.GetPointer() << std::endl;
  os << indent << "Iterations: " << m_Iterations << std::endl;
  os << indent << "TimeStep: " << m_TimeStep << std::endl;
  os << indent << "GrowthRate: " << m_GrowthRate << std::endl;
  os << indent << "DecayRate: " << m_DecayRate << std::endl;
  os << indent << "EnhancementMode: " << static_cast<int>(m_EnhancementMode) << std::endl;
  os << indent << "NumberOfThreads: " << m_NumberOfThreads << std::endl;
  os << indent << "OutOfDate: " << m_OutOfDate << std::endl;
}

} // namespace vexa
