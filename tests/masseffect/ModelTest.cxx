/*
 * Checks the mass-effect model from its single steps up to whole runs. The first tests follow the
 * path to the load: node labels decide element labels, node classes yield the tumour faces, and
 * pressure on those faces becomes nodal forces that are smoothed over the elements. The later ones
 * call ComputeDeformation on a small block with a spherical tumour and look at its error messages,
 * its pressure schedule, the state it leaves behind and the displacement it gives. Each whole run
 * is set up by Configure, which seeds the shared random generator first so that the runs do not
 * depend on the order of the tests.
 */
#include "MassEffectFixtures.h"

#include "common/Exception.h"
#include "common/RandomGenerator.h"
#include "masseffect/MassEffectLoads.h"
#include "warp/DisplacementFields.h"

#include <gtest/gtest.h>

#include <itkImageRegionConstIterator.h>

#include <cmath>
#include <regex>

namespace
{

using namespace vexa_test;
using Generator = TestGenerator;

TEST(ElementLabels, MajorityWithLowerCodeWinningTies)
{
  const struct
  {
    // Two pairs tie in the first case and 1 wins over 2; in the last all four labels differ and 0
    // wins.
    std::array<unsigned char, 4> nodes;
    unsigned char                expected;
  } cases[] = { { { 1, 1, 2, 2 }, 1 }, { { 3, 3, 3, 4 }, 3 }, { { 9, 2, 9, 5 }, 9 }, { { 0, 5, 4, 3 }, 0 } };
  vexa::LinearTetrahedralMesh mesh;
  mesh.SetVTKMesh(MakeGrid({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }, { { 0, 1, 2, 3 } }));
  vexa::DynArray<unsigned char> nodeLabels;
  for (const auto & c : cases)
  {
    // The labels are placed through the stored node ids, because SetVTKMesh may have exchanged
    // nodes of this cell. For the result only the number of nodes per label matters.
    const unsigned int * ids = mesh.GetElementNodeIds(0);
    nodeLabels.Initialize(4, 0);
    for (unsigned int a = 0; a < 4; ++a)
    {
      nodeLabels[ids[a]] = c.nodes[a];
    }
    const vexa::DynArray<unsigned char> elementLabels = vexa::MassEffectMesh::ComputeElementLabels(mesh, nodeLabels);
    ASSERT_EQ(elementLabels.GetSize(), 1u);
    EXPECT_EQ(int(elementLabels[0]), int(c.expected));
  }
  // Node 0 belongs to the only element, so its label is certain to be looked at.
  nodeLabels[0] = 12; // codes above 9 do not fit the histogram
  EXPECT_THROW(vexa::MassEffectMesh::ComputeElementLabels(mesh, nodeLabels), vexa::Exception);
}

// A tumour slab z in [5, 9] (x, y in [5, 14]) in white matter; one
// tetrahedron with three nodes on the slab's top face z = 9.
class TumorFace : public testing::Test
{
protected:
  void
  SetUp() override
  {
    // Built anew for each test, so a test may change voxels without affecting the others.
    labels = MakeLabels(20,
                        20,
                        20,
                        [](int x, int y, int z) -> unsigned char
                        {
                          // Leaves a shell one voxel thick outside the brain, which therefore
                          // fills indices 1 to 18.
                          if (x < 1 || y < 1 || z < 1 || x > 18 || y > 18 || z > 18)
                          {
                            return 0;
                          }
                          return (x >= 5 && x <= 14 && y >= 5 && y <= 14 && z >= 5 && z <= 9) ? 5 : 1;
                        });
  }
  LabelImageType::Pointer labels;
};

TEST_F(TumorFace, OrientedAwayFromTheTumourAndLoadedByAreaTimesPressure)
{
  // Both node orders of the face: the face must come out oriented outwards.
  for (bool reversed : { false, true })
  {
    SCOPED_TRACE(reversed);
    // The first three nodes lie in the slab's top layer and form a right triangle with legs of 4,
    // hence area 8. The fourth is 3 mm above it in white matter.
    std::vector<std::array<double, 3>> nodes = { { 8, 8, 9 }, { 12, 8, 9 }, { 8, 12, 9 }, { 9, 9, 12 } };
    if (reversed)
    {
      // Seen from above, the three face nodes now run clockwise instead of anticlockwise.
      std::swap(nodes[1], nodes[2]);
    }
    vexa::LinearTetrahedralMesh mesh;
    mesh.SetVTKMesh(MakeGrid(nodes, { { 0, 1, 2, 3 } }));
    const auto centres = vexa::MassEffectMesh::ComputeTumorCenters(labels);
    ASSERT_EQ(centres.GetSize(), 1u);
    // The slab spans z = 5 to 9, so its centre is at 7, below the face. That is the side the
    // normal has to point away from.
    EXPECT_NEAR(centres[0][2], 7.0, 1e-5);
    const vexa::MassEffectMesh::NodeClasses classes = ClassifyNodesOf(mesh, labels, centres);

    ASSERT_EQ(classes.tumorFaces.GetSize(), 1u);
    const auto & face = classes.tumorFaces[0];
    for (unsigned int i = 0; i < 4; ++i)
    {
      const double z = mesh.GetNodeCoordinates(i)[2];
      // Type 3 marks a node on the tumour boundary and 0 a free one. A face counts as a tumour
      // face here with its three nodes of type 3.
      EXPECT_EQ(classes.types[i], z < 10 ? 3 : 0) << i;
      EXPECT_EQ(int(classes.labels[i]), z < 10 ? 5 : 1);
    }
    const double * a = mesh.GetNodeCoordinates(face.a);
    const double * b = mesh.GetNodeCoordinates(face.b);
    const double * c = mesh.GetNodeCoordinates(face.c);
    // Both edges lie in the plane z = 9, so this z component is the whole normal. Its size is 16,
    // twice the area, and its sign gives the orientation.
    const double   normalZ = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    EXPECT_GT(normalZ, 0.0); // out of the tumour, upwards

    // Load: area 8 times 0.002, a third per face node, along a unit direction
    // close to +z; the element smoothing then gives each of the four nodes 3/4
    // of it.
    vnl_matrix<float> forces(4, 3, 0.0f);
    vexa::MassEffectLoads::AddSurfacePressure(forces, mesh, classes.tumorFaces, 0.002f, 1000.0f);
    vexa::MassEffectLoads::SmoothOverElements(mesh, forces.data_block(), 3);
    // Each face node first gets 8 * 0.002 / 3 = 0.00533. The mean over the element is (3 * 0.00533
    // + 0) / 4 = 0.004, which also reaches the node off the face, although it had no load of its
    // own.
    const double perNode = 8 * 0.002 / 3 * 0.75;
    for (unsigned int i = 0; i < 4; ++i)
    {
      EXPECT_NEAR(forces.get_row(i).magnitude(), perNode, 1e-5 * perNode);
      // A z share above 0.99 keeps the force within about 8 degrees of the vertical.
      EXPECT_GT(forces(i, 2), 0.99 * perNode);
    }
  }
}

TEST_F(TumorFace, NodeTypesAtTheBrainSurfaceAndOutside)
{
  // Node positions: inside, on the brain surface (voxel 1 has distance 0),
  // outside the brain (distance 1), outside the image, and in fluid at the
  // brain surface.
  labels->SetPixel({ { 10, 1, 10 } }, 3);
  vexa::LinearTetrahedralMesh mesh;
  // No cells are needed, since these types follow from the node positions and the images.
  mesh.SetVTKMesh(MakeGrid({ { 10, 10, 14 }, { 10, 10, 1 }, { 10, 10, 0 }, { 10, 10, 25 }, { 10, 1, 10 } }, {}));
  const vexa::MassEffectMesh::NodeClasses classes =
    ClassifyNodesOf(mesh, labels, vexa::MassEffectMesh::ComputeTumorCenters(labels));
  // The last node lies on the brain surface like the second, but in fluid, and so stays free
  // instead of getting type 1.
  EXPECT_EQ(classes.types, (std::vector<int>{ 0, 1, 2, 2, 0 }));
  // Outside the image there is no voxel to read, and the label is 0.
  EXPECT_EQ(int(classes.labels[3]), 0);
  EXPECT_EQ(int(classes.labels[4]), 3);
}

TEST(ComputeDeformation, ReportsMissingInputsAtTheirFixedLocations)
{
  const struct
  {
    bool         labels;
    // The whole message is compared, including the location. The labels are checked before the
    // mesh, so without either the first message appears.
    const char * text;
  } cases[] = {
    { false, "vexa::Exception, in kelvane/TumorMassEffectGenerator line 2721\nNo label image specified" },
    { true, "vexa::Exception, in kelvane/TumorMassEffectGenerator line 2724\nInitial mesh not specified" },
  };
  for (const auto & c : cases)
  {
    vexa::TumorMassEffectGenerator generator;
    if (c.labels)
    {
      generator.SetLabelImage(MakeBlockWithTumor(8, 1, 1.0));
    }
    // Googletest allows one stderr capture at a time, so each must be ended before the next round.
    // The handler below swallows the expected exception, and control reaches the closing call.
    testing::internal::CaptureStderr();
    try
    {
      generator.ComputeDeformation();
      ADD_FAILURE() << "no exception";
    }
    catch (const vexa::Exception & e)
    {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    testing::internal::GetCapturedStderr();
  }
}

// Runs whole deformations on a small homogeneous block with a spherical
// tumour, with the run sequence's units (MPa, mm).
class TumorBlock : public testing::Test
{
protected:
  static constexpr int    kSize = 28;
  // For 28 voxels this is 13.5, halfway between voxels 13 and 14.
  static constexpr double kCentre = (kSize - 1) / 2.0;

  void
  Configure(Generator & generator, float pressure, unsigned int iterations, float damping = 0.95f)
  {
    // The generator is one shared instance, so numbers drawn by an earlier run would otherwise
    // change this one.
    vexa::RandomGenerator::GetInstance()->Seed(87584359);
    generator.SetBrainElasticity(694e-6f, 0.4f);
    generator.SetFalxElasticity(2000e-6f, 0.4f);
    generator.SetKappa(100.0f);
    generator.SetDamping(damping);
    generator.SetLabelImage(labels);
    generator.SetInitialMesh(initialMesh);
    generator.SetIterations(iterations);
    generator.SetInitialPressure(pressure);
    generator.SetSolverIterations(10);
    generator.SetNumberOfThreads(4);
  }
  void
  SetUp() override
  {
    labels = MakeBlockWithTumor(kSize, 2, 4.0);
    // The lattice is bounded by 2 and 25, the first and last brain voxel of the block.
    initialMesh = MakeLatticePoints(2, kSize - 3, 2);
  }
  // Forward tissue displacement at a voxel, radial component and length.
  static void
  Radial(const DisplacementFieldType * field, int x, int y, int z, double & radial, double & length)
  {
    const auto   v = field->GetPixel({ { x, y, z } });
    const double r[3] = { x - kCentre, y - kCentre, z - kCentre };
    // Never zero: the indices are whole numbers and the centre is at 13.5, so each component is at
    // least 0.5 in size.
    const double norm = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    radial = (v[0] * r[0] + v[1] * r[1] + v[2] * r[2]) / norm;
    length = v.GetNorm();
  }
  LabelImageType::Pointer              labels;
  vtkSmartPointer<vtkUnstructuredGrid> initialMesh;
};

class PressureRecorder : public Generator
{
public:
  std::vector<float> pressures;

protected:
  void
  ComputeForces(MatrixType & forces) override
  {
    // Recorded before the base class computes the forces, so this is the pressure they are
    // computed with.
    pressures.push_back(this->GetPressure());
    Generator::ComputeForces(forces);
  }
};

TEST_F(TumorBlock, PressureIsDampedWithAFloorAndRestored)
{
  PressureRecorder generator;
  Configure(generator, 0.002f, 4, 0.5f);
  testing::internal::CaptureStdout();
  generator.ComputeDeformation();
  const std::string        log = testing::internal::GetCapturedStdout();
  // Damping by 0.5 halves the pressure each step. The third halving would give 0.00025, but the
  // floor holds it at 0.0005.
  const std::vector<float> expected = { 0.002f, 0.001f, 0.0005f, 0.0005f };
  ASSERT_EQ(generator.pressures.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
  {
    EXPECT_FLOAT_EQ(generator.pressures[i], expected[i]);
  }
  // The starting value is back, so a second run would not begin with the damped pressure.
  EXPECT_FLOAT_EQ(generator.GetPressure(), 0.002f);
  for (int step = 1; step <= 4; ++step)
  {
    EXPECT_NE(log.find("  * Deformation iteration " + std::to_string(step) + "\n"), std::string::npos);
  }
  // The log uses kPa: 0.0005 MPa is 0.5 kPa.
  EXPECT_NE(log.find("    Computing surface forces with pressure = 0.5 kPa\n"), std::string::npos);
  // After the run only the mesh grid remains.
  ASSERT_NE(generator.GetMesh(), nullptr);
  // The element arrays are emptied while the grid keeps its cells, so after a run the cells have
  // to be read from the grid.
  EXPECT_EQ(generator.GetMesh()->GetNumberOfElements(), 0u);
  EXPECT_GT(generator.GetMesh()->GetVTKMesh()->GetNumberOfCells(), 100);
}

TEST_F(TumorBlock, ZeroIterationsGiveZeroFields)
{
  Generator generator;
  Configure(generator, 0.002f, 0);
  generator.ComputeDeformation();
  for (DisplacementFieldType * field : { generator.GetDeformation(), generator.GetInverseDeformation() })
  {
    ASSERT_NE(field, nullptr);
    // Even without a step both fields must exist and cover the label image, so callers can use
    // them unconditionally.
    EXPECT_TRUE(field->GetLargestPossibleRegion() == labels->GetLargestPossibleRegion());
    itk::ImageRegionConstIterator<DisplacementFieldType> it(field, field->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      ASSERT_EQ(it.Get().GetNorm(), 0.0f);
    }
  }
}

TEST_F(TumorBlock, TissueIsPushedAwayFromTheTumour)
{
  std::vector<double>                         near(2), far(2);
  std::vector<DisplacementFieldType::Pointer> deformations;
  const float                                 pressures[] = { 0.01f, 0.02f };
  for (int run = 0; run < 2; ++run)
  {
    // A fresh generator with the same seed makes pressure the only difference between the two
    // runs.
    Generator generator;
    Configure(generator, pressures[run], 1);
    testing::internal::CaptureStdout();
    generator.ComputeDeformation();
    testing::internal::GetCapturedStdout();
    // Valid only within this round, as the generator owning the field goes out of scope. The field
    // needed for the warp is kept by a smart pointer instead.
    const DisplacementFieldType * forward = generator.GetInverseDeformation();
    deformations.push_back(generator.GetDeformation());

    // Along the six axis directions: outward, and smaller further out.
    const int c = int(kCentre);
    const int offsets[][3] = { { 1, 0, 0 }, { -1, 0, 0 }, { 0, 1, 0 }, { 0, -1, 0 }, { 0, 0, 1 }, { 0, 0, -1 } };
    for (const auto & o : offsets)
    {
      SCOPED_TRACE(testing::Message() << o[0] << o[1] << o[2]);
      double radialNear, lengthNear, radialFar, lengthFar;
      Radial(forward, c + 6 * o[0], c + 6 * o[1], c + 6 * o[2], radialNear, lengthNear);
      Radial(forward, c + 10 * o[0], c + 10 * o[1], c + 10 * o[2], radialFar, lengthFar);
      // More than half the length along the radius means the displacement points within 60 degrees
      // of straight outwards.
      EXPECT_GT(radialNear, 0.5 * lengthNear);
      EXPECT_GT(radialNear, radialFar);
      // Adds up to the mean over the six directions.
      near[run] += radialNear / 6;
      far[run] += radialFar / 6;
    }
  }
  EXPECT_GT(near[0], 0.3);
  // Twice the pressure, clearly more displacement.
  EXPECT_GT(near[1], 1.5 * near[0]);

  // The warped labels: the tumour grows and the white matter it displaces shrinks.
  LabelImageType::Pointer warped = vexa::WarpLabels(labels, deformations[1]);
  auto                    count = [](const LabelImageType * image, unsigned char label)
  {
    std::size_t                                   n = 0;
    itk::ImageRegionConstIterator<LabelImageType> it(image, image->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      n += it.Get() == label;
    }
    return n;
  };
  // Requires growth of more than a quarter. Multiplying before dividing keeps the integer rounding
  // below one voxel.
  EXPECT_GT(count(warped, 5), count(labels, 5) * 5 / 4);
  EXPECT_LT(count(warped, 1), count(labels, 1));
}

} // namespace
