/*
 * Creates single directories and extracts file extensions, with a null path handled like an empty
 * one by both functions.
 */
#include "common/PathUtilities.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <sys/types.h>

namespace vexa
{

bool
MakeDirectory(const char * path)
{
  if (path != nullptr && *path != '\0')
  {
    if (mkdir(path, 0755) == 0)
    {
      return true;
    }
    struct stat info;
    // errno still holds mkdir's result here. stat follows symbolic links, so a link to a directory
    // counts as success, while a regular file of that name does not.
    if (errno == EEXIST && stat(path, &info) == 0 && S_ISDIR(info.st_mode))
    {
      return true;
    }
  }
  std::cerr << "Cannot create directory: " << (path != nullptr ? path : "") << std::endl;
  return false;
}

std::string
GetExtension(const char * path)
{
  if (path == nullptr)
  {
    return std::string();
  }
  const std::string            text(path);
  const std::string::size_type slash = text.rfind('/');
  // Searching from the last component keeps dots in directory names out: "a.d/b" gives an empty
  // result.
  const std::string::size_type start = (slash == std::string::npos) ? 0 : slash + 1;
  const std::string::size_type dot = text.find('.', start);
  if (dot == std::string::npos || text.back() == '.')
  {
    return std::string();
  }
  return text.substr(dot + 1);
}

} // namespace vexa
