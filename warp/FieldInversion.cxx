#include "warp/FieldInversion.h"

#include "common/ImageOnGrid.h"
#include "common/ParallelFor.h"
#include "warp/DisplacementFields.h"
#include "warp/FieldSampling.h"
#include "warp/InverseDeformationFilter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace vexa
{

namespace
{

DisplacementFieldType::Pointer
SearchInverse(const DisplacementFieldType * field, unsigned int iterations, double stopValue, unsigned int threads)
{
  using PixelType = DisplacementFieldType::PixelType;
  using PointType = itk::Point<double, 3>;
  // ITK's iterative inversion: from the first guess -u(x - u(x)) (the negated
  // field warped by itself), each voxel searches the six axis neighbours of
  // its current point at a step that halves whenever no neighbour improves,
  // minimising |p + u(p) - x|, until the error drops below the stop value.
  //
  // ITK's loop carries the best error from one voxel to the next when a
  // voxel's first point lies outside the field. Voxels are therefore split
  // into contiguous chunks that run in parallel from their first voxel with an
  // inside first point; the leading voxels of each chunk, which depend on the
  // previous chunk's last error, are done afterwards in chunk order.
  DisplacementFieldType::Pointer negated = NewImageOnGrid<DisplacementFieldType>(field);
  {
    const std::size_t voxels = field->GetLargestPossibleRegion().GetNumberOfPixels();
    const PixelType * in = field->GetBufferPointer();
    PixelType *       out = negated->GetBufferPointer();
    for (std::size_t v = 0; v < voxels; ++v)
    {
      out[v] = -in[v];
    }
  }
  DisplacementFieldType::Pointer output = WarpDisplacementField(negated, negated, 0.0f, threads);
  negated = nullptr;
  if (iterations == 0)
  {
    return output;
  }

  const LinearFieldSampler sampler(field);
  const auto               region = field->GetLargestPossibleRegion();
  const auto               size = region.GetSize();
  const std::size_t        voxels = region.GetNumberOfPixels();
  const double             spacing = field->GetSpacing()[0];
  PixelType *              data = output->GetBufferPointer();

  auto originalPointOf = [&](std::size_t v)
  {
    itk::Index<3> index;
    index[0] = region.GetIndex(0) + static_cast<long>(v % size[0]);
    index[1] = region.GetIndex(1) + static_cast<long>((v / size[0]) % size[1]);
    index[2] = region.GetIndex(2) + static_cast<long>(v / (size[0] * size[1]));
    PointType p;
    output->TransformIndexToPhysicalPoint(index, p);
    return p;
  };
  auto startsInside = [&](std::size_t v)
  {
    const PointType original = originalPointOf(v);
    PointType       mapped;
    for (unsigned int j = 0; j < 3; ++j)
    {
      mapped[j] = original[j] + data[v][j];
    }
    return sampler.IsInside(sampler.ToContinuousIndex(mapped));
  };
  // One voxel of ITK's loop; smallestError is carried in and out.
  auto invertVoxel = [&](std::size_t v, double & smallestError)
  {
    const PointType originalPoint = originalPointOf(v);
    int             stillSamePoint = 0;
    double          step = spacing;
    const PixelType displacement = data[v];
    PointType       mappedPoint, newPoint;
    for (unsigned int j = 0; j < 3; ++j)
    {
      mappedPoint[j] = originalPoint[j] + displacement[j];
      newPoint[j] = mappedPoint[j];
    }
    bool                          exact = false;
    LinearFieldSampler::ValueType forwardVector;
    if (sampler.Sample(mappedPoint, forwardVector))
    {
      smallestError = 0;
      for (unsigned int j = 0; j < 3; ++j)
      {
        smallestError += std::pow(mappedPoint[j] + forwardVector[j] - originalPoint[j], 2);
      }
      smallestError = std::sqrt(smallestError);
      // An exact first guess (everywhere the field is zero around the voxel,
      // outside the brain most of the volume) is never improved on, so the
      // search would only return it after six more evaluations.
      exact = smallestError == 0;
    }
    for (unsigned int i = 0; i < iterations && !exact; ++i)
    {
      if (stillSamePoint)
      {
        step = step / 2;
      }
      // Once the step no longer moves the point along any axis, the six
      // neighbours are all the point itself: this pass can at most take its
      // error, and every later one (the step only shrinks) changes nothing.
      bool lastMove = true;
      for (unsigned int k = 0; k < 3; ++k)
      {
        lastMove = lastMove && mappedPoint[k] + step == mappedPoint[k] && mappedPoint[k] + -2 * step == mappedPoint[k];
      }
      for (unsigned int k = 0; k < 3; ++k)
      {
        for (int side = 0; side < 2; ++side)
        {
          mappedPoint[k] += side == 0 ? step : -2 * step;
          if (sampler.Sample(mappedPoint, forwardVector))
          {
            double tmp = 0;
            for (unsigned int l = 0; l < 3; ++l)
            {
              tmp += std::pow(mappedPoint[l] + forwardVector[l] - originalPoint[l], 2);
            }
            tmp = std::sqrt(tmp);
            if (tmp < smallestError)
            {
              smallestError = tmp;
              for (unsigned int l = 0; l < 3; ++l)
              {
                newPoint[l] = mappedPoint[l];
              }
            }
          }
        }
        mappedPoint[k] += step;
      }
      stillSamePoint = 1;
      for (unsigned int j = 0; j < 3; ++j)
      {
        if (itk::Math::NotExactlyEquals(newPoint[j], mappedPoint[j]))
        {
          stillSamePoint = 0;
        }
        mappedPoint[j] = newPoint[j];
      }
      if (smallestError < stopValue || lastMove)
      {
        break;
      }
    }
    PixelType value;
    for (unsigned int k = 0; k < 3; ++k)
    {
      value[k] = static_cast<float>(mappedPoint[k] - originalPoint[k]);
    }
    data[v] = value;
  };

  // Many more chunks than threads, so that the brain's busy voxels spread.
  const std::size_t        chunks = std::min<std::size_t>(voxels, 64 * std::size_t(std::max(threads, 1u)));
  std::vector<std::size_t> independentStart(chunks);
  std::vector<double>      lastError(chunks, 0.0);
  std::atomic<std::size_t> nextChunk(0);
  ParallelFor(threads,
              0,
              threads,
              [&](std::size_t, std::size_t, unsigned int)
              {
                for (std::size_t c = nextChunk++; c < chunks; c = nextChunk++)
                {
                  const std::size_t begin = voxels * c / chunks;
                  const std::size_t end = voxels * (c + 1) / chunks;
                  std::size_t       v = begin;
                  while (v < end && !startsInside(v))
                  {
                    ++v;
                  }
                  independentStart[c] = v;
                  double error = 0;
                  for (; v < end; ++v)
                  {
                    invertVoxel(v, error);
                  }
                  lastError[c] = error;
                }
              });
  double carried = 0;
  for (std::size_t c = 0; c < chunks; ++c)
  {
    const std::size_t begin = voxels * c / chunks;
    const std::size_t end = voxels * (c + 1) / chunks;
    for (std::size_t v = begin; v < independentStart[c]; ++v)
    {
      invertVoxel(v, carried);
    }
    if (independentStart[c] < end)
    {
      carried = lastError[c];
    }
  }
  return output;
}

DisplacementFieldType::Pointer
NewtonInverse(const DisplacementFieldType * field, unsigned int iterations, double tolerance, unsigned int threads)
{
  auto inverter = InverseDeformationFilter::New();
  inverter->SetInput(field);
  inverter->SetIterations(static_cast<int>(iterations));
  inverter->SetTolerance(tolerance);
  inverter->SetNumberOfWorkUnits(threads);
  inverter->Update();
  DisplacementFieldType::Pointer inverse = inverter->GetOutput();
  inverse->DisconnectPipeline();
  return inverse;
}

} // namespace

DisplacementFieldType::Pointer
InvertDisplacementField(const DisplacementFieldType *  field,
                        const FieldInversionSettings & settings,
                        unsigned int                   threads)
{
  if (settings.method == FieldInversionMethod::Newton)
  {
    return NewtonInverse(field, settings.iterations, settings.tolerance, threads);
  }
  return SearchInverse(field, settings.iterations, settings.tolerance, threads);
}

} // namespace vexa
