// Feeds arbitrary bytes to the parameter file reader. A file that parses into
// valid parameters must survive a write and a second read unchanged: the copy
// a run writes into its output directory has to be readable.

#include "params/ParametersXML.h"

#include "itkMacro.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

std::string g_Input;
std::string g_Copy;
std::string g_CopyAgain;

std::string
ReadWhole(const std::string & path)
{
  std::ifstream     in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

[[noreturn]] void
Fail(const char * what)
{
  std::fprintf(stderr, "round trip broken: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
  const char * base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string  pattern = std::string(base) + "/kelvane-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
  {
    std::abort();
  }
  g_Input = pattern + "/input.xml";
  g_Copy = pattern + "/copy.xml";
  g_CopyAgain = pattern + "/copy-again.xml";
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  {
    std::ofstream out(g_Input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  vexa::ZuvazAzoulationParameters::Pointer p;
  try
  {
    p = vexa::ReadParametersXML(g_Input.c_str());
  }
  catch (const itk::ExceptionObject &)
  {
    return 0;
  }
  if (p.IsNull())
  {
    return 0;
  }
  std::ostringstream listing;
  p->PrintParameters(listing);
  if (!vexa::WriteParametersXML(g_Copy.c_str(), p))
  {
    return 0;
  }
  vexa::ZuvazAzoulationParameters::Pointer back;
  try
  {
    back = vexa::ReadParametersXML(g_Copy.c_str());
  }
  catch (const itk::ExceptionObject & e)
  {
    std::fprintf(stderr, "%s\n", e.GetDescription());
    Fail("the copy does not parse");
  }
  if (back.IsNull())
  {
    Fail("the copy has no root");
  }
  if (back->GetDatasetName() != p->GetDatasetName() || back->GetInputDirectory() != p->GetInputDirectory() ||
      back->GetOutputDirectory() != p->GetOutputDirectory() ||
      back->GetDeformationSeedFileName() != p->GetDeformationSeedFileName() ||
      back->GetContrastEnhancementType() != p->GetContrastEnhancementType() ||
      back->GetQHullFlag() != p->GetQHullFlag() || back->GetDrawBackground() != p->GetDrawBackground())
  {
    Fail("a text or flag changed");
  }
  // Reals are stored to 6 digits, so the copy of the copy must be identical.
  if (!vexa::WriteParametersXML(g_CopyAgain.c_str(), back) || ReadWhole(g_Copy) != ReadWhole(g_CopyAgain))
  {
    Fail("the copy of the copy differs");
  }
  return 0;
}
