#ifndef vexa_FuzzInputFile_h
#define vexa_FuzzInputFile_h

// The readers take file names: each input goes to a file in a directory of
// the fuzzer's own (in memory where possible). An input that holds the marker
// "@@DATA@@" is split there: what follows becomes the file "data.raw" beside
// it, so that headers naming an external data file find one. Included by
// exactly one source of each fuzz target, which it gives its initialisation.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace vexa_fuzz
{

inline std::string &
Directory()
{
  static std::string directory;
  return directory;
}

inline void
MakeDirectory()
{
  const char * base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string  pattern = std::string(base) + "/kelvane-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
  {
    std::abort();
  }
  Directory() = pattern;
}

inline std::string
WriteInput(const uint8_t * data, size_t size, const std::string & name)
{
  const std::string input(reinterpret_cast<const char *>(data), size);
  const std::string marker = "@@DATA@@";
  const std::size_t split = input.find(marker);
  const std::string path = Directory() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << input.substr(0, split);
  const std::string raw = Directory() + "/data.raw";
  if (split != std::string::npos)
  {
    std::ofstream(raw, std::ios::binary | std::ios::trunc) << input.substr(split + marker.size());
  }
  else
  {
    std::remove(raw.c_str());
  }
  return path;
}

} // namespace vexa_fuzz

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
  vexa_fuzz::MakeDirectory();
  return 0;
}

#endif
