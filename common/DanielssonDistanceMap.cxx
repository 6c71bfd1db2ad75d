#include "common/DanielssonDistanceMap.h"

#include "common/ImageOnGrid.h"
#include "common/ParallelFor.h"

#include <itkBinaryBallStructuringElement.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

namespace vexa
{

namespace
{

struct Grid
{
  std::array<std::ptrdiff_t, 3> size;
  std::array<double, 3>         spacing;
  std::size_t                   voxels;

  explicit Grid(const itk::ImageBase<3> * image)
  {
    const auto region = image->GetLargestPossibleRegion();
    voxels = 1;
    for (unsigned int d = 0; d < 3; ++d)
    {
      size[d] = static_cast<std::ptrdiff_t>(region.GetSize()[d]);
      spacing[d] = image->GetSpacing()[d];
      voxels *= region.GetSize()[d];
    }
  }
};

// Offset vectors from each voxel to its nearest object voxel found so far,
// three components per voxel; 16 bits suffice for any grid whose largest
// side keeps the initial 2 x side and the propagated values in range.
class Components
{
public:
  Components(const Grid & grid)
  {
    const std::ptrdiff_t longest = *std::max_element(grid.size.begin(), grid.size.end());
    m_Narrow = 3 * longest + 2 < 32767;
    if (m_Narrow)
    {
      m_Short.reset(new std::int16_t[3 * grid.voxels]);
    }
    else
    {
      m_Wide.reset(new std::int32_t[3 * grid.voxels]);
    }
  }

  template<typename Visitor>
  void
  Visit(Visitor && visitor)
  {
    if (m_Narrow)
    {
      visitor(m_Short.get());
    }
    else
    {
      visitor(m_Wide.get());
    }
  }

private:
  bool                            m_Narrow = true;
  std::unique_ptr<std::int16_t[]> m_Short;
  std::unique_ptr<std::int32_t[]> m_Wide;
};

// Squared length in millimetres, summed in the order of ITK's filter so that
// comparisons and the final root see the same doubles.
template<typename C>
inline double
SquaredLength(const C * c, const std::array<double, 3> & spacing)
{
  const double v0 = static_cast<double>(c[0]) * spacing[0];
  const double v1 = static_cast<double>(c[1]) * spacing[1];
  const double v2 = static_cast<double>(c[2]) * spacing[2];
  return v0 * v0 + v1 * v1 + v2 * v2;
}

// The sweep of itk::DanielssonDistanceMapImageFilter: the reflective order
// visits each slice forward and then backward along z, within a slice each
// line forward and backward along y, within a line each voxel forward and
// backward along x, starting one voxel in on every side longer than one
// voxel; a non-object voxel takes, dimension by dimension, the neighbour's
// vector plus the step when that is strictly shorter.
template<typename C>
void
Sweep(const unsigned char * object, const Grid & grid, C * comp)
{
  const auto &         n = grid.size;
  const std::ptrdiff_t longest = *std::max_element(n.begin(), n.end());
  const C              far = static_cast<C>(2 * longest);
  for (std::size_t v = 0; v < grid.voxels; ++v)
  {
    const C value = object[v] ? C(0) : far;
    comp[3 * v] = value;
    comp[3 * v + 1] = value;
    comp[3 * v + 2] = value;
  }
  std::array<std::ptrdiff_t, 3> start;
  for (unsigned int d = 0; d < 3; ++d)
  {
    start[d] = n[d] > 1 ? 1 : 0;
  }
  const std::ptrdiff_t stride[3] = { 1, n[0], n[0] * n[1] };
  const bool           active[3] = { n[0] > 1, n[1] > 1, n[2] > 1 };

  // Every component stays within [-longest, 3 longest] (vectors to object
  // voxels, or to the far points 2 x longest away that stand for none yet),
  // so the squared millimetre terms come from tables, computed exactly as
  // SquaredLength does.
  const std::ptrdiff_t low = -(longest + 2);
  const std::ptrdiff_t high = 3 * longest + 2;
  std::vector<double>  tables[3];
  const double *       term[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    tables[d].resize(static_cast<std::size_t>(high - low + 1));
    for (std::ptrdiff_t c = low; c <= high; ++c)
    {
      const double v = static_cast<double>(c) * grid.spacing[d];
      tables[d][static_cast<std::size_t>(c - low)] = v * v;
    }
    term[d] = tables[d].data() - low;
  }

  // One voxel's three updates, with the pass directions fixed at compile
  // time; an inactive dimension (one voxel long) is skipped as ITK does.
  auto visit = [&](auto rx, auto ry, auto rz, std::ptrdiff_t h)
  {
    if (object[h])
    {
      return;
    }
    C *    here = comp + 3 * h;
    C      best[3] = { here[0], here[1], here[2] };
    double current = term[0][best[0]] + term[1][best[1]] + term[2][best[2]];
    bool   changed = false;
    auto   update = [&](unsigned int d, std::ptrdiff_t step)
    {
      const C * there = comp + 3 * (h + step * stride[d]);
      C         candidate[3] = { there[0], there[1], there[2] };
      candidate[d] = static_cast<C>(candidate[d] + step);
      const double length = term[0][candidate[0]] + term[1][candidate[1]] + term[2][candidate[2]];
      if (current > length)
      {
        best[0] = candidate[0];
        best[1] = candidate[1];
        best[2] = candidate[2];
        current = length;
        changed = true;
      }
    };
    if (active[0])
    {
      update(0, decltype(rx)::value ? 1 : -1);
    }
    if (active[1])
    {
      update(1, decltype(ry)::value ? 1 : -1);
    }
    if (active[2])
    {
      update(2, decltype(rz)::value ? 1 : -1);
    }
    if (changed)
    {
      here[0] = best[0];
      here[1] = best[1];
      here[2] = best[2];
    }
  };

  // One line forward and then backward along x.
  auto line = [&](auto ry, auto rz, std::ptrdiff_t first)
  {
    for (std::ptrdiff_t x = start[0]; x < n[0]; ++x)
    {
      visit(std::false_type(), ry, rz, first + x);
    }
    for (std::ptrdiff_t x = n[0] - 1 - start[0]; x >= 0; --x)
    {
      visit(std::true_type(), ry, rz, first + x);
    }
  };

  // One slice: its lines forward and then backward along y.
  auto slice = [&](auto rz, std::ptrdiff_t z)
  {
    for (std::ptrdiff_t y = start[1]; y < n[1]; ++y)
    {
      line(std::false_type(), rz, (y + n[1] * z) * n[0]);
    }
    for (std::ptrdiff_t y = n[1] - 1 - start[1]; y >= 0; --y)
    {
      line(std::true_type(), rz, (y + n[1] * z) * n[0]);
    }
  };

  for (std::ptrdiff_t z = start[2]; z < n[2]; ++z)
  {
    slice(std::false_type(), z);
  }
  for (std::ptrdiff_t z = n[2] - 1 - start[2]; z >= 0; --z)
  {
    slice(std::true_type(), z);
  }
}

// Distances of the swept vectors, rounded to float as ITK's filter does.
template<typename C>
inline float
Distance(const C * comp, std::size_t v, const std::array<double, 3> & spacing)
{
  return static_cast<float>(std::sqrt(SquaredLength(comp + 3 * v, spacing)));
}

// Voxels where any voxel of the radius-1 ball around them is foreground, as
// itk::BinaryDilateImageFilter with ITK's ball (voxels outside the grid are
// not foreground).
void
DilateByBall(const unsigned char * foreground, const Grid & grid, unsigned char * out, unsigned int threads)
{
  using BallType = itk::BinaryBallStructuringElement<unsigned char, 3>;
  BallType ball;
  ball.SetRadius(1);
  ball.CreateStructuringElement();
  std::vector<std::array<int, 3>> offsets;
  for (unsigned int i = 0; i < ball.Size(); ++i)
  {
    if (ball[i])
    {
      const auto o = ball.GetOffset(i);
      offsets.push_back({ static_cast<int>(o[0]), static_cast<int>(o[1]), static_cast<int>(o[2]) });
    }
  }
  const auto & n = grid.size;
  ParallelFor(threads,
              0,
              static_cast<std::size_t>(n[2]),
              [&](std::size_t zBegin, std::size_t zEnd, unsigned int)
              {
                for (std::ptrdiff_t z = static_cast<std::ptrdiff_t>(zBegin); z < static_cast<std::ptrdiff_t>(zEnd); ++z)
                {
                  for (std::ptrdiff_t y = 0; y < n[1]; ++y)
                  {
                    for (std::ptrdiff_t x = 0; x < n[0]; ++x)
                    {
                      unsigned char hit = 0;
                      for (const auto & o : offsets)
                      {
                        const std::ptrdiff_t px = x + o[0], py = y + o[1], pz = z + o[2];
                        if (px >= 0 && px < n[0] && py >= 0 && py < n[1] && pz >= 0 && pz < n[2] &&
                            foreground[px + n[0] * (py + n[1] * pz)])
                        {
                          hit = 1;
                          break;
                        }
                      }
                      out[x + n[0] * (y + n[1] * z)] = hit;
                    }
                  }
                }
              });
}

// Sweeps of several object images at once, one thread each, then the
// distances of every pair combined voxel by voxel: first minus second, or the
// first alone when a pair has no second.
std::vector<FloatImageType::Pointer>
SweepAndCombine(const itk::ImageBase<3> *                                   reference,
                const std::vector<std::unique_ptr<unsigned char[]>> &       objects,
                const std::vector<std::pair<std::size_t, std::ptrdiff_t>> & pairs,
                unsigned int                                                threads)
{
  const Grid              grid(reference);
  std::vector<Components> components;
  components.reserve(objects.size());
  for (std::size_t j = 0; j < objects.size(); ++j)
  {
    components.emplace_back(grid);
  }
  // A sweep costs about its non-object voxels: the sweeps are dealt to the
  // workers longest first, each to the least loaded one, so that the heavy
  // sweeps do not queue on one thread.
  const unsigned int workers = std::max(1u, std::min<unsigned int>(threads, static_cast<unsigned int>(objects.size())));
  std::vector<std::size_t> cost(objects.size());
  for (std::size_t j = 0; j < objects.size(); ++j)
  {
    cost[j] = static_cast<std::size_t>(std::count(objects[j].get(), objects[j].get() + grid.voxels, 0));
  }
  std::vector<std::size_t> order(objects.size());
  for (std::size_t j = 0; j < order.size(); ++j)
  {
    order[j] = j;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });
  std::vector<std::vector<std::size_t>> jobs(workers);
  std::vector<std::size_t>              load(workers, 0);
  for (std::size_t j : order)
  {
    const std::size_t w = std::min_element(load.begin(), load.end()) - load.begin();
    jobs[w].push_back(j);
    load[w] += cost[j] + 1;
  }
  ParallelFor(workers,
              0,
              workers,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t w = begin; w < end; ++w)
                {
                  for (std::size_t j : jobs[w])
                  {
                    components[j].Visit([&](auto * comp) { Sweep(objects[j].get(), grid, comp); });
                  }
                }
              });

  std::vector<FloatImageType::Pointer> result;
  for (const auto & [first, second] : pairs)
  {
    FloatImageType::Pointer map = NewImageOnGrid<FloatImageType>(reference);
    float *                 out = map->GetBufferPointer();
    // out = distance of the first, minus that of the second.
    auto combine = [&](std::size_t j, bool subtract)
    {
      components[j].Visit(
        [&](auto * c)
        {
          ParallelFor(threads,
                      0,
                      grid.voxels,
                      [&](std::size_t begin, std::size_t end, unsigned int)
                      {
                        for (std::size_t v = begin; v < end; ++v)
                        {
                          out[v] = subtract ? out[v] - Distance(c, v, grid.spacing) : Distance(c, v, grid.spacing);
                        }
                      });
        });
    };
    combine(first, false);
    if (second >= 0)
    {
      combine(static_cast<std::size_t>(second), true);
    }
    result.push_back(map);
  }
  return result;
}

template<typename Predicate>
std::unique_ptr<unsigned char[]>
Select(const unsigned char * in, std::size_t voxels, unsigned int threads, Predicate && predicate)
{
  std::unique_ptr<unsigned char[]> out(new unsigned char[voxels]);
  ParallelFor(threads,
              0,
              voxels,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t v = begin; v < end; ++v)
                {
                  out[v] = predicate(in[v]) ? 1 : 0;
                }
              });
  return out;
}

} // namespace

FloatImageType::Pointer
DanielssonDistanceMap::Unsigned(const LabelImageType * object, unsigned int threads)
{
  const Grid                                    grid(object);
  std::vector<std::unique_ptr<unsigned char[]>> objects;
  objects.push_back(Select(object->GetBufferPointer(), grid.voxels, threads, [](unsigned char v) { return v != 0; }));
  return SweepAndCombine(object, objects, { { 0, -1 } }, threads)[0];
}

FloatImageType::Pointer
DanielssonDistanceMap::SignedLikeITK(const LabelImageType * input, unsigned int threads)
{
  return SignedOfMaskImages(MakeMasks(input, { [](unsigned char v) { return v != 0; } }, threads), threads)[0];
}

std::vector<LabelImageType::Pointer>
DanielssonDistanceMap::MakeMasks(const LabelImageType *                                  labels,
                                 const std::vector<std::function<bool(unsigned char)>> & select,
                                 unsigned int                                            threads)
{
  const std::size_t                    voxels = labels->GetLargestPossibleRegion().GetNumberOfPixels();
  const unsigned char *                in = labels->GetBufferPointer();
  std::vector<LabelImageType::Pointer> masks;
  for (const auto & s : select)
  {
    // The selection is tabulated so that the voxel loop makes no indirect call.
    std::array<unsigned char, 256> table;
    for (unsigned int l = 0; l < 256; ++l)
    {
      table[l] = s(static_cast<unsigned char>(l)) ? 1 : 0;
    }
    LabelImageType::Pointer mask = NewImageOnGrid<LabelImageType>(labels);
    unsigned char *         out = mask->GetBufferPointer();
    ParallelFor(threads,
                0,
                voxels,
                [&](std::size_t begin, std::size_t end, unsigned int)
                {
                  for (std::size_t v = begin; v < end; ++v)
                  {
                    out[v] = table[in[v]];
                  }
                });
    masks.push_back(mask);
  }
  return masks;
}

std::vector<FloatImageType::Pointer>
DanielssonDistanceMap::SignedOfMaskImages(const std::vector<LabelImageType::Pointer> & masks, unsigned int threads)
{
  if (masks.empty())
  {
    return {};
  }
  const Grid                                          grid(masks[0]);
  std::vector<std::unique_ptr<unsigned char[]>>       objects;
  std::vector<std::pair<std::size_t, std::ptrdiff_t>> pairs;
  for (const LabelImageType::Pointer & mask : masks)
  {
    const unsigned char * in = mask->GetBufferPointer();
    objects.push_back(Select(in, grid.voxels, threads, [](unsigned char v) { return v != 0; }));
    std::unique_ptr<unsigned char[]> outside = Select(in, grid.voxels, threads, [](unsigned char v) { return v == 0; });
    std::unique_ptr<unsigned char[]> dilated(new unsigned char[grid.voxels]);
    DilateByBall(outside.get(), grid, dilated.get(), threads);
    objects.push_back(std::move(dilated));
    pairs.push_back({ objects.size() - 2, static_cast<std::ptrdiff_t>(objects.size() - 1) });
  }
  return SweepAndCombine(masks[0], objects, pairs, threads);
}

namespace
{

struct CachedMap
{
  LabelImageType::Pointer mask;
  FloatImageType::Pointer map;
};

std::mutex             cacheMutex;
std::vector<CachedMap> cache;
unsigned int           reusedMaps = 0;

bool
SameMask(const LabelImageType * a, const LabelImageType * b)
{
  if (a->GetLargestPossibleRegion() != b->GetLargestPossibleRegion() || a->GetSpacing() != b->GetSpacing() ||
      a->GetOrigin() != b->GetOrigin() || a->GetDirection() != b->GetDirection())
  {
    return false;
  }
  return std::memcmp(a->GetBufferPointer(), b->GetBufferPointer(), a->GetLargestPossibleRegion().GetNumberOfPixels()) ==
         0;
}

} // namespace

std::vector<FloatImageType::Pointer>
DanielssonDistanceMap::SignedOfMasks(const LabelImageType *                                  labels,
                                     const std::vector<std::function<bool(unsigned char)>> & select,
                                     unsigned int                                            threads)
{
  const std::lock_guard<std::mutex>    lock(cacheMutex);
  std::vector<LabelImageType::Pointer> masks = MakeMasks(labels, select, threads);
  std::vector<FloatImageType::Pointer> maps(masks.size());
  std::vector<LabelImageType::Pointer> missing;
  for (std::size_t m = 0; m < masks.size(); ++m)
  {
    for (const CachedMap & c : cache)
    {
      if (SameMask(c.mask, masks[m]))
      {
        maps[m] = c.map;
        ++reusedMaps;
        break;
      }
    }
    if (maps[m].IsNull())
    {
      missing.push_back(masks[m]);
    }
  }
  std::vector<FloatImageType::Pointer> computed = SignedOfMaskImages(missing, threads);
  cache.clear();
  for (std::size_t m = 0, k = 0; m < masks.size(); ++m)
  {
    if (maps[m].IsNull())
    {
      maps[m] = computed[k++];
    }
    cache.push_back({ masks[m], maps[m] });
  }
  return maps;
}

void
DanielssonDistanceMap::ReleaseCache()
{
  const std::lock_guard<std::mutex> lock(cacheMutex);
  cache.clear();
}

unsigned int
DanielssonDistanceMap::GetNumberOfReusedMaps()
{
  const std::lock_guard<std::mutex> lock(cacheMutex);
  return reusedMaps;
}

} // namespace vexa
