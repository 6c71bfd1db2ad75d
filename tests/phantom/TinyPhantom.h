#ifndef vexa_TinyPhantom_h
#define vexa_TinyPhantom_h

#include "common/ImageTypes.h"
#include "support/ScratchDirectory.h"

#include <string>

namespace vexa
{

// The tiny preset's dataset, generated with the default seed on first use
// into a temporary directory that is removed when the tests end.
const std::string &
TinyPhantomDirectory();

using vexa_test::MakeScratchDirectory;

// Runs a shell command, returning its exit status and its standard error.
int
RunCommand(const std::string & command, std::string * errors = nullptr);

} // namespace vexa

#endif
