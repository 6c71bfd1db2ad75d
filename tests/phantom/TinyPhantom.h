#ifndef vexa_TinyPhantom_h
#define vexa_TinyPhantom_h

#include "common/ImageTypes.h"

#include <string>

namespace vexa
{

// The tiny preset's dataset, generated with the default seed on first use
// into a temporary directory that is removed when the tests end.
const std::string &
TinyPhantomDirectory();

// A fresh temporary directory, removed when the tests end.
std::string
MakeScratchDirectory(const std::string & tag);

// Runs a shell command, returning its exit status and its standard error.
int
RunCommand(const std::string & command, std::string * errors = nullptr);

} // namespace vexa

#endif
