// Feeds arbitrary bytes to the diffusion tensor reader, as a MetaImage file.

#include "FuzzInputFile.h"

#include "dti/DTImageReader.h"

#include <stdexcept>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  const std::string file = vexa_fuzz::WriteInput(data, size, "dti.mha");
  try
  {
    auto reader = vexa::DTImageReader::New();
    reader->ReadFile(file.c_str());
    if (reader->GetOutput() == nullptr)
    {
      std::abort();
    }
  }
  catch (const itk::ExceptionObject &)
  {
  }
  catch (const std::runtime_error &)
  {
  }
  return 0;
}
