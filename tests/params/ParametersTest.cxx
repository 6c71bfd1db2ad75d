/*
 * Checks the parameter object that configures a simulation: its defaults, its setters, its
 * validation and its printed listing. The tests share no state, since each one creates its own
 * objects, either bare from New() or from ValidParameters(), which adds the paths validation
 * insists on. Setter and validation rules are tables of named cases whose lambdas change one
 * parameter, and a loop applies each case to a fresh object. The listing is compared as one whole
 * string, so a change in wording, order or number format fails here.
 */
#include "params/ParameterFixtures.h"
#include "params/ParameterListing.h"
#include "params/ZuvazAzoulationParameters.h"

#include <gtest/gtest.h>

#include <cmath>

#include <functional>
#include <limits>
#include <sstream>
#include <string>

namespace
{

using vexa::ZuvazAzoulationParameters;
using Setter = std::function<void(ZuvazAzoulationParameters *)>;
using vexa_test::ValidParameters;

// The reals are compared exactly, which works because each expected literal is the same double as
// the default. A getter that went through float would fail at 0.95 or 0.4, though not at 0.5 or
// 2.25, which a float holds exactly. A default changed on purpose has to be changed here, in
// DefaultListing and, for the parameters listed there, in the same-value setters of
// SettersModifyOnlyOnChange.
TEST(Parameters, DefaultsOfANewObject)
{
  auto p = ZuvazAzoulationParameters::New();
  EXPECT_EQ(p->GetDatasetName(), "Vantrel");
  EXPECT_EQ(p->GetInputDirectory(), "");
  EXPECT_EQ(p->GetOutputDirectory(), "");
  EXPECT_EQ(p->GetDeformationSeedFileName(), "");
  EXPECT_EQ(p->GetContrastEnhancementType(), "ring");
  EXPECT_EQ(p->GetDeformationIterations(), 1);
  EXPECT_EQ(p->GetDeformationInitialPressure(), 2.0);
  EXPECT_EQ(p->GetDeformationKappa(), 100.0);
  EXPECT_EQ(p->GetDeformationDamping(), 0.95);
  EXPECT_EQ(p->GetInfiltrationIterations(), 2);
  EXPECT_EQ(p->GetInfiltrationTimeStep(), 0.5);
  EXPECT_EQ(p->GetInfiltrationEarlyTime(), 0.5);
  EXPECT_EQ(p->GetInfiltrationBodyForceCoefficient(), 1.0);
  EXPECT_EQ(p->GetInfiltrationBodyForceDamping(), 0.95);
  EXPECT_EQ(p->GetInfiltrationBodyForceIterations(), 1);
  EXPECT_TRUE(p->GetQHullFlag());
  EXPECT_EQ(p->GetBrainYoungModulus(), 694.0);
  EXPECT_EQ(p->GetBrainPoissonRatio(), 0.4);
  EXPECT_EQ(p->GetFalxYoungModulus(), 2000.0);
  EXPECT_EQ(p->GetFalxPoissonRatio(), 0.4);
  EXPECT_EQ(p->GetInfiltrationReactionCoefficient(), 0.1);
  EXPECT_EQ(p->GetWhiteMatterTensorMultiplier(), 100.0);
  EXPECT_EQ(p->GetGrayMatterTensorMultiplier(), 1.0);
  EXPECT_EQ(p->GetDeformationSolverIterations(), 10);
  EXPECT_EQ(p->GetInfiltrationSolverIterations(), 10);
  EXPECT_TRUE(p->GetDrawBackground());
  EXPECT_EQ(p->GetGadNoiseStddev(), 2.25);
  EXPECT_EQ(p->GetT1NoiseStddev(), 2.25);
  EXPECT_EQ(p->GetT2NoiseStddev(), 3.5);
  EXPECT_EQ(p->GetFLAIRNoiseStddev(), 6.0);
  EXPECT_EQ(p->GetGadMaxBiasDegree(), 4u);
  EXPECT_EQ(p->GetT1MaxBiasDegree(), 4u);
  EXPECT_EQ(p->GetT2MaxBiasDegree(), 4u);
  EXPECT_EQ(p->GetFLAIRMaxBiasDegree(), 4u);
  EXPECT_EQ(p->GetNumberOfThreads(), 2u);
}

// A setter given the stored value must leave the modification time alone (a
// pipeline would otherwise re-run); a different value must advance it.
TEST(Parameters, SettersModifyOnlyOnChange)
{
  struct Case
  {
    const char * name;
    // Must pass exactly the value a new object already holds, such as 100.0 for kappa. If that
    // default moves, this call becomes a real change and the case fails.
    Setter       same;
    Setter       other;
  };
  const Case cases[] = {
    { "DatasetName", [](auto * p) { p->SetDatasetName("Vantrel"); }, [](auto * p) { p->SetDatasetName("x"); } },
    { "InputDirectory", [](auto * p) { p->SetInputDirectory(""); }, [](auto * p) { p->SetInputDirectory("in"); } },
    { "DeformationIterations",
      [](auto * p) { p->SetDeformationIterations(1); },
      [](auto * p) { p->SetDeformationIterations(3); } },
    { "DeformationKappa",
      [](auto * p) { p->SetDeformationKappa(100.0); },
      [](auto * p) { p->SetDeformationKappa(99.0); } },
    { "DrawBackground", [](auto * p) { p->SetDrawBackground(true); }, [](auto * p) { p->SetDrawBackground(false); } },
    { "FLAIRMaxBiasDegree",
      [](auto * p) { p->SetFLAIRMaxBiasDegree(4u); },
      [](auto * p) { p->SetFLAIRMaxBiasDegree(0u); } },
    { "NumberOfThreads", [](auto * p) { p->SetNumberOfThreads(2u); }, [](auto * p) { p->SetNumberOfThreads(8u); } },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto                        p = ZuvazAzoulationParameters::New();
    // Read after New(), because construction itself sets the modification time. ITK draws these
    // times from a counter that only increases, so a later change compares greater and an
    // untouched object compares equal.
    const itk::ModifiedTimeType before = p->GetMTime();
    c.same(p);
    EXPECT_EQ(p->GetMTime(), before);
    c.other(p);
    const itk::ModifiedTimeType after = p->GetMTime();
    EXPECT_GT(after, before);
    // Repeating the call shows that the comparison is with the stored value and not with the
    // default: for kappa, 99.0 is now the current value, so setting it again must leave the time
    // alone.
    c.other(p);
    EXPECT_EQ(p->GetMTime(), after);
  }
}

// The second call tells a one-way switch from a toggle, which would turn the flag back to true. It
// also holds DisableQHull to the same rule as the setters: with nothing left to change, the
// modification time stays put.
TEST(Parameters, DisableQHullCannotBeUndone)
{
  auto                        p = ZuvazAzoulationParameters::New();
  const itk::ModifiedTimeType before = p->GetMTime();
  p->DisableQHull();
  EXPECT_FALSE(p->GetQHullFlag());
  const itk::ModifiedTimeType after = p->GetMTime();
  EXPECT_GT(after, before);
  p->DisableQHull();
  EXPECT_FALSE(p->GetQHullFlag());
  EXPECT_EQ(p->GetMTime(), after);
}

TEST(Parameters, CheckValuesRules)
{
  // NaN compares false with everything, so a check of the form "refuse if value < 0" would let it
  // through. The NaN cases force the range checks to be written so that only a value proven to be
  // in range passes.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    const char * name;
    Setter       change;
    // Expected result of CheckValues, and also whether DescribeInvalidValue must come back empty,
    // so the two methods cannot disagree on a case.
    bool         valid;
  };
  // Many cases come in pairs around a limit. A time step of 1e-10 is refused and 2e-10 accepted,
  // so the lower bound itself is excluded; a pressure of 0 is accepted and -0.001 refused, so
  // there zero is included. Poisson ratios must lie strictly between -1 and 0.5, hence 0.499 and
  // -0.999 pass while 0.5 fails. Noise of 1e20 is refused although a float could hold it, so the
  // upper limit for noise lies well below the largest float.
  const Case cases[] = {
    { "required paths set", [](auto *) {}, true },
    { "empty dataset name", [](auto * p) { p->SetDatasetName(""); }, false },
    { "empty input directory", [](auto * p) { p->SetInputDirectory(""); }, false },
    { "empty output directory", [](auto * p) { p->SetOutputDirectory(""); }, false },
    { "empty seed file name", [](auto * p) { p->SetDeformationSeedFileName(""); }, false },
    { "deformation iterations 0", [](auto * p) { p->SetDeformationIterations(0); }, true },
    { "deformation iterations -1", [](auto * p) { p->SetDeformationIterations(-1); }, false },
    { "infiltration iterations 1", [](auto * p) { p->SetInfiltrationIterations(1); }, true },
    { "infiltration iterations -1", [](auto * p) { p->SetInfiltrationIterations(-1); }, false },
    { "body force iterations -1", [](auto * p) { p->SetInfiltrationBodyForceIterations(-1); }, false },
    { "initial pressure 0", [](auto * p) { p->SetDeformationInitialPressure(0.0); }, true },
    { "initial pressure -0.001", [](auto * p) { p->SetDeformationInitialPressure(-0.001); }, false },
    { "initial pressure NaN", [nan](auto * p) { p->SetDeformationInitialPressure(nan); }, false },
    { "time step 1e-10", [](auto * p) { p->SetInfiltrationTimeStep(1e-10); }, false },
    { "time step 2e-10", [](auto * p) { p->SetInfiltrationTimeStep(2e-10); }, true },
    { "time step NaN", [nan](auto * p) { p->SetInfiltrationTimeStep(nan); }, false },
    { "body force coefficient 0", [](auto * p) { p->SetInfiltrationBodyForceCoefficient(0.0); }, true },
    { "body force coefficient -1", [](auto * p) { p->SetInfiltrationBodyForceCoefficient(-1.0); }, false },
    { "body force coefficient NaN", [nan](auto * p) { p->SetInfiltrationBodyForceCoefficient(nan); }, false },
    { "deformation solver iterations -1", [](auto * p) { p->SetDeformationSolverIterations(-1); }, false },
    { "infiltration solver iterations -1", [](auto * p) { p->SetInfiltrationSolverIterations(-1); }, false },
    // Checked later by the run, not here.
    { "kappa 0", [](auto * p) { p->SetDeformationKappa(0.0); }, true },
    { "damping 0", [](auto * p) { p->SetDeformationDamping(0.0); }, true },
    { "early time after the end", [](auto * p) { p->SetInfiltrationEarlyTime(50.0); }, true },
    { "unknown enhancement type", [](auto * p) { p->SetContrastEnhancementType("gaussian"); }, true },
    { "thread count 0", [](auto * p) { p->SetNumberOfThreads(0u); }, true },
    // Values the models cannot compute with: non-finite, out of the float
    // range once scaled, or physically impossible ratios.
    { "Poisson ratio -5", [](auto * p) { p->SetBrainPoissonRatio(-5.0); }, false },
    { "Poisson ratio 0.5", [](auto * p) { p->SetFalxPoissonRatio(0.5); }, false },
    { "Poisson ratio 0.499", [](auto * p) { p->SetFalxPoissonRatio(0.499); }, true },
    { "Poisson ratio -0.999", [](auto * p) { p->SetBrainPoissonRatio(-0.999); }, true },
    { "Young modulus NaN", [nan](auto * p) { p->SetBrainYoungModulus(nan); }, false },
    { "Young modulus 0", [](auto * p) { p->SetFalxYoungModulus(0.0); }, false },
    { "Young modulus 1e300", [](auto * p) { p->SetFalxYoungModulus(1e300); }, false },
    { "Young modulus 1e9", [](auto * p) { p->SetBrainYoungModulus(1e9); }, true },
    { "noise -1", [](auto * p) { p->SetT2NoiseStddev(-1.0); }, false },
    { "noise NaN", [nan](auto * p) { p->SetGadNoiseStddev(nan); }, false },
    { "noise 1e20", [](auto * p) { p->SetFLAIRNoiseStddev(1e20); }, false },
    { "noise 0", [](auto * p) { p->SetT1NoiseStddev(0.0); }, true },
    { "reaction infinite", [](auto * p) { p->SetInfiltrationReactionCoefficient(HUGE_VAL); }, false },
    { "time step infinite", [](auto * p) { p->SetInfiltrationTimeStep(HUGE_VAL); }, false },
    { "pressure infinite", [](auto * p) { p->SetDeformationInitialPressure(HUGE_VAL); }, false },
    { "white matter multiplier infinite", [](auto * p) { p->SetWhiteMatterTensorMultiplier(HUGE_VAL); }, false },
    { "grey matter multiplier -1", [](auto * p) { p->SetGrayMatterTensorMultiplier(-1.0); }, false },
    { "body force damping NaN", [nan](auto * p) { p->SetInfiltrationBodyForceDamping(nan); }, false },
  };
  // A new object is not yet usable: its dataset name is filled in, but the input directory, output
  // directory and seed file name are empty, and each of these is refused.
  EXPECT_FALSE(ZuvazAzoulationParameters::New()->CheckValues());
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    // A fresh valid set for each case, so the one change made below is the only possible reason
    // for a refusal.
    auto p = ValidParameters();
    c.change(p);
    EXPECT_EQ(p->CheckValues(), c.valid);
    // A refusal names its element (and only a refusal says anything).
    EXPECT_EQ(p->DescribeInvalidValue().empty(), c.valid) << p->DescribeInvalidValue();
  }
  auto p = ValidParameters();
  p->SetFalxPoissonRatio(0.5);
  // Pins the whole message: the element's name, the value as the stream prints it, then the
  // accepted range. The round brackets mean that both ends are excluded, which is why 0.5 itself
  // is refused.
  EXPECT_EQ(p->DescribeInvalidValue(), "falx-poisson-ratio = 0.5: must be a finite number in (-1, 0.5)");
}

TEST(Parameters, PrintParametersDefaults)
{
  auto               p = ValidParameters();
  std::ostringstream os;
  // Comparing addresses shows that the very stream passed in is returned, so calls can be chained
  // with further output.
  EXPECT_EQ(&p->PrintParameters(os), &os);
  EXPECT_EQ(os.str(), vexa_test::DefaultListing("Vantrel", "in", "out", "seed.mha", "ring"));
}

// Every value distinct, so that a line printing the wrong field shows; reals
// in the stream's 6-digit default format.
TEST(Parameters, PrintParametersEveryField)
{
  auto p = ZuvazAzoulationParameters::New();
  // The spaces around the name and the trailing slash of the input directory below must come out
  // untouched, so printing may not trim or normalise strings.
  p->SetDatasetName(" D ");
  p->SetInputDirectory("/i/");
  p->SetOutputDirectory("/o");
  p->SetDeformationSeedFileName("s.mha");
  p->SetContrastEnhancementType("Uniform");
  // Printing does not validate: a negative count is listed as it stands.
  p->SetDeformationIterations(-3);
  // The next two reals and the body force coefficient show the default format at work. 1e-05 is
  // small enough to switch to scientific notation, 3.14159265 is cut to 3.14159, and 1234567.0
  // needs more than six digits and becomes 1.23457e+06.
  p->SetDeformationInitialPressure(1e-05);
  p->SetDeformationKappa(3.14159265);
  p->SetDeformationDamping(0.25);
  p->SetInfiltrationIterations(7);
  p->SetInfiltrationTimeStep(0.125);
  p->SetInfiltrationEarlyTime(0.375);
  p->SetInfiltrationBodyForceCoefficient(1234567.0);
  p->SetInfiltrationBodyForceDamping(0.5);
  p->SetInfiltrationBodyForceIterations(4);
  p->DisableQHull();
  p->SetBrainYoungModulus(695.5);
  p->SetBrainPoissonRatio(0.45);
  p->SetFalxYoungModulus(2001);
  p->SetFalxPoissonRatio(0.41);
  // The expected text has no line for the reaction coefficient, so setting it must leave the
  // listing unchanged.
  p->SetInfiltrationReactionCoefficient(0.2);
  p->SetWhiteMatterTensorMultiplier(101);
  p->SetGrayMatterTensorMultiplier(1.5);
  p->SetDeformationSolverIterations(11);
  p->SetInfiltrationSolverIterations(12);
  p->SetDrawBackground(false);
  p->SetGadNoiseStddev(1.1);
  p->SetT1NoiseStddev(1.2);
  p->SetT2NoiseStddev(1.3);
  p->SetFLAIRNoiseStddev(1.4);
  p->SetGadMaxBiasDegree(5);
  p->SetT1MaxBiasDegree(6);
  p->SetT2MaxBiasDegree(0);
  p->SetFLAIRMaxBiasDegree(8);
  p->SetNumberOfThreads(9);
  // These two add lines at the very end of the listing. DefaultListing has neither, so a set that
  // keeps the defaults must print nothing about them.
  p->SetNoiseModel("Rician");
  p->SetEdemaThreshold(0.25);

  std::ostringstream os;
  p->PrintParameters(os);
  EXPECT_EQ(os.str(),
            "Tumor simulation parameters\n"
            "///////////////////////////\n"
            "Dataset name =  D \n"
            "Input directory = /i/\n"
            "Output directory = /o\n"
            "Deformation seed file = s.mha\n"
            "Deformation iterations = -3\n"
            "Deformation brain Young modulus = 695.5\n"
            "Deformation brain Poisson ratio = 0.45\n"
            "Deformation falx Young modulus = 2001\n"
            "Deformation falx Poisson ratio = 0.41\n"
            "Deformation initial pressure (in kPa) = 1e-05\n"
            "Deformation kappa = 3.14159\n"
            "Deformation damping = 0.25\n"
            "Infiltration iterations = 7\n"
            "Infiltration time step = 0.125\n"
            "Infiltration t(early) = 0.375\n"
            "Infiltration body force coefficient (lambda) = 1.23457e+06\n"
            "Infiltration body force damping  = 0.5\n"
            "Infiltration body force iterations = 4\n"
            "White matter tensor multiplier = 101\n"
            "Gray matter tensor multiplier = 1.5\n"
            "Contrast enhancement type = Uniform\n"
            "qhull is disabled\n"
            "Gad noise stddev = 1.1\n"
            "T1 noise stddev = 1.2\n"
            "T2 noise stddev = 1.3\n"
            "FLAIR noise stddev = 1.4\n"
            "Gad max bias degree = 5\n"
            "T1 max bias degree = 6\n"
            "T2 max bias degree = 0\n"
            "FLAIR max bias degree = 8\n"
            "Not drawing background skull etc\n"
            "\n"
            "Deformation solver iterations = 11\n"
            "Infiltration solver iterations = 12\n"
            "Number of simulation threads = 9\n"
            "Noise model = Rician\n"
            "Edema threshold = 0.25\n");
}

} // namespace
