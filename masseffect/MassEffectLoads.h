#ifndef vexa_MassEffectLoads_h
#define vexa_MassEffectLoads_h

#include "masseffect/TumorMassEffectGenerator.h"

namespace vexa
{

// The pressure of the tumour on the tissue around it, as nodal forces on the
// simulation mesh (one row of three per node, MPa times mm^2). The
// directions are von Mises-Fisher draws around the face normals, taken from
// the process-wide random generator on the calling thread in face order.
class MassEffectLoads
{
public:
  using MatrixType = TumorMassEffectGenerator::MatrixType;
  using TumorFace = TumorMassEffectGenerator::TumorFace;

  // Each tumour face carries its area times the pressure, split equally over
  // its three nodes, along a direction around its outer normal (kappa the
  // concentration of the draws); degenerate faces carry nothing.
  static void
  AddSurfacePressure(MatrixType &                  forces,
                     const LinearTetrahedralMesh & mesh,
                     const DynArray<TumorFace> &   faces,
                     float                         pressure,
                     float                         kappa);

  // The load the converged solver takes: on every face between an elastic
  // element (elastic(e)) and a tumour element (elementLabels[e] is the tumour
  // code), area times pressure split equally over its three nodes, along a
  // direction around the normal that points into the tissue. No face is
  // counted twice and no load is smoothed into the tumour.
  static void
  AddPressureOnElasticWall(MatrixType &                              forces,
                           const LinearTetrahedralMesh &             mesh,
                           const DynArray<unsigned char> &           elementLabels,
                           const std::function<bool(unsigned int)> & elastic,
                           float                                     pressure,
                           float                                     kappa);

  // Each node value becomes the volume-weighted mean of the element means
  // around it (valuesPerNode values per node, node-major).
  static void
  SmoothOverElements(const LinearTetrahedralMesh & mesh, float * values, unsigned int valuesPerNode);
};

} // namespace vexa

#endif
