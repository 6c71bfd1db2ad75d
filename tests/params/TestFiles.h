/*
 * Small inline helpers for tests that write a text file, read one back whole, and list a directory
 * tree as a sorted set that can be compared directly.
 */
#ifndef vexa_tests_TestFiles_h
#define vexa_tests_TestFiles_h

#include "support/ScratchDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace vexa_test
{

inline void
WriteFile(const std::string & path, const std::string & text)
{
  // Binary mode keeps newlines as given; an existing file is replaced, and a failed open is not
  // reported.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string
ReadFile(const std::string & path)
{
  std::ifstream     in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below root, as paths relative to it ("out", "out/a.xml").
inline std::set<std::string>
ListTree(const std::string & root)
{
  std::set<std::string> entries;
  for (const auto & entry : std::filesystem::recursive_directory_iterator(root))
  {
    entries.insert(std::filesystem::relative(entry.path(), root).string());
  }
  return entries;
}

} // namespace vexa_test

#endif
