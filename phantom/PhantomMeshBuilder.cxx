/*
 * Turns the anatomy's signed distance into a tetrahedral mesh and saves it. Build walks a jittered
 * lattice over the domain's box and sorts the points by the model's distance: deep ones become
 * interior nodes, those near the surface are pulled onto it, and the rest are dropped. The merged
 * points and the sampled domain then go to BuildTetrahedralMesh. That step draws from a
 * process-wide generator, so two Builds must not overlap if their meshes are to be repeatable.
 * Write is independent of Build and takes any grid.
 */
#include "phantom/PhantomMeshBuilder.h"

#include "common/RandomGenerator.h"
#include "fem/MeshGeneration.h"
#include "phantom/BrainAnatomyModel.h"
#include "phantom/PhantomIO.h"
#include "phantom/ProceduralNoise.h"

#include <vtkPoints.h>
#include <vtkUnstructuredGridWriter.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace vexa
{

// The model is held by reference and must outlive the builder. The spacing is a divisor in Build,
// so it must be positive.
PhantomMeshBuilder::PhantomMeshBuilder(const BrainAnatomyModel & model, double spacing)
  : m_Model(model)
  , m_Spacing(spacing)
{
}

vtkSmartPointer<vtkUnstructuredGrid>
PhantomMeshBuilder::Build(const FloatImageType * domain, unsigned int threads) const
{
  const auto &        region = domain->GetLargestPossibleRegion();
  // Distance between the first and last voxel centres: 46 voxels of 4 mm give 180 mm. The domain's
  // own origin is not read, so the box is taken to start at 0,0,0.
  const double        extent[3] = { static_cast<double>(region.GetSize()[0] - 1) * domain->GetSpacing()[0],
                                    static_cast<double>(region.GetSize()[1] - 1) * domain->GetSpacing()[1],
                                    static_cast<double>(region.GetSize()[2] - 1) * domain->GetSpacing()[2] };
  const double        s = m_Spacing;
  // For 180 mm at a spacing of 9 this gives 21 cells, the last centred at 184.5 mm, so the lattice
  // reaches past the far face.
  const int           count[3] = { static_cast<int>(extent[0] / s) + 1,
                                   static_cast<int>(extent[1] / s) + 1,
                                   static_cast<int>(extent[2] / s) + 1 };
  const std::uint32_t key = ProceduralNoise::Hash(m_Model.GetSeed(), 5, 0, 0x6d657368);

  auto interior = vtkSmartPointer<vtkPoints>::New();
  interior->SetDataTypeToDouble();
  auto surface = vtkSmartPointer<vtkPoints>::New();
  surface->SetDataTypeToDouble();
  for (int k = 0; k < count[2]; ++k)
  {
    for (int j = 0; j < count[1]; ++j)
    {
      for (int i = 0; i < count[0]; ++i)
      {
        // A jitter of a fifth of the spacing avoids the degenerate cubes of
        // a regular lattice without making elements much worse.
        const Vec3   jitter{ 0.2 * ProceduralNoise::Signed(ProceduralNoise::Hash(i, j, k, key)),
                           0.2 * ProceduralNoise::Signed(ProceduralNoise::Hash(i, j, k, key ^ 1u)),
                           0.2 * ProceduralNoise::Signed(ProceduralNoise::Hash(i, j, k, key ^ 2u)) };
        Vec3         p{ (i + 0.5 + jitter.x) * s, (j + 0.5 + jitter.y) * s, (k + 0.5 + jitter.z) * s };
        const double d = m_Model.IntracranialDistance(p);
        // Keeping interior nodes half a spacing away from the surface leaves room for the surface
        // nodes, so the two sets do not crowd into flat elements.
        if (d < -0.5 * s)
        {
          interior->InsertNextPoint(p.x, p.y, p.z);
        }
        else if (d < 0.5 * s)
        {
          // Lattice points within half a spacing of the surface, pulled onto
          // it, sample the surface at about the lattice spacing.
          for (int it = 0; it < 3; ++it)
          {
            // Newton step along the gradient. Dividing by its squared length corrects a distance
            // that is not in true millimetres: with a value of 1 and a slope of 0.5 the point
            // moves 2.
            const Vec3   g = m_Model.IntracranialGradient(p);
            const double g2 = Dot(g, g);
            if (g2 < 1e-8)
            {
              break;
            }
            p = p - (m_Model.IntracranialDistance(p) / g2) * g;
          }
          // The pull or the last lattice cells can put a point outside the box, where the domain
          // has no samples.
          if (p.x >= 0.0 && p.y >= 0.0 && p.z >= 0.0 && p.x <= extent[0] && p.y <= extent[1] && p.z <= extent[2])
          {
            surface->InsertNextPoint(p.x, p.y, p.z);
          }
        }
      }
    }
  }
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToDouble();
  points->DeepCopy(interior);
  for (vtkIdType n = 0; n < surface->GetNumberOfPoints(); ++n)
  {
    points->InsertNextPoint(surface->GetPoint(n));
  }

  // Seeded right before the call, so that earlier draws elsewhere in the process cannot change the
  // mesh.
  RandomGenerator::GetInstance()->Seed(m_Model.GetSeed());
  vtkSmartPointer<vtkUnstructuredGrid> mesh = BuildTetrahedralMesh(points, domain, true, threads);
  if (mesh == nullptr || mesh->GetNumberOfCells() == 0)
  {
    throw std::runtime_error("the mesh builder produced no tetrahedra");
  }
  return mesh;
}

void
PhantomMeshBuilder::Write(vtkUnstructuredGrid * mesh, const std::string & fileName)
{
  const std::string partial = PartialFileName(fileName);
  auto              writer = vtkSmartPointer<vtkUnstructuredGridWriter>::New();
  writer->SetInputData(mesh);
  writer->SetFileName(partial.c_str());
  writer->SetFileTypeToBinary();
  // Either sign of failure discards the partial file, and an older fileName stays as it was.
  if (writer->Write() != 1 || writer->GetErrorCode() != 0)
  {
    std::remove(partial.c_str());
    throw std::runtime_error("cannot write " + fileName);
  }
  CommitPartialFile(partial, fileName);
}

} // namespace vexa
