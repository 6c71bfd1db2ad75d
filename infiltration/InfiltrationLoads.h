#ifndef vexa_InfiltrationLoads_h
#define vexa_InfiltrationLoads_h

#include "masseffect/TumorMassEffectGenerator.h"

namespace vexa
{

// The body forces with which infiltrated tissue pushes its surroundings.
class InfiltrationLoads
{
public:
  using MatrixType = TumorMassEffectGenerator::MatrixType;
  using VectorType = TumorMassEffectGenerator::VectorType;

  // f_i = -sum_{e ∋ i} (lambda / 4) sum_j u_j g_j over the tetrahedra e of
  // the mesh (not weighted by their volume), one row per node; raises when
  // the concentration u has another length than the mesh has nodes.
  static MatrixType
  ComputeBodyForces(const LinearTetrahedralMesh & mesh, const VectorType & concentration, float lambda);
};

} // namespace vexa

#endif
