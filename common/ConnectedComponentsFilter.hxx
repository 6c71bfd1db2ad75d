#ifndef vexa_ConnectedComponentsFilter_hxx
#define vexa_ConnectedComponentsFilter_hxx

#include "common/ConnectedComponentsFilter.h"

#include "common/Heap.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace vexa
{

namespace ConnectedComponentsDetail
{

// Heap record of one root label; a larger voxel count comes first, and equal
// counts keep the heap's own order.
struct Entry
{
  std::uint32_t label = 0;
  std::uint32_t rank = 0;
  std::uint32_t count = 0;

  bool
  operator<(const Entry & other) const
  {
    return count > other.count;
  }
};

// Root of label l, halving the path on the way. Compression never changes
// which label is a root.
inline std::uint32_t
FindRoot(std::vector<std::uint32_t> & parent, std::uint32_t l)
{
  while (parent[l] != l)
  {
    parent[l] = parent[parent[l]];
    l = parent[l];
  }
  return l;
}

} // namespace ConnectedComponentsDetail

template<typename TInputImage, typename TOutputImage>
void
ConnectedComponentsFilter<TInputImage, TOutputImage>::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  auto * input = const_cast<InputImageType *>(this->GetInput());
  if (input != nullptr)
  {
    input->SetRequestedRegionToLargestPossibleRegion();
  }
}

template<typename TInputImage, typename TOutputImage>
void
ConnectedComponentsFilter<TInputImage, TOutputImage>::EnlargeOutputRequestedRegion(itk::DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  output->SetRequestedRegionToLargestPossibleRegion();
}

template<typename TInputImage, typename TOutputImage>
void
ConnectedComponentsFilter<TInputImage, TOutputImage>::GenerateData()
{
  using ConnectedComponentsDetail::Entry;
  using ConnectedComponentsDetail::FindRoot;

  const InputImageType * input = this->GetInput();
  this->AllocateOutputs();
  OutputImageType * output = this->GetOutput();

  const typename OutputImageType::RegionType region = output->GetRequestedRegion();
  const typename OutputImageType::SizeType   size = region.GetSize();
  const std::size_t                          nx = size[0];
  const std::size_t                          ny = size[1];
  const std::size_t                          nz = size[2];
  const std::size_t                          voxels = nx * ny * nz;
  if (voxels >= std::numeric_limits<std::uint32_t>::max())
  {
    itkExceptionMacro("an image of " << voxels << " voxels is larger than supported");
  }

  // Provisional labels, x fastest. Of the 26 neighbours only the 13 visited
  // before a voxel carry labels; they are read in the order (dz, dy, dx) =
  // (-1,-1,-1), (-1,-1,0), ..., (0,0,-1), which decides how labels merge.
  std::vector<std::uint32_t> label(voxels, 0u);
  std::vector<std::uint32_t> parent(1, 0u);
  std::uint32_t              top = 0;
  {
    itk::ImageRegionConstIterator<InputImageType> it(input, region);
    std::size_t                                   k = 0;
    for (std::size_t z = 0; z < nz; ++z)
    {
      for (std::size_t y = 0; y < ny; ++y)
      {
        for (std::size_t x = 0; x < nx; ++x, ++k, ++it)
        {
          if (it.Get() == 0)
          {
            continue;
          }
          std::uint32_t h = 0;
          for (int dz = -1; dz <= 0; ++dz)
          {
            if (dz < 0 && z == 0)
            {
              continue;
            }
            for (int dy = -1; dy <= 1; ++dy)
            {
              if (dz == 0 && dy > -1)
              {
                break;
              }
              if ((dy < 0 && y == 0) || (dy > 0 && y + 1 == ny))
              {
                continue;
              }
              for (int dx = -1; dx <= 1; ++dx)
              {
                if ((dx < 0 && x == 0) || (dx > 0 && x + 1 == nx))
                {
                  continue;
                }
                const std::size_t   n = ((z + dz) * ny + (y + dy)) * nx + (x + dx);
                const std::uint32_t l = label[n];
                if (l == 0)
                {
                  continue;
                }
                const std::uint32_t m = FindRoot(parent, l);
                if (h == 0)
                {
                  h = m;
                }
                else if (m != h)
                {
                  parent[m] = h; // the label met first absorbs the other
                }
              }
            }
          }
          // The one preceding neighbour in the voxel's own row.
          if (x > 0 && label[k - 1] != 0)
          {
            const std::uint32_t m = FindRoot(parent, label[k - 1]);
            if (h == 0)
            {
              h = m;
            }
            else if (m != h)
            {
              parent[m] = h;
            }
          }
          if (h == 0)
          {
            h = ++top;
            parent.push_back(h);
          }
          label[k] = h;
        }
      }
    }
  }

  // Resolve every provisional label to its root and count voxels per root.
  for (std::uint32_t i = 1; i <= top; ++i)
  {
    parent[i] = FindRoot(parent, i);
  }
  std::vector<std::uint32_t> count(static_cast<std::size_t>(top) + 1, 0u);
  for (std::size_t k = 0; k < voxels; ++k)
  {
    if (label[k] != 0)
    {
      label[k] = parent[label[k]];
      ++count[label[k]];
    }
  }

  // Rank roots by decreasing size, ties in the heap's extraction order.
  Heap<Entry> heap;
  for (std::uint32_t i = 0; i <= top; ++i)
  {
    if (count[i] > 0)
    {
      Entry entry;
      entry.label = i;
      entry.count = count[i];
      heap.Insert(entry);
    }
  }
  std::vector<std::uint32_t> rank(static_cast<std::size_t>(top) + 1, 0u);
  std::uint32_t              k = 1;
  while (!heap.IsEmpty() && k <= top)
  {
    const Entry entry = heap.ExtractMinimum();
    if (entry.label != 0 && rank[entry.label] == 0)
    {
      rank[entry.label] = k++;
    }
  }

  // Regions ranked beyond the highest label are written as background: joining
  // them under one label would give that label a meaningless centre.
  itk::ImageRegionIterator<OutputImageType> out(output, region);
  for (std::size_t v = 0; v < voxels; ++v, ++out)
  {
    const std::uint32_t r = label[v] == 0 ? 0u : rank[label[v]];
    out.Set(static_cast<OutputPixelType>(r <= MaximumLabel ? r : 0u));
  }
}

template<typename TInputImage, typename TOutputImage>
void
ConnectedComponentsFilter<TInputImage, TOutputImage>::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "MaximumLabel: " << MaximumLabel << std::endl;
}

} // namespace vexa

#endif
