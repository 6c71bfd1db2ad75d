#include "common/ParallelFor.h"

#include <itkMultiThreaderBase.h>

namespace vexa
{

unsigned int
ResolveThreadCount(unsigned int configured)
{
  unsigned int threads = configured;
  if (threads == 0)
  {
    threads = (itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads() / 4) * 3;
  }
  return threads < 2 ? 2 : threads;
}

} // namespace vexa
