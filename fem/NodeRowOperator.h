#ifndef vexa_NodeRowOperator_h
#define vexa_NodeRowOperator_h

#include "fem/InputSizeError.h"
#include "fem/NodeRowTable.h"

#include <cstddef>
#include <utility>

namespace vexa
{

// What the matrix-free operators on node-row tables share: their rows, the
// threads of their products and how they refuse a vector of the wrong
// length, with and without the node-diagonal part.
class NodeRowOperator
{
public:
  void
  SetNumberOfThreads(unsigned int threads)
  {
    m_Threads = threads;
  }
  unsigned int
  GetNumberOfThreads() const
  {
    return m_Threads;
  }
  // The refusals of Apply and of ApplyNoDiagonal.
  void
  SetInputSizeErrors(InputSizeError withDiagonal, InputSizeError withoutDiagonal)
  {
    m_SizeError = std::move(withDiagonal);
    m_NoDiagonalSizeError = std::move(withoutDiagonal);
  }
  const NodeRowTable &
  GetRows() const
  {
    return m_Rows;
  }

protected:
  NodeRowOperator(InputSizeError withDiagonal, InputSizeError withoutDiagonal)
    : m_SizeError(std::move(withDiagonal))
    , m_NoDiagonalSizeError(std::move(withoutDiagonal))
  {
  }

  // Raises the refusal of the product asked for unless size == expected.
  void
  CheckInputSize(std::size_t size, std::size_t expected, bool withDiagonal) const
  {
    if (size != expected)
    {
      (withDiagonal ? m_SizeError : m_NoDiagonalSizeError).Raise();
    }
  }

  unsigned int m_Threads = 1;
  NodeRowTable m_Rows;

private:
  InputSizeError m_SizeError;
  InputSizeError m_NoDiagonalSizeError;
};

} // namespace vexa

#endif
