// Feeds arbitrary bytes to the MetaImage check and, where it accepts them, to
// the image readers of every type the simulation reads. Whatever the check
// lets through must read without a crash or a hang, and give an image of the
// size the check found.

#include "FuzzInputFile.h"

#include "common/ImageIO.h"
#include "common/MetaImageCheck.h"

#include <cstdlib>
#include <stdexcept>

namespace
{

template<typename TImage>
void
ReadAndCompare(TImage * image, const vexa::MetaImageFileHeader & header)
{
  const auto size = image->GetLargestPossibleRegion().GetSize();
  for (unsigned int axis = 0; axis < 3; ++axis)
  {
    if (size[axis] != header.size[axis])
    {
      std::abort();
    }
  }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  const std::string         file = vexa_fuzz::WriteInput(data, size, "input.mha");
  vexa::MetaImageFileHeader header;
  try
  {
    header = vexa::CheckMetaImageFile(file);
  }
  catch (const std::runtime_error &)
  {
    return 0;
  }
  try
  {
    if (header.channels == 3)
    {
      ReadAndCompare(vexa::ReadDisplacementField(file).GetPointer(), header);
    }
    else if (header.channels == 1)
    {
      ReadAndCompare(vexa::ReadFloatImage(file).GetPointer(), header);
      if (header.elementType == "MET_UCHAR")
      {
        ReadAndCompare(vexa::ReadLabelImage(file).GetPointer(), header);
      }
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
