#ifndef vexa_FixedSweepSolver_h
#define vexa_FixedSweepSolver_h

namespace vexa
{

// What the stationary solvers share: a cap on their sweeps, which is the
// work a step may take, and the name of the sweeps on the status line.
class FixedSweepSolver
{
public:
  void
  SetMaximumIterations(unsigned int iterations)
  {
    m_MaximumIterations = iterations;
  }
  unsigned int
  GetMaximumIterations() const
  {
    return m_MaximumIterations;
  }
  // Names the sweeps on the terminal's status line; null leaves it alone.
  void
  SetProgressLabel(const char * label)
  {
    m_ProgressLabel = label;
  }

protected:
  explicit FixedSweepSolver(unsigned int iterations)
    : m_MaximumIterations(iterations)
  {
  }

  // Shows sweep k of the cap, when there is a label.
  void
  ShowSweep(unsigned int k) const;

private:
  unsigned int m_MaximumIterations;
  const char * m_ProgressLabel = nullptr;
};

} // namespace vexa

#endif
