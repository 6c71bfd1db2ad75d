/*
 * Computes products with an elastic stiffness matrix from cached 12 x 12 element matrices. Build
 * asks the callback for each element's elasticity, fills the cache and a flag per element in
 * parallel, then copies the flagged elements' rows into a table ordered by node. Apply and
 * ApplyNoDiagonal run over that table, while GetNodeBlock goes back to the mesh and the element
 * cache to sum one node's diagonal block. The mesh is held by pointer, so it must stay alive and
 * unchanged between Build and the last GetNodeBlock.
 */
#include "fem/ElasticOperator.h"

#include "common/ParallelFor.h"

namespace vexa
{

ElasticOperator::ElasticOperator()
  : NodeRowOperator({ "ElasticOperator::Apply: the vector does not have 3 entries per node" },
                    { "ElasticOperator::ApplyNoDiagonal: the vector does not have 3 entries per node" })
{
}

void
ElasticOperator::ComputeElementStiffness(const float * shapeGradients,
                                         float         volume,
                                         const float * elasticity,
                                         float *       stiffness)
{
  // K_ab = B_a^T D B_b V, with the strain matrix of local node a
  //   B_a = [gx 0 0; 0 gy 0; 0 0 gz; gy gx 0; gz 0 gx; 0 gz gy]
  // (rows xx, yy, zz, xy, xz, yz). Only the non-zero entries of B are used:
  // column j of B_b has its entries at strain rows nz[j][0..2] with the
  // gradient components gc[j][0..2].
  static const unsigned int strainRow[3][3] = { { 0, 3, 4 }, { 1, 3, 5 }, { 2, 4, 5 } };
  // For the y column, j = 1, the two tables pair strain rows yy, xy, yz with gy, gx, gz, which is
  // column 1 of B_a above.
  static const unsigned int gradientComponent[3][3] = { { 0, 1, 2 }, { 1, 0, 2 }, { 2, 0, 1 } };

  // DB[b][r][j] = (D B_b)(r, j)
  float DB[4][6][3];
  // D B_b is finished for all four nodes first, since the loop over a below needs each of them
  // four times.
  for (unsigned int b = 0; b < 4; ++b)
  {
    const float * g = shapeGradients + 3 * b;
    for (unsigned int r = 0; r < 6; ++r)
    {
      for (unsigned int j = 0; j < 3; ++j)
      {
        // Row r of D times column j of B_b takes three products instead of six, because the other
        // three entries of the column are zero.
        DB[b][r][j] = elasticity[6 * r + strainRow[j][0]] * g[gradientComponent[j][0]] +
                      elasticity[6 * r + strainRow[j][1]] * g[gradientComponent[j][1]] +
                      elasticity[6 * r + strainRow[j][2]] * g[gradientComponent[j][2]];
      }
    }
  }
  for (unsigned int a = 0; a < 4; ++a)
  {
    const float * g = shapeGradients + 3 * a;
    for (unsigned int i = 0; i < 3; ++i)
    {
      // Row i of B_a^T is column i of B_a, so the same two tables serve the left factor.
      const unsigned int r0 = strainRow[i][0], r1 = strainRow[i][1], r2 = strainRow[i][2];
      const float g0 = g[gradientComponent[i][0]], g1 = g[gradientComponent[i][1]], g2 = g[gradientComponent[i][2]];
      // Local node a = 2 with i = 1 is row 7 of the 12 x 12 matrix and starts at entry 84.
      float *     row = stiffness + 12 * (3 * a + i);
      for (unsigned int b = 0; b < 4; ++b)
      {
        for (unsigned int j = 0; j < 3; ++j)
        {
          row[3 * b + j] = (g0 * DB[b][r0][j] + g1 * DB[b][r1][j] + g2 * DB[b][r2][j]) * volume;
        }
      }
    }
  }
}

void
ElasticOperator::Build(const LinearTetrahedralMesh & mesh, const ElasticityOfElement & elasticity, unsigned int threads)
{
  m_Mesh = &mesh;
  m_Threads = threads;
  const unsigned int cells = mesh.GetNumberOfElements();
  // Cached because every product would otherwise rebuild the 16 blocks of
  // each element: the product from the cache reads 576 bytes per element and
  // is several times faster than recomputing them (see bench/MassEffectBench).
  m_ElementStiffness.assign(144 * std::size_t(cells), 0.0f);
  // One byte per element lets workers set neighbouring flags at the same time; the packed bits of
  // a std::vector<bool> would make that a data race.
  m_HasStiffness.assign(cells, 0);
  ParallelFor(threads,
              0,
              cells,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t e = begin; e < end; ++e)
                {
                  const unsigned int element = static_cast<unsigned int>(e);
                  // The callback runs on the worker threads, so it must allow simultaneous calls
                  // for different elements. The matrix it returns has to stay valid until
                  // ComputeElementStiffness below is done with it.
                  const float *      D = elasticity(element);
                  // A skipped element keeps its zero matrix and zero flag, so neither the row
                  // table nor GetNodeBlock uses it.
                  if (D == nullptr || !mesh.IsTetrahedron(element))
                  {
                    continue;
                  }
                  const float * A = mesh.GetElementMatrixData(element);
                  float         gradients[12];
                  for (unsigned int a = 0; a < 4; ++a)
                  {
                    for (unsigned int k = 0; k < 3; ++k)
                    {
                      // The gradients are repacked from a stride of four to a stride of three:
                      // node 2 moves from A[8..10] to gradients[6..8].
                      gradients[3 * a + k] = A[4 * a + k];
                    }
                  }
                  ComputeElementStiffness(
                    gradients, mesh.GetElementVolumeData(element), D, m_ElementStiffness.data() + 144 * e);
                  m_HasStiffness[e] = 1;
                }
              });
  // The flags and matrices must be complete before this call, which reads both. Local node a owns
  // three rows of 12 floats, hence the step of 36: a = 2 starts at entry 72, row 6 of the element
  // matrix.
  BuildNodeRowTable(
    mesh,
    threads,
    m_Rows,
    36,
    [this](unsigned int e) { return this->HasStiffness(e); },
    [this](unsigned int e, unsigned int a) { return this->GetElementStiffness(e) + 36 * a; });
}

void
ElasticOperator::Clear()
{
  // With the mesh pointer null, GetNodeBlock returns a zero block instead of reading the emptied
  // cache.
  m_Mesh = nullptr;
  m_ElementStiffness = std::vector<float>();
  m_HasStiffness = std::vector<unsigned char>();
  m_Rows.Clear();
}

template<bool VWithDiagonal>
ElasticOperator::VectorType
ElasticOperator::Multiply(const VectorType & x) const
{
  const unsigned int n = this->GetNumberOfNodes();
  VectorType         y(3 * n, 0.0f);
  // The magnitude is the Euclidean norm of the whole vector, so each entry is below ZeroNorm in
  // size when this returns early.
  if (x.magnitude() < ZeroNorm)
  {
    return y;
  }
  const float * xd = x.data_block();
  float *       yd = y.data_block();
  // Without the diagonal the couplings of a node with itself are left out.
  ForEachNodeRows(m_Rows,
                  m_Threads,
                  [&](std::size_t i, std::size_t first, std::size_t last)
                  {
                    // Each node adds only into its own three entries, which start at zero, so
                    // threads working on different nodes never write the same float.
                    float * y_i = yd + 3 * i;
                    for (std::size_t entry = first; entry < last; ++entry)
                    {
                      const float *        K = m_Rows.rows.data() + 36 * entry;
                      const unsigned int * ids = m_Rows.columns.data() + 4 * entry;
                      for (unsigned int b = 0; b < 4; ++b)
                      {
                        // The first operand is a compile-time constant, so Apply's instantiation
                        // needs no comparison of ids. In the other one the whole 3 x 3 block of
                        // the node with itself is skipped.
                        if (!VWithDiagonal && ids[b] == i)
                        {
                          continue;
                        }
                        const float * x_b = xd + 3 * ids[b];
                        for (unsigned int r = 0; r < 3; ++r)
                        {
                          // Within the 36 floats, r picks a row of 12 and b a group of three
                          // columns: r = 1, b = 2 starts at entry 18.
                          const float * k = K + 12 * r + 3 * b;
                          y_i[r] += k[0] * x_b[0] + k[1] * x_b[1] + k[2] * x_b[2];
                        }
                      }
                    }
                  });
  return y;
}

ElasticOperator::VectorType
ElasticOperator::Apply(const VectorType & x) const
{
  // The product is formed in std::size_t, so a large node count cannot wrap around in 32 bits
  // before the comparison.
  this->CheckInputSize(x.size(), 3 * std::size_t(this->GetNumberOfNodes()), true);
  return this->Multiply<true>(x);
}

ElasticOperator::VectorType
ElasticOperator::ApplyNoDiagonal(const VectorType & x) const
{
  this->CheckInputSize(x.size(), 3 * std::size_t(this->GetNumberOfNodes()), false);
  return this->Multiply<false>(x);
}

void
ElasticOperator::GetNodeBlock(unsigned int i, float * block) const
{
  // The block is summed up below, so it has to start at zero. A node whose elements all lack
  // stiffness keeps this zero block, and BlockJacobiSolver then treats it as singular.
  std::fill(block, block + 9, 0.0f);
  if (m_Mesh == nullptr)
  {
    return;
  }
  ForEachElementRowOfNode(*m_Mesh,
                          i,
                          [&](unsigned int e, unsigned int a, const unsigned int *)
                          {
                            if (!this->HasStiffness(e))
                            {
                              // This leaves the lambda only, so the node's remaining elements are
                              // still visited.
                              return;
                            }
                            const float * K = this->GetElementStiffness(e);
                            for (unsigned int r = 0; r < 3; ++r)
                            {
                              for (unsigned int c = 0; c < 3; ++c)
                              {
                                // Both row and column use the same local node a, which selects the
                                // diagonal block: a = 1, r = 0, c = 2 reads entry 12 * 3 + 3 + 2 =
                                // 41.
                                block[3 * r + c] += K[12 * (3 * a + r) + 3 * a + c];
                              }
                            }
                          });
}

} // namespace vexa
