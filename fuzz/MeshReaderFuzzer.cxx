// Feeds arbitrary bytes to the dataset's mesh reader. What it accepts must be
// a grid the mesh code can walk: finite points, cell ids among them.

#include "FuzzInputFile.h"

#include "common/Exception.h"
#include "fem/MeshFileReader.h"

#include <vtkCellArray.h>
#include <vtkObject.h>

#include <cmath>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  vtkObject::GlobalWarningDisplayOff();
  const std::string file = vexa_fuzz::WriteInput(data, size, "mesh.vtk");
  try
  {
    vtkSmartPointer<vtkUnstructuredGrid> mesh = vexa::ReadMeshFile(file);
    // The accepted grid must survive what the mass-effect code does first.
    mesh->BuildLinks();
    for (vtkIdType c = 0; c < mesh->GetNumberOfCells(); ++c)
    {
      vtkIdType         n = 0;
      const vtkIdType * ids = nullptr;
      mesh->GetCells()->GetCellAtId(c, n, ids);
      for (vtkIdType k = 0; k < n; ++k)
      {
        double p[3];
        mesh->GetPoint(ids[k], p);
        if (!std::isfinite(p[0] + p[1] + p[2]))
        {
          std::abort();
        }
      }
    }
  }
  catch (const vexa::Exception &)
  {
  }
  return 0;
}
