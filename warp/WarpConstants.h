#ifndef vexa_WarpConstants_h
#define vexa_WarpConstants_h

// The fixed numbers of the field operations, with their units: those of the
// rasterisation of a mesh's nodal values.

namespace vexa
{
namespace rasterization
{

// A voxel counts as inside a tetrahedron while none of its barycentric
// coordinates is below minus this: voxel centres on a face, or a rounding
// error away from it, are then taken by both elements (and averaged) rather
// than by neither.
constexpr double ElementTolerance = 0.01;
constexpr float  ElementToleranceFloat = 0.01f;
static_assert(static_cast<float>(ElementTolerance) == ElementToleranceFloat, "one tolerance in both precisions");

// Voxels added on every side of the box of a tetrahedron's nearest node
// voxels: the tolerance above reaches a little outside the nodes' box.
constexpr long ElementBoxMargin = 5;

// Accumulated barycentric weights below these leave the voxel undivided (a
// voxel no element reached, or one only grazed by the tolerance): for
// displacements, and for the scalar values of the concentration.
constexpr float DisplacementWeightFloor = 1e-20f;
constexpr float ConcentrationWeightFloor = 1e-10f;

} // namespace rasterization
} // namespace vexa

#endif
