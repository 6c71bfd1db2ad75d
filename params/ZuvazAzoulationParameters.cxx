/*
 * Validates the settings of a simulation run, lists them as text and resolves the thread count.
 * Validation is one ordered pass that stops at the first bad value and returns a message about it;
 * an empty message means valid, and CheckValues is no more than a test for that. The listing
 * prints most settings unconditionally and compares some others with a freshly made default object
 * to decide whether they appear. Both leave the object unchanged; DisableQHull is the one method
 * here that modifies it.
 */
#include "params/ZuvazAzoulationParameters.h"

#include "common/ParallelFor.h"

#include <limits>
#include <sstream>
#include <utility>

namespace vexa
{

bool
ZuvazAzoulationParameters::CheckValues() const
{
  return this->DescribeInvalidValue().empty();
}

// Checks the texts, then the iteration counts, the real values and the solver counts, and reports
// only the first failure. With several bad values, each one shows up only after those before it
// have been corrected.
std::string
ZuvazAzoulationParameters::DescribeInvalidValue() const
{
  // Holds pointers to the members, so no string is copied. Each name is what the message starts
  // with, so it should match the name the user knows the setting by.
  const std::pair<const char *, const std::string *> texts[] = {
    { "dataset-name", &m_DatasetName },
    { "input-directory", &m_InputDirectory },
    { "output-directory", &m_OutputDirectory },
    { "deformation-seed", &m_DeformationSeedFileName },
  };
  for (const auto & t : texts)
  {
    if (t.second->empty())
    {
      return std::string(t.first) + ": must not be empty";
    }
  }
  // Zero passes for these counts; only negative values are refused.
  const std::pair<const char *, int> counts[] = {
    { "deformation-iterations", m_DeformationIterations },
    { "infiltration-iterations", m_InfiltrationIterations },
    { "infiltration-body-force-iterations", m_InfiltrationBodyForceIterations },
  };
  for (const auto & c : counts)
  {
    if (c.second < 0)
    {
      return std::string(c.first) + " = " + std::to_string(c.second) + ": must not be negative";
    }
  }
  // Each real lies in [low, high], or (low, high] when the low end is open.
  // The comparisons fail for NaN. The caps keep the values, and what the
  // models make of them in single precision, finite.
  struct RealRule
  {
    const char * element;
    double       value;
    double       low;
    bool         lowOpen;
    double       high;
    bool         highOpen;
  };
  const double   inf = std::numeric_limits<double>::infinity();
  // Each row gives the name, the value, the low end and whether it is open, then the high end and
  // whether it is open. Poisson ratios exclude both ends because isotropic elasticity divides by
  // (1 + v)(1 - 2v), which is zero at -1 and at 0.5. The damping has open infinite ends, so any
  // finite number passes.
  const RealRule reals[] = {
    { "deformation-initial-pressure", m_DeformationInitialPressure, 0.0, false, 1e6, false },
    { "infiltration-time-step", m_InfiltrationTimeStep, 1e-10, true, 1e6, false },
    { "infiltration-body-force-coefficient", m_InfiltrationBodyForceCoefficient, 0.0, false, 1e6, false },
    { "brain-young-modulus", m_BrainYoungModulus, 0.0, true, 1e9, false },
    { "brain-poisson-ratio", m_BrainPoissonRatio, -1.0, true, 0.5, true },
    { "falx-young-modulus", m_FalxYoungModulus, 0.0, true, 1e9, false },
    { "falx-poisson-ratio", m_FalxPoissonRatio, -1.0, true, 0.5, true },
    { "infiltration-reaction-coefficient", m_InfiltrationReactionCoefficient, 0.0, false, 1e6, false },
    { "white-matter-tensor-multiplier", m_WhiteMatterTensorMultiplier, 0.0, false, 1e6, false },
    { "gray-matter-tensor-multiplier", m_GrayMatterTensorMultiplier, 0.0, false, 1e6, false },
    { "gad-noise-stddev", m_GadNoiseStddev, 0.0, false, 1e6, false },
    { "t1-noise-stddev", m_T1NoiseStddev, 0.0, false, 1e6, false },
    { "t2-noise-stddev", m_T2NoiseStddev, 0.0, false, 1e6, false },
    { "flair-noise-stddev", m_FLAIRNoiseStddev, 0.0, false, 1e6, false },
    { "infiltration-body-force-damping", m_InfiltrationBodyForceDamping, -inf, true, inf, true },
  };
  for (const RealRule & r : reals)
  {
    // For a brain Poisson ratio of 0.5, the low test 0.5 > -1 holds but the high test 0.5 < 0.5
    // fails, giving "brain-poisson-ratio = 0.5: must be a finite number in (-1, 0.5)".
    const bool aboveLow = r.lowOpen ? r.value > r.low : r.value >= r.low;
    const bool belowHigh = r.highOpen ? r.value < r.high : r.value <= r.high;
    if (!aboveLow || !belowHigh)
    {
      // The stream prints six significant digits, so a value just past a limit can look equal to
      // it: 1000000.4 appears as 1e+06.
      std::ostringstream reason;
      reason << r.element << " = " << r.value << ": must be a finite number";
      // A row without a finite low end has no useful range to show, so its message ends at "must
      // be a finite number".
      if (r.low != -inf)
      {
        reason << " in " << (r.lowOpen ? "(" : "[") << r.low << ", " << r.high << (r.highOpen ? ")" : "]");
      }
      return reason.str();
    }
  }
  // Kept apart from the counts above, so a bad real value is reported ahead of a negative solver
  // count.
  const std::pair<const char *, int> solverCounts[] = {
    { "deformation-solver-iterations", m_DeformationSolverIterations },
    { "infiltration-solver-iterations", m_InfiltrationSolverIterations },
  };
  for (const auto & c : solverCounts)
  {
    if (c.second < 0)
    {
      return std::string(c.first) + " = " + std::to_string(c.second) + ": must not be negative";
    }
  }
  // The empty string is the sign for valid that CheckValues relies on, so every failure above must
  // return some text.
  return std::string();
}

// Writes one setting per line and returns the stream for chaining. Numbers follow whatever
// precision and format the caller has set on the stream.
std::ostream &
ZuvazAzoulationParameters::PrintParameters(std::ostream & os) const
{
  os << "Tumor simulation parameters" << std::endl;
  os << "///////////////////////////" << std::endl;
  os << "Dataset name = " << m_DatasetName << std::endl;
  os << "Input directory = " << m_InputDirectory << std::endl;
  os << "Output directory = " << m_OutputDirectory << std::endl;
  os << "Deformation seed file = " << m_DeformationSeedFileName << std::endl;
  os << "Deformation iterations = " << m_DeformationIterations << std::endl;
  os << "Deformation brain Young modulus = " << m_BrainYoungModulus << std::endl;
  os << "Deformation brain Poisson ratio = " << m_BrainPoissonRatio << std::endl;
  os << "Deformation falx Young modulus = " << m_FalxYoungModulus << std::endl;
  os << "Deformation falx Poisson ratio = " << m_FalxPoissonRatio << std::endl;
  os << "Deformation initial pressure (in kPa) = " << m_DeformationInitialPressure << std::endl;
  os << "Deformation kappa = " << m_DeformationKappa << std::endl;
  os << "Deformation damping = " << m_DeformationDamping << std::endl;
  os << "Infiltration iterations = " << m_InfiltrationIterations << std::endl;
  os << "Infiltration time step = " << m_InfiltrationTimeStep << std::endl;
  os << "Infiltration t(early) = " << m_InfiltrationEarlyTime << std::endl;
  os << "Infiltration body force coefficient (lambda) = " << m_InfiltrationBodyForceCoefficient << std::endl;
  os << "Infiltration body force damping  = " << m_InfiltrationBodyForceDamping << std::endl;
  os << "Infiltration body force iterations = " << m_InfiltrationBodyForceIterations << std::endl;
  os << "White matter tensor multiplier = " << m_WhiteMatterTensorMultiplier << std::endl;
  os << "Gray matter tensor multiplier = " << m_GrayMatterTensorMultiplier << std::endl;
  os << "Contrast enhancement type = " << m_ContrastEnhancementType << std::endl;
  // Only the disabled state gets a line; a listing that doesn't mention qhull means it is enabled.
  if (!m_QHullFlag)
  {
    os << "qhull is disabled" << std::endl;
  }
  os << "Gad noise stddev = " << m_GadNoiseStddev << std::endl;
  os << "T1 noise stddev = " << m_T1NoiseStddev << std::endl;
  os << "T2 noise stddev = " << m_T2NoiseStddev << std::endl;
  os << "FLAIR noise stddev = " << m_FLAIRNoiseStddev << std::endl;
  os << "Gad max bias degree = " << m_GadMaxBiasDegree << std::endl;
  os << "T1 max bias degree = " << m_T1MaxBiasDegree << std::endl;
  os << "T2 max bias degree = " << m_T2MaxBiasDegree << std::endl;
  os << "FLAIR max bias degree = " << m_FLAIRMaxBiasDegree << std::endl;
  if (m_DrawBackground)
  {
    os << "Drawing background skull etc" << std::endl;
  }
  else
  {
    os << "Not drawing background skull etc" << std::endl;
  }
  os << std::endl;
  os << "Deformation solver iterations = " << m_DeformationSolverIterations << std::endl;
  os << "Infiltration solver iterations = " << m_InfiltrationSolverIterations << std::endl;
  os << "Number of simulation threads = " << m_NumberOfThreads << std::endl;
  // The solver settings follow only when one of them is not at its default,
  // so that the listing of a default run stays as it always was.
  const Pointer defaults = Self::New();
  if (m_DeformationSolver != defaults->m_DeformationSolver || m_InfiltrationSolver != defaults->m_InfiltrationSolver ||
      m_SolverTolerance != defaults->m_SolverTolerance || m_SolverMaxIterations != defaults->m_SolverMaxIterations)
  {
    // The four solver settings appear as a group: changing the tolerance alone also lists both
    // solvers and the iteration limit. The comparison is exact, so even a tiny difference in the
    // tolerance counts as a change.
    os << "Deformation solver = " << m_DeformationSolver << std::endl;
    os << "Infiltration solver = " << m_InfiltrationSolver << std::endl;
    os << "Solver tolerance = " << m_SolverTolerance << std::endl;
    os << "Solver max iterations = " << m_SolverMaxIterations << std::endl;
  }
  // Settings added since the listing was fixed appear only when they differ
  // from their defaults, so that a default run lists what it always listed.
  if (m_NoiseModel != defaults->GetNoiseModel())
  {
    os << "Noise model = " << m_NoiseModel << std::endl;
  }
  // Compared with the default object rather than a number written here, so a new default in the
  // class needs no change in this method.
  if (m_EdemaThreshold != defaults->GetEdemaThreshold())
  {
    os << "Edema threshold = " << m_EdemaThreshold << std::endl;
  }
  // Tests the flag itself, not its default, so the line appears whenever the report is off.
  if (!m_WriteReport)
  {
    os << "Not writing the run report" << std::endl;
  }
  return os;
}

// Switches the flag off and can be called repeatedly: Modified() runs only on a real change, so a
// second call does not advance the modification time of the object.
void
ZuvazAzoulationParameters::DisableQHull()
{
  if (m_QHullFlag)
  {
    m_QHullFlag = false;
    this->Modified();
  }
}

// Forwards the stored setting to the overload that takes a number, so the rule for turning it into
// a thread count stays in one place.
unsigned int
ResolveThreadCount(const ZuvazAzoulationParameters & parameters)
{
  return ResolveThreadCount(parameters.GetNumberOfThreads());
}

} // namespace vexa
