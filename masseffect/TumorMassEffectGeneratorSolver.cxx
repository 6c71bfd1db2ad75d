// The matrix-free elastic solver of TumorMassEffectGenerator: element
// stiffness, the lock-free products with K, block Jacobi and restarted GMRES.
#include "masseffect/TumorMassEffectGenerator.h"

#include "common/Progress.h"
#include "masseffect/MassEffectConstants.h"

#include <vnl/algo/vnl_determinant.h>
#include <vnl/algo/vnl_qr.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_matrix_fixed.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vexa
{

void
TumorMassEffectGenerator::ComputeElementStiffness(const float * shapeGradients,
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
  static const unsigned int gradientComponent[3][3] = { { 0, 1, 2 }, { 1, 0, 2 }, { 2, 0, 1 } };

  // DB[b][r][j] = (D B_b)(r, j)
  float DB[4][6][3];
  for (unsigned int b = 0; b < 4; ++b)
  {
    const float * g = shapeGradients + 3 * b;
    for (unsigned int r = 0; r < 6; ++r)
    {
      for (unsigned int j = 0; j < 3; ++j)
      {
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
      const unsigned int r0 = strainRow[i][0], r1 = strainRow[i][1], r2 = strainRow[i][2];
      const float g0 = g[gradientComponent[i][0]], g1 = g[gradientComponent[i][1]], g2 = g[gradientComponent[i][2]];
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
TumorMassEffectGenerator::UpdateElementStiffness()
{
  const unsigned int cells = this->GetNumberOfSimulationElements();
  if (m_StiffnessValid && m_ElementHasStiffness.size() == cells)
  {
    return;
  }
  if (m_ElementLabels.GetSize() != cells)
  {
    this->ComputeElementLabels();
  }
  // Cached because every product would otherwise rebuild the 16 blocks of
  // each element: the product from the cache reads 576 bytes per element and
  // is several times faster than recomputing them (see bench/MassEffectBench).
  m_ElementStiffness.assign(144 * std::size_t(cells), 0.0f);
  m_ElementHasStiffness.assign(cells, 0);
  const LinearTetrahedralMesh * mesh = m_SimulationMesh.get();
  ParallelFor(this->ResolveThreads(),
              0,
              cells,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t e = begin; e < end; ++e)
                {
                  const unsigned int element = static_cast<unsigned int>(e);
                  const MatrixType * D = this->GetElasticityForLabel(m_ElementLabels[element]);
                  if (D == nullptr || !mesh->IsTetrahedron(element))
                  {
                    continue;
                  }
                  const float * A = mesh->GetElementMatrixData(element);
                  float         gradients[12];
                  for (unsigned int a = 0; a < 4; ++a)
                  {
                    for (unsigned int k = 0; k < 3; ++k)
                    {
                      gradients[3 * a + k] = A[4 * a + k];
                    }
                  }
                  ComputeElementStiffness(gradients,
                                          mesh->GetElementVolumeData(element),
                                          D->data_block(),
                                          m_ElementStiffness.data() + 144 * e);
                  m_ElementHasStiffness[e] = 1;
                }
              });
  this->BuildNodeRowTable(
    m_StiffnessRows,
    36,
    [this](unsigned int e) { return this->HasStiffness(e); },
    [this](unsigned int e, unsigned int a) { return this->GetElementStiffness(e) + 36 * a; });
  m_StiffnessValid = true;
}

template<bool VWithDiagonal>
TumorMassEffectGenerator::VectorType
TumorMassEffectGenerator::MultiplyStiffness(const VectorType & x)
{
  const unsigned int n = this->GetNumberOfSimulationNodes();
  VectorType         y(3 * n, 0.0f);
  if (x.magnitude() < 1e-10f)
  {
    return y;
  }
  this->UpdateElementStiffness();
  const float * xd = x.data_block();
  float *       yd = y.data_block();
  // y_i = sum_{e ∋ i} sum_b K^e_ab x_{id_b}, with a the local position of i in e;
  // without the diagonal the couplings of a node with itself are left out.
  this->ForEachNodeRows(m_StiffnessRows,
                        [&](std::size_t i, std::size_t first, std::size_t last)
                        {
                          float * y_i = yd + 3 * i;
                          for (std::size_t entry = first; entry < last; ++entry)
                          {
                            const float *        K = m_StiffnessRows.rows.data() + 36 * entry;
                            const unsigned int * ids = m_StiffnessRows.columns.data() + 4 * entry;
                            for (unsigned int b = 0; b < 4; ++b)
                            {
                              if (!VWithDiagonal && ids[b] == i)
                              {
                                continue;
                              }
                              const float * x_b = xd + 3 * ids[b];
                              for (unsigned int r = 0; r < 3; ++r)
                              {
                                const float * k = K + 12 * r + 3 * b;
                                y_i[r] += k[0] * x_b[0] + k[1] * x_b[1] + k[2] * x_b[2];
                              }
                            }
                          }
                        });
  return y;
}

TumorMassEffectGenerator::VectorType
TumorMassEffectGenerator::ProductKu(const VectorType & x)
{
  if (x.size() != 3 * std::size_t(this->GetNumberOfSimulationNodes()))
  {
    throw std::runtime_error("[TumorMassEffectGenerator::ProductKu] Invalid vector input");
  }
  return this->MultiplyStiffness<true>(x);
}

TumorMassEffectGenerator::VectorType
TumorMassEffectGenerator::ProductKuNoDiagonal(const VectorType & x)
{
  if (x.size() != 3 * std::size_t(this->GetNumberOfSimulationNodes()))
  {
    throw std::runtime_error("[TumorMassEffectGenerator::ProductKuNoDiagonal] Invalid vector input");
  }
  return this->MultiplyStiffness<false>(x);
}

TumorMassEffectGenerator::VectorType
TumorMassEffectGenerator::GMRES(const VectorType &     x0,
                                const VectorType &     b,
                                unsigned int           m,
                                const LinearOperator & A,
                                bool                   compareSquaredResidual) const
{
  // Arnoldi with modified Gram-Schmidt: A V_k = V_{k+1} H_k, and the update
  // x = x0 + V_k y with y minimising |beta e_1 - H_k y|. Krylov vectors are
  // numbered from 1.
  VectorType r = b;
  if (x0.magnitude() >= 1e-10f)
  {
    r = b - A(x0);
  }
  const float beta = r.magnitude();
  const float tolerance = 1e-4f * b.magnitude();

  MatrixType              H(m + 2, m + 2, 0.0f);
  std::vector<VectorType> V(m + 2);
  V[1] = r / beta;

  unsigned int k = 0;
  VectorType   y;
  if (beta > tolerance)
  {
    while (k < m)
    {
      ++k;
      V[k + 1] = A(V[k]);
      for (unsigned int j = 1; j <= k; ++j)
      {
        H(j, k) = dot_product(V[k + 1], V[j]);
        V[k + 1] -= H(j, k) * V[j];
      }
      H(k + 1, k) = V[k + 1].magnitude();
      if (H(k + 1, k) != 0.0f)
      {
        V[k + 1] /= H(k + 1, k);
      }

      MatrixType block(k + 1, k);
      for (unsigned int i = 0; i <= k; ++i)
      {
        for (unsigned int j = 0; j < k; ++j)
        {
          block(i, j) = H(i + 1, j + 1);
        }
      }
      VectorType e(k + 1, 0.0f);
      e[0] = beta;
      y = vnl_qr<float>(block).solve(e);
      const float rho = (e - block * y).magnitude();
      if ((compareSquaredResidual ? rho * rho : rho) <= tolerance)
      {
        break;
      }
    }
  }

  VectorType x = x0;
  for (unsigned int j = 1; j <= k; ++j)
  {
    x += y[j - 1] * V[j];
  }
  return x;
}

void
TumorMassEffectGenerator::CleanDisplacement(MatrixType & displacement)
{
  for (unsigned int i = 0; i < displacement.rows(); ++i)
  {
    float * u = displacement[i];
    for (unsigned int k = 0; k < 3; ++k)
    {
      if (!std::isfinite(u[k]))
      {
        u[k] = 0.0f;
      }
    }
    const float length = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    if (length > masseffect::MaximumDisplacement)
    {
      for (unsigned int k = 0; k < 3; ++k)
      {
        u[k] *= masseffect::MaximumDisplacement / length;
      }
    }
  }
}

void
TumorMassEffectGenerator::SolveDisplacement()
{
  const unsigned int n = this->GetNumberOfSimulationNodes();
  if (m_Forces.rows() != n || m_Forces.cols() != 3)
  {
    throw std::runtime_error("[TumorMassEffectGenerator::SolveDisplacement] The forces do not match the mesh");
  }
  m_Displacement.set_size(n, 3);
  m_Displacement.fill(0.0f);
  this->ComputeElementLabels();
  this->UpdateElementStiffness();

  // P_i = K_ii^-1, the inverse of the node's diagonal block, or 1e-10 I when
  // the block is (nearly) singular.
  std::vector<vnl_matrix_fixed<float, 3, 3>> preconditioner(n);
  const LinearTetrahedralMesh *              mesh = m_SimulationMesh.get();
  ParallelFor(this->ResolveThreads(),
              0,
              n,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t node = begin; node < end; ++node)
                {
                  const unsigned int            i = static_cast<unsigned int>(node);
                  vnl_matrix_fixed<float, 3, 3> block(0.0f);
                  unsigned int                  previous = ~0u;
                  for (const unsigned int * it = mesh->GetNodeElementsBegin(i); it != mesh->GetNodeElementsEnd(i); ++it)
                  {
                    const unsigned int e = *it;
                    if (e == previous || !mesh->IsTetrahedron(e) || !this->HasStiffness(e))
                    {
                      previous = e;
                      continue;
                    }
                    previous = e;
                    const unsigned int * ids = mesh->GetElementNodeIds(e);
                    const float *        K = this->GetElementStiffness(e);
                    for (unsigned int a = 0; a < 4; ++a)
                    {
                      if (ids[a] != i)
                      {
                        continue;
                      }
                      for (unsigned int r = 0; r < 3; ++r)
                      {
                        for (unsigned int c = 0; c < 3; ++c)
                        {
                          block(r, c) += K[12 * (3 * a + r) + 3 * a + c];
                        }
                      }
                    }
                  }
                  if (vnl_determinant(block) < 1e-10f)
                  {
                    preconditioner[i].set_identity();
                    preconditioner[i] *= 1e-10f;
                  }
                  else
                  {
                    preconditioner[i] = vnl_svd<float>(block.as_ref(), 0.0f).inverse();
                  }
                }
              });

  for (unsigned int iteration = 1; iteration <= m_SolverIterations; ++iteration)
  {
    ShowProgressDetail("elastic solver iteration", iteration, m_SolverIterations);
    const VectorType u(m_Displacement.data_block(), 3 * n);
    const VectorType coupling = this->ProductKuNoDiagonal(u);
    float            largestChange = 0.0f;
    for (unsigned int i = 0; i < n; ++i)
    {
      // u_i <- P_i (f_i - sum_{j != i} K_ij u_j); fixed nodes stay at zero.
      vnl_vector_fixed<float, 3> w(0.0f);
      if (m_NodeTypes[i] != FixedNode)
      {
        for (unsigned int k = 0; k < 3; ++k)
        {
          w[k] = m_Forces(i, k) - coupling[3 * i + k];
        }
        w = preconditioner[i] * w;
      }
      float change = 0.0f;
      for (unsigned int k = 0; k < 3; ++k)
      {
        const float d = w[k] - m_Displacement(i, k);
        change += d * d;
        m_Displacement(i, k) = w[k];
      }
      largestChange = std::max(largestChange, std::sqrt(change));
    }
    if (largestChange < 1e-5f)
    {
      break;
    }
  }

  this->EnforceNodeTypes(m_Displacement);
  CleanDisplacement(m_Displacement);
  this->SmoothOverElements(m_Displacement.data_block(), 3);
}

void
TumorMassEffectGenerator::RefineDisplacement()
{
  const unsigned int n = this->GetNumberOfSimulationNodes();
  if (m_Forces.rows() != n || m_Forces.cols() != 3)
  {
    throw std::runtime_error("[TumorMassEffectGenerator::RefineDisplacement] The forces do not match the mesh");
  }
  if (m_Displacement.rows() != n || m_Displacement.cols() != 3)
  {
    m_Displacement.set_size(n, 3);
    m_Displacement.fill(0.0f);
  }
  this->ComputeElementLabels();
  VectorType           x(m_Displacement.data_block(), 3 * n);
  const VectorType     b(m_Forces.data_block(), m_Forces.size());
  const LinearOperator stiffness = [this](const VectorType & v) { return this->ProductKu(v); };
  for (unsigned int iteration = 0; iteration < m_SolverIterations; ++iteration)
  {
    ShowProgressDetail("elastic solver iteration", iteration + 1, m_SolverIterations);
    x = this->GMRES(x, b, 5, stiffness);
  }
  m_Displacement.copy_in(x.data_block());
  CleanDisplacement(m_Displacement);
  this->EnforceNodeTypes(m_Displacement);
}

} // namespace vexa
