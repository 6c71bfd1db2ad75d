/*
 * Turns a tumour pressure into nodal forces and smooths nodal values over the mesh. Both load
 * methods follow the same path for a face: its cross product gives the normal and the area, a
 * direction is drawn around the normal, and a third of the force goes to each corner. They differ
 * in where the faces come from and in who decides which way the normal points. Forces are added to
 * the matrix (one row per node, one column per axis), so the caller must clear it when a new load
 * is to start from zero.
 */
#include "masseffect/MassEffectLoads.h"

#include "common/VonMisesFisherDistribution.h"
#include "masseffect/MassEffectConstants.h"
#include "masseffect/MassEffectMesh.h"

#include <vector>

namespace vexa
{

namespace
{

using Point3 = TumorMassEffectGenerator::Point3;

} // namespace

// The normal follows the order a, b, c by the right-hand rule, so the order of the nodes in each
// TumorFace decides the side the load pushes to.
void
MassEffectLoads::AddSurfacePressure(MatrixType &                  forces,
                                    const LinearTetrahedralMesh & mesh,
                                    const DynArray<TumorFace> &   faces,
                                    float                         pressure,
                                    float                         kappa)
{
  for (unsigned int f = 0; f < faces.GetSize(); ++f)
  {
    const TumorFace & face = faces[f];
    const double *    pa = mesh.GetNodeCoordinates(face.a);
    const double *    pb = mesh.GetNodeCoordinates(face.b);
    const double *    pc = mesh.GetNodeCoordinates(face.c);
    Point3            e1, e2;
    for (unsigned int k = 0; k < 3; ++k)
    {
      e1[k] = static_cast<float>(pb[k] - pa[k]);
      e2[k] = static_cast<float>(pc[k] - pa[k]);
    }
    const Point3 normal = vnl_cross_3d(e1, e2);
    const float  length = normal.magnitude();
    // Leaves before the division by length below, which would turn the forces of all three nodes
    // into NaN or infinity.
    if (length < masseffect::SmallestFaceNormalLength)
    {
      continue;
    }
    // The cross product is twice the triangle's area. A right-angled face with legs of 2 and 3 mm
    // has length 6 and area 3 mm²; at 0.001 MPa it carries 0.003 N, which is 0.001 N for each
    // node.
    const float       area = length / 2.0f;
    vnl_vector<float> unitNormal(3);
    for (unsigned int k = 0; k < 3; ++k)
    {
      unitNormal[k] = normal[k] / length;
    }
    // kappa sets the spread of the draw around the normal: the larger it is, the closer the
    // direction stays to the normal. The size of the load does not depend on it.
    const VonMisesFisherDistribution directions(unitNormal, kappa);
    const vnl_vector<float>          q = directions.Sample();
    for (unsigned int k = 0; k < 3; ++k)
    {
      const float load = q[k] * (area * pressure) / 3.0f;
      forces(face.a, k) += load;
      forces(face.b, k) += load;
      forces(face.c, k) += load;
    }
  }
}

// Finds the faces shared by the tissue's surface and the tumour's surface and loads them towards
// the tissue. Unlike AddSurfacePressure it needs no oriented face list, because the tissue element
// behind each face settles the direction.
void
MassEffectLoads::AddPressureOnElasticWall(MatrixType &                              forces,
                                          const LinearTetrahedralMesh &             mesh,
                                          const DynArray<unsigned char> &           elementLabels,
                                          const std::function<bool(unsigned int)> & elastic,
                                          float                                     pressure,
                                          float                                     kappa)
{
  using BoundaryFace = MassEffectMesh::BoundaryFace;
  // The wall is where the surfaces of the tissue and of the tumour elements
  // meet; both lists are sorted by their node ids.
  const std::vector<BoundaryFace> tumor = MassEffectMesh::FindBoundaryFaces(
    mesh, [&](unsigned int e) { return elementLabels[e] == TumorMassEffectGenerator::TumorLabel; });
  // Kept across the tissue faces, so that the two sorted lists are walked once, side by side. With
  // tumour faces (1,2,5) and (3,4,7), the tissue face (2,3,4) moves t past the first and finds no
  // match, and a later (3,4,7) then matches the second. Unsorted lists would make it miss faces.
  std::size_t t = 0;
  for (const BoundaryFace & face : MassEffectMesh::FindBoundaryFaces(mesh, elastic))
  {
    while (t < tumor.size() && tumor[t].nodes < face.nodes)
    {
      ++t;
    }
    // The end test must stand first, as tumor[t] doesn't exist once t has reached the size.
    if (t == tumor.size() || tumor[t].nodes != face.nodes)
    {
      continue;
    }
    const double * pa = mesh.GetNodeCoordinates(face.nodes[0]);
    const double * pb = mesh.GetNodeCoordinates(face.nodes[1]);
    const double * pc = mesh.GetNodeCoordinates(face.nodes[2]);
    // The tissue element's fourth node, the one not on the face, marks the side the tissue is on.
    const double * inside = mesh.GetNodeCoordinates(mesh.GetElementNodeIds(face.element)[face.opposite]);
    Point3         e1, e2, toInside;
    for (unsigned int k = 0; k < 3; ++k)
    {
      e1[k] = static_cast<float>(pb[k] - pa[k]);
      e2[k] = static_cast<float>(pc[k] - pa[k]);
      toInside[k] = static_cast<float>(inside[k] - pa[k]);
    }
    Point3      normal = vnl_cross_3d(e1, e2);
    const float length = normal.magnitude();
    if (length < masseffect::SmallestFaceNormalLength)
    {
      continue;
    }
    // The sign of the cross product depends on the node order. With a normal along +z and the
    // fourth node 2 mm below the face, the dot product is negative and the normal is turned to -z,
    // into the tissue.
    if (dot_product(normal, toInside) < 0.0f)
    {
      normal = -normal;
    }
    vnl_vector<float> unitNormal(3);
    for (unsigned int k = 0; k < 3; ++k)
    {
      unitNormal[k] = normal[k] / length;
    }
    const VonMisesFisherDistribution directions(unitNormal, kappa);
    const vnl_vector<float>          q = directions.Sample();
    // Half the cross product's length is the area, and each of the three nodes takes a third of
    // the force.
    const float                      share = (length / 2.0f) * pressure / 3.0f;
    for (unsigned int node : face.nodes)
    {
      for (unsigned int k = 0; k < 3; ++k)
      {
        forces(node, k) += q[k] * share;
      }
    }
  }
}

// Replaces the values in place by a volume-weighted mean over the tetrahedra around each node. The
// array holds valuesPerNode consecutive numbers per node. The sums go to a separate accumulator,
// because each element must still read the old values of its nodes; values is written only after
// the last element.
void
MassEffectLoads::SmoothOverElements(const LinearTetrahedralMesh & mesh, float * values, unsigned int valuesPerNode)
{
  // value_i = sum_{e ∋ i} V_e mean_e / (floor + sum_{e ∋ i} V_e), with mean_e
  // the mean of the element's four node values.
  const unsigned int n = mesh.GetNumberOfNodes();
  const unsigned int cells = mesh.GetNumberOfElements();
  std::vector<float> accumulator(std::size_t(n) * valuesPerNode, 0.0f);
  std::vector<float> weights(n, masseffect::SmoothingWeightFloor);
  std::vector<float> mean(valuesPerNode);
  for (unsigned int e = 0; e < cells; ++e)
  {
    if (!mesh.IsTetrahedron(e))
    {
      continue;
    }
    const unsigned int * ids = mesh.GetElementNodeIds(e);
    const float          volume = mesh.GetElementVolumeData(e);
    for (unsigned int k = 0; k < valuesPerNode; ++k)
    {
      const float sum = values[valuesPerNode * ids[0] + k] + values[valuesPerNode * ids[1] + k] +
                        values[valuesPerNode * ids[2] + k] + values[valuesPerNode * ids[3] + k];
      // For a node in two elements with volumes 1 and 3 and means 2 and 6, the sums come to 20 and
      // 4, and the node gets 5.
      mean[k] = volume * (sum / 4.0f);
    }
    for (unsigned int a = 0; a < 4; ++a)
    {
      for (unsigned int k = 0; k < valuesPerNode; ++k)
      {
        accumulator[std::size_t(valuesPerNode) * ids[a] + k] += mean[k];
      }
      // Added once per node and not once per component, since all components of a node are divided
      // by the same weight.
      weights[ids[a]] += volume;
    }
  }
  for (unsigned int i = 0; i < n; ++i)
  {
    for (unsigned int k = 0; k < valuesPerNode; ++k)
    {
      // A node that is in no tetrahedron does not keep its earlier value: its accumulator is 0, so
      // it becomes 0.
      values[std::size_t(valuesPerNode) * i + k] = accumulator[std::size_t(valuesPerNode) * i + k] / weights[i];
    }
  }
}

} // namespace vexa
