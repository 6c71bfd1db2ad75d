#ifndef vexa_ElasticOperator_h
#define vexa_ElasticOperator_h

#include "fem/LinearTetrahedralMesh.h"
#include "fem/NodeRowOperator.h"

#include <vnl/vnl_vector.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace vexa
{

// The stiffness K of linear elasticity on linear tetrahedra, applied without
// assembling it: y_i = sum over the elements e of node i of K^e_ab x_(id_b),
// a the local position of i in e. Vectors hold x, y, z per node. Each node is
// summed by one thread in a fixed order, so products do not depend on the
// thread count. A row of its table is local rows 3a .. 3a + 2 of an element
// with stiffness, 36 floats.
class ElasticOperator : public NodeRowOperator
{
public:
  using VectorType = vnl_vector<float>;
  // The 6 x 6 elasticity matrix (row-major, Voigt order xx, yy, zz, xy, xz, yz
  // with engineering shear strains) of element e, or null for an element
  // that carries no stiffness.
  using ElasticityOfElement = std::function<const float *(unsigned int e)>;

  ElasticOperator();

  // K_ab = B_a^T D B_b V for all local pairs of one tetrahedron, written as a
  // row-major 12 x 12 matrix (row 3a + i, column 3b + j); shapeGradients
  // holds the gradient of local node a at 3a.
  static void
  ComputeElementStiffness(const float * shapeGradients, float volume, const float * elasticity, float * stiffness);

  // The element stiffness and node rows of the mesh, which must outlive the
  // operator or the next Build.
  void
  Build(const LinearTetrahedralMesh & mesh, const ElasticityOfElement & elasticity, unsigned int threads);
  void
  Clear();

  // y = K x, and y = (K - node-diagonal blocks) x; a vector shorter than
  // ZeroNorm gives zeros at once.
  VectorType
  Apply(const VectorType & x) const;
  VectorType
  ApplyNoDiagonal(const VectorType & x) const;

  // K_ii: the sum of the diagonal blocks of node i's positions in its
  // elements, in the rows' order; row-major 3 x 3.
  void
  GetNodeBlock(unsigned int i, float * block) const;

  unsigned int
  GetNumberOfNodes() const
  {
    return static_cast<unsigned int>(m_Rows.GetNumberOfNodes());
  }
  unsigned int
  GetNumberOfElements() const
  {
    return static_cast<unsigned int>(m_HasStiffness.size());
  }
  bool
  HasStiffness(unsigned int e) const
  {
    return m_HasStiffness[e] != 0;
  }
  const float *
  GetElementStiffness(unsigned int e) const
  {
    return m_ElementStiffness.data() + 144 * std::size_t(e);
  }

  // Shorter vectors count as zero: the first sweep of a solve from rest then
  // costs no product.
  static constexpr float ZeroNorm = 1e-10f;

private:
  // The product with or without the node-diagonal blocks (a template
  // argument, so that the innermost loop carries no test of it).
  template<bool VWithDiagonal>
  VectorType
  Multiply(const VectorType & x) const;

  const LinearTetrahedralMesh * m_Mesh = nullptr;
  std::vector<float>            m_ElementStiffness;
  std::vector<unsigned char>    m_HasStiffness;
};

} // namespace vexa

#endif
