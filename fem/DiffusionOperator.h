#ifndef vexa_DiffusionOperator_h
#define vexa_DiffusionOperator_h

#include "fem/LinearTetrahedralMesh.h"
#include "fem/NodeRowOperator.h"

#include <vnl/vnl_matrix_fixed.h>
#include <vnl/vnl_vector.h>

#include <cstddef>
#include <vector>

namespace vexa
{

// The diffusion matrix K of linear tetrahedra with one tensor per element,
// applied without assembling it, and the lumped mass M. One entry per node;
// each node is summed by one thread in a fixed order, so products do not
// depend on the thread count. A row of its table is the 4 couplings of a
// local node of a tetrahedron.
class DiffusionOperator : public NodeRowOperator
{
public:
  using VectorType = vnl_vector<float>;
  using Matrix3 = vnl_matrix_fixed<float, 3, 3>;

  DiffusionOperator();

  // K_ab = (g_b . T g_a) V for the local nodes of one tetrahedron, row-major
  // 4 x 4; elementMatrix is the mesh's inverse coordinate matrix, whose row a
  // starts with the gradient of local node a.
  static void
  ComputeElementCouplings(const float * elementMatrix, float volume, const Matrix3 & T, float * couplings);

  // Couplings, rows, masses and diagonal of the mesh with tensors[e] for each
  // tetrahedron e (other cells couple nothing). The mesh must outlive the
  // operator or the next Build.
  void
  Build(const LinearTetrahedralMesh & mesh, const std::vector<Matrix3> & tensors, unsigned int threads);
  void
  Clear();
  // Built for a mesh of this size.
  bool
  IsBuiltFor(unsigned int nodes, unsigned int elements) const;

  // K x and (K - diag K) x.
  VectorType
  Apply(const VectorType & x) const;
  VectorType
  ApplyNoDiagonal(const VectorType & x) const;

  // m_i = 1e-10 + a quarter of the volume of every element of node i.
  const std::vector<float> &
  GetLumpedMass() const
  {
    return m_LumpedMass;
  }
  // K_ii + 1e-10.
  const std::vector<float> &
  GetDiagonal() const
  {
    return m_Diagonal;
  }
  unsigned int
  GetNumberOfNodes() const
  {
    return static_cast<unsigned int>(m_LumpedMass.size());
  }

  // Keeps masses and diagonals away from 0, so that nothing divides by zero.
  static constexpr float Floor = 1e-10f;

private:
  VectorType
  Multiply(const VectorType & x, bool withDiagonal) const;

  std::vector<float> m_ElementCouplings;
  std::vector<float> m_LumpedMass;
  std::vector<float> m_Diagonal;
};

} // namespace vexa

#endif
