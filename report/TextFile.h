#ifndef vexa_TextFile_h
#define vexa_TextFile_h

#include <string>

namespace vexa
{

// Writes text to a scratch file beside path and renames it over path, so
// that readers see the old file or the complete new one, never a part.
// Raises std::runtime_error naming path.
void
WriteTextFileAtomically(const std::string & path, const std::string & text);

} // namespace vexa

#endif
