/*
 * Replaces a file by writing a scratch copy, closing it and renaming it, in that order, and
 * deletes the copy when a step fails.
 */
#include "report/TextFile.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace vexa
{

void
WriteTextFileAtomically(const std::string & path, const std::string & text)
{
  const std::string scratch = path + ".tmp-" + std::to_string(::getpid());
  std::ofstream     out(scratch, std::ios::out | std::ios::trunc | std::ios::binary);
  out << text;
  out.close();
  // Closing flushes the buffer, so a full disk may show only at this test.
  if (!out || std::rename(scratch.c_str(), path.c_str()) != 0)
  {
    std::remove(scratch.c_str());
    throw std::runtime_error("cannot write " + path);
  }
}

} // namespace vexa
