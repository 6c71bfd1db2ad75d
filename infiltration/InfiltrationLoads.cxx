#include "infiltration/InfiltrationLoads.h"

#include "common/Exception.h"

namespace vexa
{

InfiltrationLoads::MatrixType
InfiltrationLoads::ComputeBodyForces(const LinearTetrahedralMesh & mesh, const VectorType & concentration, float lambda)
{
  const unsigned int n = mesh.GetNumberOfNodes();
  if (concentration.size() != n)
  {
    vexaExceptionMacro("Body forces: the concentration has " << concentration.size() << " entries for a mesh of " << n
                                                             << " nodes");
  }
  MatrixType forces(n, 3);
  forces.fill(0.0f);
  const unsigned int cells = mesh.GetNumberOfElements();
  // v = (sum_j u_j lambda g_j) / 4, lambda times the concentration gradient
  // over the element, shared by its four nodes as -v each. The load is not
  // weighted by the element volume, so it grows with the number of elements
  // where the concentration varies; the body-force coefficient is calibrated
  // for this rule.
  for (unsigned int e = 0; e < cells; ++e)
  {
    if (!mesh.IsTetrahedron(e))
    {
      continue;
    }
    const unsigned int * ids = mesh.GetElementNodeIds(e);
    const float *        A = mesh.GetElementMatrixData(e);
    float                v[3];
    for (unsigned int k = 0; k < 3; ++k)
    {
      float sum = 0.0f;
      for (unsigned int j = 0; j < 4; ++j)
      {
        sum += concentration[ids[j]] * lambda * A[4 * j + k];
      }
      v[k] = sum / 4.0f;
    }
    for (unsigned int a = 0; a < 4; ++a)
    {
      for (unsigned int k = 0; k < 3; ++k)
      {
        forces(ids[a], k) -= v[k];
      }
    }
  }
  return forces;
}

} // namespace vexa
