#ifndef vexa_IterativeSolver_h
#define vexa_IterativeSolver_h

namespace vexa
{

// What the iterative solvers share: a cap on their iterations, which bounds
// the work a step may take, and the name of the iterations on the status
// line.
class IterativeSolver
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
  // Names the iterations on the terminal's status line ("elastic solver
  // iteration"); null leaves the line alone.
  void
  SetProgressLabel(const char * label)
  {
    m_ProgressLabel = label;
  }

protected:
  explicit IterativeSolver(unsigned int iterations)
    : m_MaximumIterations(iterations)
  {
  }

  // Shows iteration k of the cap, when there is a label.
  void
  ShowIteration(unsigned int k) const;

private:
  unsigned int m_MaximumIterations;
  const char * m_ProgressLabel = nullptr;
};

} // namespace vexa

#endif
