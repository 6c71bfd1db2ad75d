/*
 * Computes products with a diffusion matrix that is kept as 4 x 4 element couplings and node rows
 * instead of one assembled matrix. Build fills the element cache in parallel, gathers masses and
 * diagonal entries per node from it, and copies its rows into the node table. Apply and
 * ApplyNoDiagonal check the input length and share Multiply, which reads only the node table, so
 * Build has to run before them and again whenever the mesh or the tensors change.
 */
#include "fem/DiffusionOperator.h"

#include "common/ParallelFor.h"

namespace vexa
{

DiffusionOperator::DiffusionOperator()
  : NodeRowOperator({ "DiffusionOperator::Apply: the vector does not have one entry per node" },
                    { "DiffusionOperator::ApplyNoDiagonal: the vector does not have one entry per node" })
{
}

void
DiffusionOperator::ComputeElementCouplings(const float * elementMatrix, float volume, const Matrix3 & T, float * K)
{
  float g[4][3];
  for (unsigned int a = 0; a < 4; ++a)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      // The element matrix has four entries per row, of which the first three are the gradient:
      // node 2 reads entries 8, 9 and 10.
      g[a][k] = elementMatrix[4 * a + k];
    }
  }
  for (unsigned int a = 0; a < 4; ++a)
  {
    float t[3];
    for (unsigned int r = 0; r < 3; ++r)
    {
      // t = T g_a depends on a alone, so it is formed once and reused for the four values of b.
      t[r] = T(r, 0) * g[a][0] + T(r, 1) * g[a][1] + T(r, 2) * g[a][2];
    }
    for (unsigned int b = 0; b < 4; ++b)
    {
      K[4 * a + b] = (g[b][0] * t[0] + g[b][1] * t[1] + g[b][2] * t[2]) * volume;
    }
  }
}

void
DiffusionOperator::Build(const LinearTetrahedralMesh & mesh, const std::vector<Matrix3> & tensors, unsigned int threads)
{
  m_Threads = threads;
  const unsigned int n = mesh.GetNumberOfNodes();
  const unsigned int cells = mesh.GetNumberOfElements();
  // Cached, and copied into node rows below, because the products would
  // otherwise rebuild the 16 couplings of every element each time
  // (bench/InfiltrationBench, standard phantom: 6 times as fast, for 192
  // bytes per element).
  m_ElementCouplings.assign(16 * std::size_t(cells), 0.0f);
  // Each element writes only its own 16 floats, so the workers need no locking. Cells that are not
  // tetrahedra keep the zeros assigned above.
  ParallelFor(threads,
              0,
              cells,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t element = begin; element < end; ++element)
                {
                  const unsigned int e = static_cast<unsigned int>(element);
                  if (mesh.IsTetrahedron(e))
                  {
                    ComputeElementCouplings(mesh.GetElementMatrixData(e),
                                            mesh.GetElementVolumeData(e),
                                            tensors[e],
                                            m_ElementCouplings.data() + 16 * element);
                  }
                }
              });

  // Masses and K_ii gathered per node in ascending element order.
  std::vector<float> sums(2 * std::size_t(n), 0.0f);
  GatherElementRows(mesh,
                    threads,
                    2,
                    sums.data(),
                    [&](unsigned int e, unsigned int a, const unsigned int *, float * s)
                    {
                      // The mass takes a quarter of the volume of every cell, tetrahedron or not,
                      // while the diagonal gets zero from the other cells.
                      s[0] += mesh.GetElementVolumeData(e) * 0.25f;
                      // Entry 5a is the diagonal of a row-major 4 x 4 matrix, 4a + a: local node 2
                      // reads entry 10.
                      s[1] += m_ElementCouplings[16 * std::size_t(e) + 5 * a];
                    });
  // This must follow the parallel pass, because the table is filled from the finished couplings.
  // Every cell is accepted, so a cell that is not a tetrahedron contributes rows of zeros.
  BuildNodeRowTable(
    mesh,
    threads,
    m_Rows,
    4,
    [](unsigned int) { return true; },
    [this](unsigned int e, unsigned int a) { return m_ElementCouplings.data() + 16 * std::size_t(e) + 4 * a; });
  m_LumpedMass.resize(n);
  m_Diagonal.resize(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    // A node without elements ends with exactly Floor in both arrays. For ordinary values the
    // addition is lost in float rounding: 0.25 + 1e-10 is still 0.25.
    m_LumpedMass[i] = sums[2 * i] + Floor;
    m_Diagonal[i] = sums[2 * i + 1] + Floor;
  }
}

void
DiffusionOperator::Clear()
{
  // Assigning an empty vector gives the memory back, where clear() would keep the capacity.
  m_ElementCouplings = std::vector<float>();
  m_Rows.Clear();
  m_LumpedMass = std::vector<float>();
  m_Diagonal = std::vector<float>();
}

bool
DiffusionOperator::IsBuiltFor(unsigned int nodes, unsigned int elements) const
{
  // Only sizes are compared, so a mesh with equal counts but other coordinates or tensors passes
  // too; the caller has to know when those have changed. The offsets have one entry more than
  // there are nodes.
  return m_ElementCouplings.size() == 16 * std::size_t(elements) && m_Rows.offsets.size() == std::size_t(nodes) + 1 &&
         m_LumpedMass.size() == nodes && m_Diagonal.size() == nodes;
}

DiffusionOperator::VectorType
DiffusionOperator::Multiply(const VectorType & x, bool withDiagonal) const
{
  const unsigned int n = this->GetNumberOfNodes();
  VectorType         y(n, 0.0f);
  const float *      xd = x.data_block();
  float *            yd = y.data_block();
  // y_i = sum_{e ∋ i} sum_b K^e_ab x_{id_b}, with a the local position of i in e;
  // without the diagonal the pairs of a node with itself are left out.
  ForEachNodeRows(m_Rows,
                  m_Threads,
                  [&](std::size_t i, std::size_t first, std::size_t last)
                  {
                    float sum = 0.0f;
                    for (std::size_t entry = first; entry < last; ++entry)
                    {
                      const float *        K = m_Rows.rows.data() + 4 * entry;
                      const unsigned int * ids = m_Rows.columns.data() + 4 * entry;
                      for (unsigned int b = 0; b < 4; ++b)
                      {
                        // Every element of node i lists i among its four ids, so one coupling per
                        // row is skipped here.
                        if (!withDiagonal && ids[b] == i)
                        {
                          continue;
                        }
                        sum += K[b] * xd[ids[b]];
                      }
                    }
                    yd[i] = sum;
                  });
  return y;
}

DiffusionOperator::VectorType
DiffusionOperator::Apply(const VectorType & x) const
{
  // The length is checked first because Multiply indexes x through a raw pointer by node id.
  this->CheckInputSize(x.size(), this->GetNumberOfNodes(), true);
  return this->Multiply(x, true);
}

DiffusionOperator::VectorType
DiffusionOperator::ApplyNoDiagonal(const VectorType & x) const
{
  this->CheckInputSize(x.size(), this->GetNumberOfNodes(), false);
  return this->Multiply(x, false);
}

} // namespace vexa
