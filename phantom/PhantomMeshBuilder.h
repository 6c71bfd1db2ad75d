#ifndef vexa_PhantomMeshBuilder_h
#define vexa_PhantomMeshBuilder_h

#include "common/ImageTypes.h"

#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

#include <string>

namespace vexa
{

class BrainAnatomyModel;

// The finite-element mesh of the phantom's brain: nodes on a slightly
// jittered lattice inside the brain, plus nodes on its surface at about the
// same spacing, tetrahedralised by BuildTetrahedralMesh on the brain's signed
// distance. The builder's perturbation draws from the process-wide random
// generator, which Build seeds with the model's seed first.
class PhantomMeshBuilder
{
public:
  PhantomMeshBuilder(const BrainAnatomyModel & model, double spacing);

  // domain: the brain's signed distance on the dataset grid (negative inside).
  vtkSmartPointer<vtkUnstructuredGrid>
  Build(const FloatImageType * domain, unsigned int threads) const;

  // Writes a legacy VTK unstructured grid (binary), under a temporary name
  // first; raises std::runtime_error naming the file.
  static void
  Write(vtkUnstructuredGrid * mesh, const std::string & fileName);

private:
  const BrainAnatomyModel & m_Model;
  double                    m_Spacing;
};

} // namespace vexa

#endif
