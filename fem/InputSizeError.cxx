/*
 * Ends a refused call with one of two errors, depending on source.
 */
#include "fem/InputSizeError.h"

#include "common/Exception.h"

#include <stdexcept>

namespace vexa
{

void
InputSizeError::Raise() const
{
  if (source == nullptr)
  {
    throw std::runtime_error(message);
  }
  RaiseError(source, line, message);
}

} // namespace vexa
