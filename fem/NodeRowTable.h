#ifndef vexa_NodeRowTable_h
#define vexa_NodeRowTable_h

#include "common/ParallelFor.h"
#include "fem/LinearTetrahedralMesh.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vexa
{

// The element rows that a product sums, copied node by node in its order
// (elements ascending, then the local positions of the node), each with the
// node ids of its four columns: a product then streams through them instead
// of fetching rows from all over an element cache, which made it wait on
// memory rather than compute (bench/MassEffectBench: 8 times as fast).
struct NodeRowTable
{
  unsigned int              width = 0; // floats per row
  std::vector<std::size_t>  offsets;   // the rows of node i: [offsets[i], offsets[i + 1])
  std::vector<unsigned int> columns;   // 4 node ids per row
  std::vector<float>        rows;

  void
  Clear()
  {
    offsets = std::vector<std::size_t>();
    columns = std::vector<unsigned int>();
    rows = std::vector<float>();
  }
  std::size_t
  GetNumberOfNodes() const
  {
    return offsets.empty() ? 0 : offsets.size() - 1;
  }
};

// visit(e, a, ids) for every tetrahedron e that contains the node, in
// ascending element order, and every local position a with ids[a] = node.
template<typename Visit>
void
ForEachElementRowOfNode(const LinearTetrahedralMesh & mesh, unsigned int node, Visit && visit)
{
  unsigned int previous = ~0u;
  for (const unsigned int * it = mesh.GetNodeElementsBegin(node); it != mesh.GetNodeElementsEnd(node); ++it)
  {
    const unsigned int e = *it;
    // A cell with a repeated node id may be listed twice; all its local
    // positions of this node are handled at its first listing.
    const bool repeated = e == previous;
    previous = e;
    if (repeated || !mesh.IsTetrahedron(e))
    {
      continue;
    }
    const unsigned int * ids = mesh.GetElementNodeIds(e);
    for (unsigned int a = 0; a < 4; ++a)
    {
      if (ids[a] == node)
      {
        visit(e, a, ids);
      }
    }
  }
}

// The lock-free element gather: for every node i, in parallel over nodes,
// out[k i .. k i + k - 1] is set to the sum, in the order of
// ForEachElementRowOfNode, of row(e, a, ids, out + k i). Each node is written
// by one thread and its sum order does not depend on the thread count.
template<typename RowFunction>
void
GatherElementRows(const LinearTetrahedralMesh & mesh,
                  unsigned int                  threads,
                  unsigned int                  valuesPerNode,
                  float *                       out,
                  RowFunction &&                row)
{
  const unsigned int n = mesh.GetNumberOfNodes();
  ParallelFor(threads,
              0,
              n,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t i = begin; i < end; ++i)
                {
                  float * out_i = out + valuesPerNode * i;
                  for (unsigned int k = 0; k < valuesPerNode; ++k)
                  {
                    out_i[k] = 0.0f;
                  }
                  ForEachElementRowOfNode(mesh,
                                          static_cast<unsigned int>(i),
                                          [&](unsigned int e, unsigned int a, const unsigned int * ids)
                                          { row(e, a, ids, out_i); });
                }
              });
}

// The table of the mesh over the tetrahedra that include(e) accepts, row(e, a)
// giving the width floats of local row a of element e.
template<typename Include, typename Row>
void
BuildNodeRowTable(const LinearTetrahedralMesh & mesh,
                  unsigned int                  threads,
                  NodeRowTable &                table,
                  unsigned int                  width,
                  Include &&                    include,
                  Row &&                        row)
{
  const unsigned int n = mesh.GetNumberOfNodes();
  // visit(k, e, a) for the k-th included row of node i.
  auto forEachRow = [&](unsigned int i, auto && visit)
  {
    std::size_t k = 0;
    ForEachElementRowOfNode(mesh,
                            i,
                            [&](unsigned int e, unsigned int a, const unsigned int *)
                            {
                              if (include(e))
                              {
                                visit(k++, e, a);
                              }
                            });
    return k;
  };
  table.width = width;
  table.offsets.assign(std::size_t(n) + 1, 0);
  ParallelFor(threads,
              0,
              n,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t i = begin; i < end; ++i)
                {
                  table.offsets[i + 1] =
                    forEachRow(static_cast<unsigned int>(i), [](std::size_t, unsigned int, unsigned int) {});
                }
              });
  for (unsigned int i = 0; i < n; ++i)
  {
    table.offsets[i + 1] += table.offsets[i];
  }
  table.rows.assign(width * table.offsets[n], 0.0f);
  table.columns.assign(4 * table.offsets[n], 0u);
  ParallelFor(threads,
              0,
              n,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t i = begin; i < end; ++i)
                {
                  const std::size_t first = table.offsets[i];
                  forEachRow(static_cast<unsigned int>(i),
                             [&](std::size_t k, unsigned int e, unsigned int a)
                             {
                               const float * values = row(e, a);
                               std::copy(values, values + width, table.rows.data() + width * (first + k));
                               const unsigned int * ids = mesh.GetElementNodeIds(e);
                               std::copy(ids, ids + 4, table.columns.data() + 4 * (first + k));
                             });
                }
              });
}

// body(i, first, last) for every node i and its rows, in parallel chunks of
// equal numbers of rows (the nodes around the tumour carry several times the
// rows of the others).
template<typename Body>
void
ForEachNodeRows(const NodeRowTable & table, unsigned int workers, Body && body)
{
  if (table.offsets.empty())
  {
    return;
  }
  const std::size_t n = table.offsets.size() - 1;
  const std::size_t rows = table.offsets[n];
  auto              firstNode = [&](std::size_t chunk) -> std::size_t
  {
    if (chunk >= workers)
    {
      return n;
    }
    return std::lower_bound(table.offsets.begin(), table.offsets.end() - 1, rows * chunk / workers) -
           table.offsets.begin();
  };
  ParallelFor(workers,
              0,
              workers,
              [&](std::size_t firstChunk, std::size_t lastChunk, unsigned int)
              {
                for (std::size_t i = firstNode(firstChunk); i < firstNode(lastChunk); ++i)
                {
                  body(i, table.offsets[i], table.offsets[i + 1]);
                }
              });
}

} // namespace vexa

#endif
