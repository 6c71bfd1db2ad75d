#ifndef vexa_FieldSampling_h
#define vexa_FieldSampling_h

#include "common/ImageTypes.h"

#include <itkMath.h>

#include <array>

namespace vexa
{

// Samplers of a field, a map or a label image at physical points that give,
// bit for bit, the numbers of ITK's interpolators with double coordinates
// (itk::VectorLinearInterpolateImageFunction, LinearInterpolateImageFunction
// and NearestNeighborInterpolateImageFunction) and of the image's point
// conversion they rely on: every operation in the same order and type, and
// the same inside test on the buffer's bounds widened by half a voxel. The
// results of the hot loops (inversion, compositions, warps) must not change by
// a bit, while the interpolators' virtual calls, their index arithmetic and
// the point conversion done twice (once for the test, once for the value)
// cost more than the interpolation itself.
//
// The image must stay alive and unchanged while a sampler is in use; a
// sampler is read-only and may be shared by threads.

// The grid part: point to continuous index, the inside test, buffer offsets.
class SamplingGrid
{
public:
  using ContinuousIndexType = std::array<double, 3>;

  explicit SamplingGrid(const itk::ImageBase<3> * image)
  {
    const auto & region = image->GetBufferedRegion();
    const auto & matrix = image->*PhysicalPointToIndex::member;
    for (unsigned int r = 0; r < 3; ++r)
    {
      m_Origin[r] = image->GetOrigin()[r];
      for (unsigned int c = 0; c < 3; ++c)
      {
        m_PointToIndex[r][c] = matrix(r, c);
      }
      m_Start[r] = region.GetIndex(r);
      m_End[r] = m_Start[r] + static_cast<itk::IndexValueType>(region.GetSize(r)) - 1;
      m_StartContinuous[r] = static_cast<double>(m_Start[r]) - 0.5;
      m_EndContinuous[r] = static_cast<double>(m_End[r]) + 0.5;
    }
    m_Stride[0] = 1;
    m_Stride[1] = static_cast<itk::OffsetValueType>(region.GetSize(0));
    m_Stride[2] = m_Stride[1] * static_cast<itk::OffsetValueType>(region.GetSize(1));
  }

  // The continuous index of a physical point (anything indexable by 0..2).
  template<typename TPoint>
  [[gnu::always_inline]] ContinuousIndexType
  ToContinuousIndex(const TPoint & point) const
  {
    double offset[3];
    for (unsigned int k = 0; k < 3; ++k)
    {
      offset[k] = point[k] - m_Origin[k];
    }
    ContinuousIndexType index;
    for (unsigned int r = 0; r < 3; ++r)
    {
      double sum = 0.0;
      for (unsigned int c = 0; c < 3; ++c)
      {
        sum += m_PointToIndex[r][c] * offset[c];
      }
      index[r] = sum;
    }
    return index;
  }

  // Written as the negation of the inside condition, so NaN is outside.
  [[gnu::always_inline]] bool
  IsInside(const ContinuousIndexType & index) const
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      if (!(index[j] >= m_StartContinuous[j] && index[j] < m_EndContinuous[j]))
      {
        return false;
      }
    }
    return true;
  }

protected:
  // The buffer offset, in pixels, of index i along axis d.
  itk::OffsetValueType
  AxisOffset(unsigned int d, itk::IndexValueType i) const
  {
    return (i - m_Start[d]) * m_Stride[d];
  }

  itk::IndexValueType  m_Start[3];
  itk::IndexValueType  m_End[3];
  itk::OffsetValueType m_Stride[3];

private:
  // The image keeps its point-to-index matrix protected and offers no getter;
  // a member pointer formed in a derived class reads the very matrix the
  // image uses, where computing it again from the spacing and direction would
  // repeat ITK's inversion and rely on it giving the same bits.
  struct PhysicalPointToIndex : itk::ImageBase<3>
  {
    static constexpr auto member = &PhysicalPointToIndex::m_PhysicalPointToIndex;
  };

  double m_Origin[3];
  double m_PointToIndex[3][3];
  double m_StartContinuous[3];
  double m_EndContinuous[3];
};

// A sampler's value at a physical point: Sample() is the inside test and the
// value of TSampler::Evaluate in one.
template<typename TSampler, typename TValue>
class PointSampler : public SamplingGrid
{
public:
  using ValueType = TValue;

  // The value at a physical point into value, or false (value untouched)
  // where the point is outside.
  template<typename TPoint>
  [[gnu::always_inline]] bool
  Sample(const TPoint & point, ValueType & value) const
  {
    const ContinuousIndexType index = ToContinuousIndex(point);
    if (!IsInside(index))
    {
      return false;
    }
    value = static_cast<const TSampler &>(*this).Evaluate(index);
    return true;
  }

protected:
  using SamplingGrid::SamplingGrid;
};

// The trilinear value of a displacement field: the eight neighbours in ITK's
// order with its clamping to the buffer, those of zero weight skipped and the
// stop once the weights add up to exactly one.
class LinearFieldSampler : public PointSampler<LinearFieldSampler, itk::Vector<double, 3>>
{
public:
  explicit LinearFieldSampler(const DisplacementFieldType * field)
    : PointSampler(field)
    , m_Data(field->GetBufferPointer())
  {
  }

  // Only for an index that IsInside: the neighbours are read unchecked.
  // Written out by hand and inlined whole, since the compiler otherwise keeps
  // ITK's loops as loops and the neighbours as calls.
  [[gnu::always_inline]] ValueType
  Evaluate(const ContinuousIndexType & index) const
  {
    // weightN[u] and offsetN[u]: the lower (u = 0) and upper (u = 1)
    // neighbour along axis N, each clamped on its own side only, as ITK does.
    double               weight0[2], weight1[2], weight2[2];
    itk::OffsetValueType offset0[2], offset1[2], offset2[2];
    Axis(0, index[0], weight0, offset0);
    Axis(1, index[1], weight1, offset1);
    Axis(2, index[2], weight2, offset2);
    double output[3] = { 0.0, 0.0, 0.0 };
    double totalOverlap = 0.0;
    // One neighbour in ITK's order (x bit first); true once the weights so
    // far add up to exactly one, where ITK stops.
    auto add = [&](unsigned int u0, unsigned int u1, unsigned int u2) __attribute__((always_inline))
    {
      double overlap = 1.0;
      overlap *= weight0[u0];
      overlap *= weight1[u1];
      overlap *= weight2[u2];
      if (overlap != 0.0)
      {
        const float * input = m_Data[offset0[u0] + offset1[u1] + offset2[u2]].GetDataPointer();
        output[0] += overlap * static_cast<double>(input[0]);
        output[1] += overlap * static_cast<double>(input[1]);
        output[2] += overlap * static_cast<double>(input[2]);
        totalOverlap += overlap;
      }
      return totalOverlap == 1.0;
    };
    if (!add(0, 0, 0) && !add(1, 0, 0) && !add(0, 1, 0) && !add(1, 1, 0) && !add(0, 0, 1) && !add(1, 0, 1) &&
        !add(0, 1, 1))
    {
      add(1, 1, 1);
    }
    ValueType value;
    value[0] = output[0];
    value[1] = output[1];
    value[2] = output[2];
    return value;
  }

private:
  [[gnu::always_inline]] void
  Axis(unsigned int d, double index, double weight[2], itk::OffsetValueType offset[2]) const
  {
    const auto   base = itk::Math::Floor<itk::IndexValueType>(index);
    const double distance = index - static_cast<double>(base);
    weight[0] = 1.0 - distance;
    weight[1] = distance;
    offset[0] = AxisOffset(d, base < m_Start[d] ? m_Start[d] : base);
    offset[1] = AxisOffset(d, base + 1 > m_End[d] ? m_End[d] : base + 1);
  }

  const DisplacementFieldType::PixelType * m_Data;
};

// The trilinear value of a float map as ITK's three-dimensional shortcut
// computes it: the base index clamped from below only, and an axis
// interpolated only where the point lies past the base and the next voxel
// exists, along x first, then y, then z.
class LinearMapSampler : public PointSampler<LinearMapSampler, double>
{
public:
  explicit LinearMapSampler(const FloatImageType * map)
    : PointSampler(map)
    , m_Data(map->GetBufferPointer())
  {
  }

  // Only for an index that IsInside.
  double
  Evaluate(const ContinuousIndexType & index) const
  {
    double               distance[3];
    bool                 along[3];
    itk::OffsetValueType offset = 0;
    for (unsigned int d = 0; d < 3; ++d)
    {
      auto base = itk::Math::Floor<itk::IndexValueType>(index[d]);
      if (base < m_Start[d])
      {
        base = m_Start[d];
      }
      distance[d] = index[d] - static_cast<double>(base);
      along[d] = !(distance[d] <= 0.) && base + 1 <= m_End[d];
      offset += AxisOffset(d, base);
    }
    const float * p = m_Data + offset;
    auto          alongX = [&](itk::OffsetValueType o)
    {
      const double lower = p[o];
      return along[0] ? lower + (static_cast<double>(p[o + m_Stride[0]]) - lower) * distance[0] : lower;
    };
    auto alongXY = [&](itk::OffsetValueType o)
    {
      const double lower = alongX(o);
      return along[1] ? lower + (alongX(o + m_Stride[1]) - lower) * distance[1] : lower;
    };
    const double lower = alongXY(0);
    return along[2] ? lower + (alongXY(m_Stride[2]) - lower) * distance[2] : lower;
  }

private:
  const float * m_Data;
};

// The label of the nearest voxel, halves rounded up as ITK rounds them.
class NearestLabelSampler : public PointSampler<NearestLabelSampler, unsigned char>
{
public:
  explicit NearestLabelSampler(const LabelImageType * labels)
    : PointSampler(labels)
    , m_Data(labels->GetBufferPointer())
  {
  }

  // Only for an index that IsInside. Just below the upper half-voxel bound
  // the rounding can land one past the last voxel, where ITK's interpolator
  // reads beyond the row or the buffer; the nearest voxel is the last one.
  unsigned char
  Evaluate(const ContinuousIndexType & index) const
  {
    itk::OffsetValueType offset = 0;
    for (unsigned int d = 0; d < 3; ++d)
    {
      const itk::IndexValueType nearest = itk::Math::Round<itk::IndexValueType>(index[d]);
      offset += AxisOffset(d, nearest > m_End[d] ? m_End[d] : nearest);
    }
    return m_Data[offset];
  }

private:
  const unsigned char * m_Data;
};

} // namespace vexa

#endif
