#ifndef vexa_ImageIO_h
#define vexa_ImageIO_h

#include "common/ImageTypes.h"

#include <string>

namespace vexa
{

using UShortImageType = itk::Image<unsigned short, 3>;

// Reading and writing of the run's volumes, kept in one translation unit so
// that ITK's IO templates are compiled once. Every writer switches compression
// on; the format follows from the file name (".mha": MetaImage). Reader
// failures raise itk::ExceptionObject, also for a MetaImage file that the
// check before reading refuses (common/MetaImageCheck.h). Writers write under
// a temporary name and rename it when complete; their failures raise
// std::runtime_error "Can not write <file>: <reason>". All of them may run
// on several threads at once.
LabelImageType::Pointer
ReadLabelImage(const std::string & fileName);
// Label volumes must be stored as unsigned bytes; a mask (the tumour seed)
// may be stored as any scalar type, converted by the reader.
LabelImageType::Pointer
ReadMaskImage(const std::string & fileName);
FloatImageType::Pointer
ReadFloatImage(const std::string & fileName);
DisplacementFieldType::Pointer
ReadDisplacementField(const std::string & fileName);
UShortImageType::Pointer
ReadUShortImage(const std::string & fileName);

// What identifies one version of a file: a file that changes, or another
// file put in its place, has another stamp. An unreadable file has none.
struct FileStamp
{
  bool               valid = false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long          size = 0;
  long long          modifiedSeconds = 0;
  long long          modifiedNanoseconds = 0;

  bool
  operator==(const FileStamp & other) const
  {
    return valid && other.valid && device == other.device && inode == other.inode && size == other.size &&
           modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds;
  }
};
FileStamp
StampFile(const std::string & fileName);

// ReadFloatImage for a file whose whole check passed earlier in the run,
// with the stamp it had then: while the file is unchanged the data are not
// inflated and scanned a second time before the reader inflates them.
FloatImageType::Pointer
ReadCheckedFloatImage(const std::string & fileName, const FileStamp & checked);

void
WriteImage(const std::string & fileName, const LabelImageType * image);
void
WriteImage(const std::string & fileName, const FloatImageType * image);
void
WriteImage(const std::string & fileName, const DisplacementFieldType * image);
void
WriteImage(const std::string & fileName, const UShortImageType * image);

// Linear rescale to [0, 4096], written as unsigned 16-bit.
void
WriteRescaledImage(const std::string & fileName, const FloatImageType * image);

// Probabilities as unsigned 16-bit: (int)(clamp(65535 v, 0, 65535) + 0.5).
void
WriteProbabilityImage(const std::string & fileName, const FloatImageType * image);

} // namespace vexa

#endif
