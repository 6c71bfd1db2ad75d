#ifndef vexa_InputSizeError_h
#define vexa_InputSizeError_h

#include <string>

namespace vexa
{

// How an operator refuses a vector of the wrong length. The models that use
// an operator set the text (and the location) their users already see in
// logs and scripts, so moving the numerics changes no message.
struct InputSizeError
{
  std::string message;
  // Null: a std::runtime_error with the message and nothing logged. Else the
  // in-house error raised at this source and line.
  const char * source = nullptr;
  int          line = 0;

  [[noreturn]] void
  Raise() const;
};

} // namespace vexa

#endif
