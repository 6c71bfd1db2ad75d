/*
 * Runs the infiltration generator on a synthetic block of tissue with a spherical tumour and
 * checks whole-run behaviour. Most tests call MakeBlock for their geometry, Configure to hand the
 * inputs to a generator, and Run, which executes ComputeInfiltration and returns its log. Others
 * stop after PrepareRun and drive InfiltrationUpdate or ApplyBodyForces by hand to look at the
 * state in between. Covered are input errors, tumour nodes, bounds, anisotropic spread, the
 * schedule of loads and of the early snapshot, the deformation, and equal results for different
 * thread counts.
 */
#include "InfiltrationFixtures.h"

#include "common/Exception.h"
#include "infiltration/InfiltrationMesh.h"
#include "masseffect/MassEffectMesh.h"
#include "warp/DisplacementFields.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionConstIteratorWithIndex.h>

#include <cmath>
#include <regex>
#include <sstream>

namespace
{

using namespace vexa_test;
using Generator = InfiltrationGenerator;

// A block of white matter with a spherical tumour at its centre, a 2 mm
// lattice of initial mesh points and a uniform tensor field.
class InfiltrationBlock : public testing::Test
{
protected:
  void
  SetUp() override
  {
    this->MakeBlock(18, 3.0, { 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f });
  }
  // Replaces the fixture's inputs. It has to run before Configure, which passes the current images
  // and mesh to the generator; a generator configured earlier would keep the old ones.
  void
  MakeBlock(int n, double radius, const std::array<float, 6> & tensor)
  {
    size = n;
    // For an even n the centre falls between voxels, at 8.5 for n = 18.
    centre = (n - 1) / 2.0;
    labels = MakeBlockWithTumor(n, 2, radius);
    // The first position is odd and the step is 2, so the undisturbed lattice points lie at 3, 5,
    // ..., 15 for n = 18.
    initialMesh = MakeJitteredLattice(3, n - 3, 2);
    tensors = MakeUniformTensors(labels, tensor);
  }
  // Sets the full list of parameters, so a test calls this first and then overrides single values.
  // With dt 0.5 the early time of 0.5 is the start of the second step.
  void
  Configure(Generator & generator, unsigned int steps, unsigned int loads, unsigned int threads = 3)
  {
    // The random generator is shared by the whole process. Reseeding it here lets each run draw
    // the same numbers, which the tests that compare two runs voxel by voxel depend on.
    vexa::RandomGenerator::GetInstance()->Seed(87584359);
    generator.SetLabelImage(labels);
    generator.SetInitialMesh(initialMesh);
    generator.SetDTImage(tensors);
    generator.SetReactionCoefficient(0.1f);
    generator.SetWhiteMatterTensorMultiplier(1.0f);
    generator.SetGrayMatterTensorMultiplier(1.0f);
    generator.SetTimeStep(0.5f);
    generator.SetNumberOfTimeSteps(steps);
    generator.SetEarlyTime(0.5f);
    generator.SetBodyForceCoefficient(0.05f);
    generator.SetBodyForceDamping(0.95f);
    generator.SetIterations(loads);
    generator.SetSolverIterations(10);
    generator.SetInfiltrationSolverIterations(5);
    generator.SetNumberOfThreads(threads);
    generator.SetBrainElasticity(694e-6f, 0.4f);
    generator.SetFalxElasticity(2000e-6f, 0.4f);
  }
  // Runs ComputeInfiltration; returns what it logged.
  std::string
  Run(Generator & generator, FloatImageType::Pointer & infiltration)
  {
    // Google Test allows one capture of standard output at a time, so a caller must not have one
    // open.
    testing::internal::CaptureStdout();
    generator.ComputeInfiltration(infiltration);
    return testing::internal::GetCapturedStdout();
  }

  int                                  size = 0;
  double                               centre = 0;
  LabelImageType::Pointer              labels;
  vtkSmartPointer<vtkUnstructuredGrid> initialMesh;
  TensorImageType::Pointer             tensors;
};

// Each case starts from a complete configuration and takes away one input, so the error can only
// come from that input.
TEST_F(InfiltrationBlock, MissingInputsAndAbsentTumourAreReportedAtTheirFixedLocations)
{
  const std::string where = "vexa::Exception, in kelvane/TumorEdemaInfiltrationGenerator line ";
  const struct
  {
    const char * name;
    std::string  text;
  } cases[] = {
    { "labels", where + "1260\nNo label image specified" },
    { "tensors", where + "1263\nNo DT image specified" },
    { "mesh", where + "1266\nInitial mesh not specified" },
    { "tumour", where + "1463\nInitial infiltration values all zero" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    Generator generator;
    Configure(generator, 2, 1);
    const std::string name = c.name;
    if (name == "labels")
    {
      generator.SetLabelImage(nullptr);
    }
    else if (name == "tensors")
    {
      generator.SetDTImage(nullptr);
    }
    else if (name == "mesh")
    {
      generator.SetInitialMesh(nullptr);
    }
    else
    {
      // Radius 0 gives a block of the same size without tumour voxels. The grid still matches the
      // tensors, so the run gets as far as the initial concentration, which is then zero
      // everywhere.
      generator.SetLabelImage(MakeBlockWithTumor(size, 2, 0.0));
    }
    FloatImageType::Pointer infiltration;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ErrorText([&] { generator.ComputeInfiltration(infiltration); }), c.text);
    testing::internal::GetCapturedStdout();
  }
  // Tensors on another grid would be warped with fields they do not match.
  Generator generator;
  Configure(generator, 2, 1);
  // One slice fewer along z is enough to make the grids differ: 18x18x17 against 18x18x18.
  generator.SetDTImage(MakeUniformTensors(
    MakeLabels(size, size, size - 1, [](int, int, int) -> unsigned char { return 1; }), { 1, 0, 0, 1, 0, 1 }));
  FloatImageType::Pointer infiltration;
  const std::string       text = ErrorText([&] { generator.ComputeInfiltration(infiltration); });
  EXPECT_TRUE(Contains(text, "Infiltration: the tensor image (18x18x17 voxels")) << text;
  EXPECT_TRUE(Contains(text, "does not lie on the grid of the labels (18x18x18 voxels")) << text;
}

// Builds the domain grid directly, with only three initial points, so that the number and the ids
// of the nodes can be predicted.
TEST_F(InfiltrationBlock, TumourVoxelsOfTheEvenLatticeAndTheCentreBecomeTumourNodes)
{
  // One initial point 0.3 mm from the tumour voxel (8, 8, 8), within the merge
  // tolerance: the existing node becomes the tumour node.
  vtkNew<vtkPoints> points;
  points->InsertNextPoint(0.5, 0.5, 0.5);
  points->InsertNextPoint(8.3, 8.0, 8.0);
  points->InsertNextPoint(14.5, 14.5, 14.5);
  initialMesh = vtkSmartPointer<vtkUnstructuredGrid>::New();
  initialMesh->SetPoints(points);
  Generator generator;
  // This generator only supplies the brain distance map from the labels; it runs no simulation.
  generator.SetLabelImage(labels);
  vexa::DomainMeshInputs inputs;
  inputs.labels = labels;
  inputs.initialMesh = initialMesh;
  inputs.brainDistance = generator.GetBrainDistanceMap();
  vexa::DynArray<unsigned int> nodes;
  vexa::LinearTetrahedralMesh  mesh;
  mesh.SetVTKMesh(
    vexa::InfiltrationMesh::BuildDomainGrid(inputs, vexa::MassEffectMesh::ComputeTumorCenters(labels), nodes));

  // Collected with x running fastest. The list is compared with the returned nodes position by
  // position, so the mesh builder has to append its tumour nodes in this same order.
  std::vector<std::array<long, 3>>                       even;
  itk::ImageRegionConstIteratorWithIndex<LabelImageType> it(labels, labels->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const auto & i = it.GetIndex();
    if (it.Get() == 5 && i[0] % 2 == 0 && i[1] % 2 == 0 && i[2] % 2 == 0)
    {
      even.push_back({ i[0], i[1], i[2] });
    }
  }
  // The centre at (8.5, 8.5, 8.5) is not on the even lattice and so adds a node of its own.
  ASSERT_EQ(nodes.GetSize(), even.size() + 1); // one centre
  // Three initial points, one new node per even tumour voxel except (8, 8, 8), which reuses an
  // initial point, and the centre.
  ASSERT_EQ(mesh.GetNumberOfNodes(), 3 + (even.size() - 1) + 1);
  // The initial points keep their ids; the voxel (8, 8, 8) maps to node 1.
  for (unsigned int k = 0; k < even.size(); ++k)
  {
    const double * x = mesh.GetNodeCoordinates(nodes[k]);
    const auto &   v = even[k];
    if (v[0] == 8 && v[1] == 8 && v[2] == 8)
    {
      EXPECT_EQ(nodes[k], 1u);
      continue;
    }
    for (unsigned int a = 0; a < 3; ++a)
    {
      EXPECT_NEAR(x[a], double(v[a]), 0.05) << k; // the mesh builder's jitter
    }
  }
  // The centre follows the lattice nodes, so it is the last entry of the list.
  const double * c = mesh.GetNodeCoordinates(nodes[static_cast<unsigned int>(even.size())]);
  for (unsigned int a = 0; a < 3; ++a)
  {
    EXPECT_NEAR(c[a], centre, 0.05);
  }
  // Normalised by the largest nodal value.
  const auto u =
    vexa::InfiltrationMesh::SampleConcentration(vexa::InfiltrationMesh::MakeInitialInfiltration(labels), mesh);
  ASSERT_EQ(u.size(), mesh.GetNumberOfNodes());
  // Exact equality is justified: the largest value is divided by itself.
  EXPECT_EQ(u.max_value(), 1.0f);
  EXPECT_GE(u.min_value(), 0.0f);
}

// No loads are configured, so neither mesh nor labels move and the node ids in the tumour list
// stay valid through the four updates.
TEST_F(InfiltrationBlock, ConcentrationStaysInRangeWithTheTumourHeldAtOne)
{
  Generator generator;
  Configure(generator, 4, 0);
  generator.SetReactionCoefficient(5.0f); // strong growth pushes against the upper bound
  generator.PrepareRun();
  const auto & tumour = generator.TumorNodes();
  // Guards against an empty or tiny list, for which the loops over tumour nodes would prove
  // little.
  ASSERT_GT(tumour.GetSize(), 10u);
  // Start the tumour nodes elsewhere, so that holding them is observable.
  for (unsigned int k = 0; k < tumour.GetSize(); ++k)
  {
    generator.Concentration()[tumour[k]] = 0.25f;
  }
  const unsigned int n = static_cast<unsigned int>(generator.Concentration().size());
  for (int step = 0; step < 4; ++step)
  {
    SCOPED_TRACE(step);
    generator.InfiltrationUpdate();
    const auto & u = generator.Concentration();
    for (unsigned int i = 0; i < n; ++i)
    {
      ASSERT_GE(u[i], 0.0f) << i;
      ASSERT_LE(u[i], 1.0f) << i;
    }
    for (unsigned int k = 0; k < tumour.GetSize(); ++k)
    {
      // The value must be exactly 1 from the first update on, although the nodes started at 0.25.
      ASSERT_EQ(u[tumour[k]], 1.0f) << tumour[k];
    }
  }
}

// Running the same check with x and y exchanged rules out that the longer reach comes from the
// mesh or from the order of the axes.
TEST_F(InfiltrationBlock, InfiltrationTravelsFartherAlongThePrincipalDirection)
{
  // Every tensor has its principal direction along x (then along y), ten
  // times the other two.
  const std::array<float, 6> alongX = { 2.0f, 0.0f, 0.0f, 0.2f, 0.0f, 0.2f };
  const std::array<float, 6> alongY = { 0.2f, 0.0f, 0.0f, 2.0f, 0.0f, 0.2f };
  for (const auto & tensor : { alongX, alongY })
  {
    // Entry 0 is the xx component and entry 3 is yy.
    const unsigned int principal = tensor[0] > tensor[3] ? 0 : 1;
    SCOPED_TRACE(principal);
    MakeBlock(26, 2.5, tensor);
    Generator generator;
    // Without loads no deformation mixes with the spread, so the reach reflects diffusion and
    // growth alone.
    Configure(generator, 6, 0);
    generator.SetTimeStep(1.0f);
    generator.SetEarlyTime(0.0f);
    FloatImageType::Pointer infiltration;
    Run(generator, infiltration);
    // How far beyond the tumour the voxels above 0.1 reach along each axis.
    double                                                 reach[3] = { 0, 0, 0 };
    itk::ImageRegionConstIteratorWithIndex<FloatImageType> it(infiltration, infiltration->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      if (it.Get() <= 0.1f)
      {
        continue;
      }
      const auto & i = it.GetIndex();
      for (unsigned int a = 0; a < 3; ++a)
      {
        // Distance along one axis minus the tumour radius: a voxel at x = 20 with the centre at
        // 12.5 reaches 7.5 - 2.5 = 5. Voxels within the tumour's extent give zero or less and
        // leave the maximum alone.
        reach[a] = std::max(reach[a], std::fabs(static_cast<double>(i[a]) - centre) - 2.5);
      }
    }
    for (unsigned int a = 0; a < 3; ++a)
    {
      if (a != principal)
      {
        // Diffusion length grows with the square root of the diffusivity, so a tenfold tensor
        // would give a ratio of about 3.2 in free space. The factor 1.5 leaves room for
        // whole-voxel distances and for the part that growth adds equally in all directions.
        EXPECT_GT(reach[principal], 1.5 * reach[a]) << reach[0] << " " << reach[1] << " " << reach[2];
      }
    }
  }
}

// Which steps the loads follow: "U<k>" for the update of step k, "F" for a load.
std::string
Events(const std::string & log)
{
  std::istringstream lines(log);
  std::string        line, events;
  int                step = 0;
  while (std::getline(lines, line))
  {
    // rfind with position 0 only tests whether the line starts with this text.
    if (line.rfind("  * Infiltration update at t = ", 0) == 0)
    {
      // Steps are numbered by counting update lines and not by reading t, so the result does not
      // depend on the time step.
      events += (events.empty() ? "U" : " U") + std::to_string(step++);
    }
    else if (line.rfind("    Computing body forces with lambda = ", 0) == 0)
    {
      events += " F";
    }
  }
  return events;
}

// The interval is 3 for 10 steps and 3 loads, which puts the loads after steps 0, 3 and 6. With 2
// steps and 5 loads it is 1: two loads fall inside the loop and the remaining three follow after
// the last update, so the requested number is still reached.
TEST_F(InfiltrationBlock, BodyForceLoadsFollowTheirSchedule)
{
  MakeBlock(14, 2.0, { 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f });
  const struct
  {
    unsigned int steps, loads;
    const char * events;
  } cases[] = {
    { 10, 3, "U0 F U1 U2 U3 F U4 U5 U6 F U7 U8 U9" },
    { 2, 5, "U0 F U1 F F F F" },
    { 3, 0, "U0 U1 U2" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.events);
    // An interval of 1 is also expected for zero loads, where no division by the number of loads
    // is possible.
    EXPECT_EQ(Generator::ComputeBodyForceInterval(c.steps, c.loads), c.loads == 3 ? 3u : 1u);
    Generator generator;
    Configure(generator, c.steps, c.loads);
    // Only the order of events counts here, so a rough solution of the deformation is enough.
    generator.SetSolverIterations(2);
    FloatImageType::Pointer infiltration;
    EXPECT_EQ(Events(Run(generator, infiltration)), c.events);
    EXPECT_EQ(generator.GetInfiltrationPhaseTimes().bodyForceLoads, c.loads);
    if (c.loads == 0)
    {
      // No load: both fields are (smoothed) zeros.
      for (const DisplacementFieldType * field : { generator.GetDeformation(), generator.GetInverseDeformation() })
      {
        itk::ImageRegionConstIterator<DisplacementFieldType> f(field, field->GetLargestPossibleRegion());
        for (; !f.IsAtEnd(); ++f)
        {
          // Smoothing a field of exact zeros yields exact zeros, so no tolerance is needed.
          ASSERT_EQ(f.Get().GetNorm(), 0.0f);
        }
      }
    }
  }
}

TEST_F(InfiltrationBlock, EarlySnapshotIsTakenBeforeTheUpdateOfItsStep)
{
  // dt 0.5, early time 0.5: the snapshot shows the concentration after one
  // update, which is the final map of a one-step run.
  Generator two;
  Configure(two, 2, 0);
  FloatImageType::Pointer final2;
  const std::string       log = Run(two, final2);
  // The heading of the second step comes before the snapshot line, but the snapshot must still
  // show the state before that step's update. The comparison with the one-step run below
  // establishes this.
  EXPECT_TRUE(Contains(log,
                       "  * Infiltration update at t = 0\n"
                       "  * Infiltration update at t = 0.5\n"
                       "  - Storing early infiltration values at t = 0.5\n"))
    << log;
  ASSERT_NE(two.GetEarlyInfiltration(), nullptr);

  Generator one;
  Configure(one, 1, 0);
  // A single step starts only at t = 0, so an early time of 0.5 would not be reached; 0 is.
  one.SetEarlyTime(0.0f);
  FloatImageType::Pointer final1;
  Run(one, final1);

  const std::size_t voxels = final1->GetLargestPossibleRegion().GetNumberOfPixels();
  // Both runs were configured with the same seed and inputs, so their meshes agree and the maps
  // can be compared exactly.
  ASSERT_TRUE(std::equal(
    final1->GetBufferPointer(), final1->GetBufferPointer() + voxels, two.GetEarlyInfiltration()->GetBufferPointer()));
  // The early map lies inside the final one.
  std::size_t early = 0, late = 0;
  for (std::size_t v = 0; v < voxels; ++v)
  {
    const float e = two.GetEarlyInfiltration()->GetBufferPointer()[v];
    const float f = final2->GetBufferPointer()[v];
    // With the tumour held at 1 and growth switched on, the concentration should not fall between
    // the two steps; the margin covers rounding.
    ASSERT_LE(e, f + 1e-6f) << v;
    // The comparison adds 0 or 1, so this counts the voxels above 0.05.
    early += e > 0.05f;
    late += f > 0.05f;
  }
  EXPECT_GT(late, early);
}

TEST_F(InfiltrationBlock, EarlyTimeNeverReachedLeavesNoEarlyMap)
{
  // The early time counts as reached when some step starts at or after it. With dt 0.5 and two
  // steps the starts are 0 and 0.5, so 0.5 is reached and 0.9 is not. A negative time is reached
  // at once, a zero dt leaves the clock at 0, and a NaN compares false with each start.
  const struct
  {
    float        early, dt;
    unsigned int steps;
    bool         reached;
  } cases[] = {
    { 0.5f, 0.5f, 2, true },   { 0.0f, 0.5f, 2, true },     { -1.0f, 0.5f, 2, true },
    { 0.9f, 0.5f, 2, false },  // after the start of the last step
    { 3.0f, 0.1f, 31, false }, // the summed clock ends at 2.9999993
    { 3.0f, 0.1f, 32, true },  { 0.5f, 0.0f, 1000, false }, { std::nanf(""), 0.5f, 4, false },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(std::to_string(c.early) + " " + std::to_string(c.dt) + " " + std::to_string(c.steps));
    EXPECT_EQ(Generator::IsEarlyTimeReached(c.early, c.dt, c.steps), c.reached);
  }

  Generator generator;
  Configure(generator, 2, 1);
  generator.SetEarlyTime(0.9f);
  FloatImageType::Pointer infiltration;
  const std::string       log = Run(generator, infiltration);
  EXPECT_FALSE(Contains(log, "Storing early infiltration"));
  // The getter returns null in this case, so a caller has to check it before use, while the final
  // map is still produced.
  EXPECT_EQ(generator.GetEarlyInfiltration(), nullptr);
  ASSERT_NE(infiltration, nullptr);
}

// Checks the sign of the load: with the direction of the force or the two fields swapped, the
// shell around the tumour would move inward.
TEST_F(InfiltrationBlock, BodyForcesPushTissueAwayFromTheTumour)
{
  MakeBlock(22, 3.0, { 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f });
  Generator generator;
  Configure(generator, 2, 1);
  // Twenty times the value from Configure, to get displacements well above rounding.
  generator.SetBodyForceCoefficient(1.0f);
  FloatImageType::Pointer infiltration;
  Run(generator, infiltration);
  // The inverse field is the forward displacement of tissue.
  const DisplacementFieldType *                                 forward = generator.GetInverseDeformation();
  double                                                        outward = 0, inward = 0, largest = 0;
  itk::ImageRegionConstIteratorWithIndex<DisplacementFieldType> it(forward, forward->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const auto & i = it.GetIndex();
    const double r[3] = { static_cast<double>(i[0]) - centre,
                          static_cast<double>(i[1]) - centre,
                          static_cast<double>(i[2]) - centre };
    const double distance = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    // Only a shell outside the tumour of radius 3 is used. It also stays clear of the block's
    // faces, which lie 10.5 voxels from the centre.
    if (distance < 4.0 || distance > 7.0)
    {
      continue;
    }
    const auto   v = it.Get();
    // The displacement projected on the unit vector from the centre, positive when tissue moves
    // outward.
    const double radial = (v[0] * r[0] + v[1] * r[1] + v[2] * r[2]) / distance;
    (radial > 0 ? outward : inward) += std::fabs(radial);
    largest = std::max(largest, double(v.GetNorm()));
  }
  EXPECT_GT(largest, 1e-3);
  // Some voxels may move slightly inward because the mesh is irregular, so the summed motion is
  // compared and not each voxel's sign.
  EXPECT_GT(outward, 10 * inward) << outward << " " << inward;
}

// ApplyBodyForces is called directly, first as in the time loop and then as after it. PrepareRun
// and MakeFields set up the state it works on; MakeFields comes second because it sizes the node
// positions by the mesh that PrepareRun builds.
TEST_F(InfiltrationBlock, LoadsInTheLoopRewarpTensorsAndLabelsAndLaterOnesKeepThem)
{
  MakeBlock(22, 3.0, { 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f });
  Generator generator;
  Configure(generator, 2, 2);
  generator.SetBodyForceCoefficient(0.02f);
  generator.PrepareRun();
  generator.MakeFields();
  // A few updates first spread the concentration beyond the tumour, as the body forces act where
  // it varies.
  for (int k = 0; k < 3; ++k)
  {
    generator.InfiltrationUpdate();
  }
  testing::internal::CaptureStdout();
  generator.ApplyBodyForces(true);
  testing::internal::GetCapturedStdout();

  // The current labels are the input labels warped through the whole
  // body-force deformation, and the tumour has grown.
  LabelImageType::Pointer expected = vexa::WarpLabels(labels, generator.GetDeformation());
  const LabelImageType *  current = generator.CurrentLabels();
  // The warped labels must be a new image: the warp starts from the input labels each time, and
  // writing into them would add up deformations.
  ASSERT_NE(current, labels.GetPointer());
  const std::size_t voxels = labels->GetLargestPossibleRegion().GetNumberOfPixels();
  std::size_t       tumourBefore = 0, tumourAfter = 0;
  for (std::size_t v = 0; v < voxels; ++v)
  {
    ASSERT_EQ(current->GetBufferPointer()[v], expected->GetBufferPointer()[v]) << v;
    tumourBefore += labels->GetBufferPointer()[v] == 5;
    tumourAfter += current->GetBufferPointer()[v] == 5;
  }
  EXPECT_GT(tumourAfter, tumourBefore);
  // The diffusion follows: every element of the new mesh has the tensor of
  // its tissue in the new labels.
  const unsigned int cells = generator.GetMesh()->GetNumberOfElements();
  ASSERT_EQ(generator.ElementTensors().size(), cells);
  for (unsigned int e = 0; e < cells; ++e)
  {
    // The stored tensors are compared with ones computed afresh on the current mesh and labels, so
    // tensors left over from before the load would show up.
    ASSERT_EQ(generator.ElementTensors()[e], generator.ComputeElementTensor(e)) << e;
  }

  // A load after the loop keeps the tensors and labels it finds.
  const TensorImageType * tensorsBefore = generator.CurrentTensors();
  testing::internal::CaptureStdout();
  generator.ApplyBodyForces(false);
  testing::internal::GetCapturedStdout();
  // Comparing pointers shows that the images were not replaced, which is stricter than finding
  // equal voxels.
  EXPECT_EQ(generator.CurrentLabels(), current);
  EXPECT_EQ(generator.CurrentTensors(), tensorsBefore);
  // The load may have produced another mesh, so the number of element tensors must match the
  // present one even though labels and tensor image stay as they were.
  EXPECT_EQ(generator.ElementTensors().size(), generator.GetMesh()->GetNumberOfElements());
}

// Compares complete runs, loads included, for both solver methods. The early time from Configure
// is reached at the second of the three steps, so the early maps exist and can be dereferenced.
TEST_F(InfiltrationBlock, ResultsDoNotDependOnTheThreadCount)
{
  // The smart pointers keep the images alive after the generator, which is local to a run, has
  // been destroyed.
  struct Result
  {
    FloatImageType::Pointer        infiltration, early;
    DisplacementFieldType::Pointer deformation, inverse;
  };
  MakeBlock(14, 2.0, { 1.5f, 0.1f, 0.0f, 0.8f, 0.0f, 0.5f });
  using Method = vexa::TumorMassEffectGenerator::SolverMethod;
  // Captured by reference in the lambda below, so the loop has to assign it before it starts a
  // run.
  Method method = Method::JacobiGMRES;
  auto   run = [&](unsigned int threads)
  {
    Generator generator;
    Configure(generator, 3, 2, threads);
    generator.SetDeformationSolver(method);
    generator.SetInfiltrationSolver(method);
    Result r;
    Run(generator, r.infiltration);
    r.early = generator.GetEarlyInfiltration();
    r.deformation = generator.GetDeformation();
    r.inverse = generator.GetInverseDeformation();
    return r;
  };
  auto same = [](const auto * a, const auto * b)
  {
    // The pixel count of the first image is used for both, which holds because the runs share one
    // label grid.
    const std::size_t n = a->GetLargestPossibleRegion().GetNumberOfPixels();
    return std::equal(a->GetBufferPointer(), a->GetBufferPointer() + n, b->GetBufferPointer());
  };
  const struct
  {
    Method       method;
    unsigned int threads[2];
  } cases[] = { { Method::JacobiGMRES, { 2, 6 } }, { Method::ConjugateGradient, { 1, 4 } } };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.method == Method::JacobiGMRES ? "jacobi-gmres" : "cg");
    method = c.method;
    const Result reference = run(c.threads[0]);
    const Result other = run(c.threads[1]);
    EXPECT_TRUE(same(reference.infiltration.GetPointer(), other.infiltration.GetPointer()));
    EXPECT_TRUE(same(reference.early.GetPointer(), other.early.GetPointer()));
    EXPECT_TRUE(same(reference.deformation.GetPointer(), other.deformation.GetPointer()));
    EXPECT_TRUE(same(reference.inverse.GetPointer(), other.inverse.GetPointer()));
  }
}

} // namespace
