#ifndef vexa_PathUtilities_h
#define vexa_PathUtilities_h

#include <string>

namespace vexa
{

// Creates one directory level; an existing directory counts as success. On
// failure writes "Cannot create directory: " + path to standard error.
bool
MakeDirectory(const char * path);

// The text after the first dot of the last path component ("a.b.xml" gives
// "b.xml"); empty when that component has no dot or ends in one. Only "/"
// separates components.
std::string
GetExtension(const char * path);

} // namespace vexa

#endif
