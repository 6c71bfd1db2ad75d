#ifndef vexa_SparseBlockMatrix_h
#define vexa_SparseBlockMatrix_h

#include "common/ParallelFor.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vexa
{

// A matrix of B x B blocks in compressed rows of nodes, assembled once from
// element rows for the many products of an iterative solve: each pair of
// neighbouring nodes is stored once instead of once per element they share,
// which cuts the memory a product streams through about six times.
template<unsigned int B>
class SparseBlockMatrix
{
public:
  // Row i sums, over its element rows first..last (entries of a node-row
  // table with four node ids each), block(entry, b, r, c) into the block of
  // column ids[b]. The sums run in entry order per column, so the matrix does
  // not depend on the thread count.
  template<typename Columns, typename Block>
  void
  Assemble(std::size_t                      n,
           const std::vector<std::size_t> & rowOffsets,
           Columns &&                       columnsOf,
           Block &&                         block,
           unsigned int                     threads)
  {
    std::vector<std::size_t>               counts(n + 1, 0);
    std::vector<std::vector<unsigned int>> rowColumns(n);
    ParallelFor(threads,
                0,
                n,
                [&](std::size_t first, std::size_t last, unsigned int)
                {
                  for (std::size_t i = first; i < last; ++i)
                  {
                    std::vector<unsigned int> & c = rowColumns[i];
                    for (std::size_t entry = rowOffsets[i]; entry < rowOffsets[i + 1]; ++entry)
                    {
                      const unsigned int * ids = columnsOf(entry);
                      c.insert(c.end(), ids, ids + 4);
                    }
                    std::sort(c.begin(), c.end());
                    c.erase(std::unique(c.begin(), c.end()), c.end());
                    counts[i + 1] = c.size();
                  }
                });
    m_Offsets.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i)
    {
      m_Offsets[i + 1] = m_Offsets[i] + counts[i + 1];
    }
    m_Columns.resize(m_Offsets[n]);
    m_Values.assign(B * B * m_Offsets[n], 0.0f);
    ParallelFor(threads,
                0,
                n,
                [&](std::size_t first, std::size_t last, unsigned int)
                {
                  std::vector<double> sums;
                  for (std::size_t i = first; i < last; ++i)
                  {
                    const std::vector<unsigned int> & c = rowColumns[i];
                    std::copy(c.begin(), c.end(), m_Columns.begin() + m_Offsets[i]);
                    sums.assign(B * B * c.size(), 0.0);
                    for (std::size_t entry = rowOffsets[i]; entry < rowOffsets[i + 1]; ++entry)
                    {
                      const unsigned int * ids = columnsOf(entry);
                      for (unsigned int b = 0; b < 4; ++b)
                      {
                        const std::size_t k = std::lower_bound(c.begin(), c.end(), ids[b]) - c.begin();
                        for (unsigned int r = 0; r < B; ++r)
                        {
                          for (unsigned int s = 0; s < B; ++s)
                          {
                            sums[B * B * k + B * r + s] += block(entry, b, r, s);
                          }
                        }
                      }
                    }
                    std::copy(sums.begin(), sums.end(), m_Values.begin() + B * B * m_Offsets[i]);
                  }
                });
  }

  // y = A x, rows in parallel, each summed in column order.
  void
  Multiply(const double * x, double * y, unsigned int threads) const
  {
    const std::size_t n = m_Offsets.empty() ? 0 : m_Offsets.size() - 1;
    ParallelFor(threads,
                0,
                n,
                [&](std::size_t first, std::size_t last, unsigned int)
                {
                  for (std::size_t i = first; i < last; ++i)
                  {
                    double s[B] = {};
                    for (std::size_t k = m_Offsets[i]; k < m_Offsets[i + 1]; ++k)
                    {
                      const float *  a = m_Values.data() + B * B * k;
                      const double * xj = x + B * std::size_t(m_Columns[k]);
                      for (unsigned int r = 0; r < B; ++r)
                      {
                        for (unsigned int c = 0; c < B; ++c)
                        {
                          s[r] += a[B * r + c] * xj[c];
                        }
                      }
                    }
                    for (unsigned int r = 0; r < B; ++r)
                    {
                      y[B * i + r] = s[r];
                    }
                  }
                });
  }

  // The diagonal block of row i (zeros when the row has none).
  void
  DiagonalBlock(std::size_t i, double * block) const
  {
    std::fill(block, block + B * B, 0.0);
    const auto begin = m_Columns.begin() + m_Offsets[i], end = m_Columns.begin() + m_Offsets[i + 1];
    const auto it = std::lower_bound(begin, end, static_cast<unsigned int>(i));
    if (it != end && *it == i)
    {
      const float * a = m_Values.data() + B * B * std::size_t(it - m_Columns.begin());
      std::copy(a, a + B * B, block);
    }
  }

  void
  Clear()
  {
    m_Offsets = std::vector<std::size_t>();
    m_Columns = std::vector<unsigned int>();
    m_Values = std::vector<float>();
  }
  bool
  Empty() const
  {
    return m_Offsets.empty();
  }

private:
  std::vector<std::size_t>  m_Offsets;
  std::vector<unsigned int> m_Columns;
  std::vector<float>        m_Values;
};

} // namespace vexa

#endif
