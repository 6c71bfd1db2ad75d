#ifndef vexa_PhantomIO_h
#define vexa_PhantomIO_h

#include "common/AtomicFile.h"
#include "common/ImageTypes.h"

#include <itkRGBPixel.h>

#include <string>

namespace vexa
{

using UShortPhantomImageType = itk::Image<unsigned short, 3>;
// The slices of the previews, written as PNG.
using GraySliceType = itk::Image<unsigned char, 2>;
using ColourSliceType = itk::Image<itk::RGBPixel<unsigned char>, 2>;

// File writing of the phantom tools. Every file is written under a temporary
// name in its directory and renamed into place only when complete, so that a
// failure never leaves a half-written file or destroys an older one. Images
// are compressed; level 1 of zlib keeps most of the size gain at a fraction
// of the time of the default level, which matters for the many volumes of a
// dataset. Failures raise std::runtime_error naming the file.
void
WritePhantomImage(const std::string & fileName, const LabelImageType * image, int compressionLevel = 1);
void
WritePhantomImage(const std::string & fileName, const UShortPhantomImageType * image, int compressionLevel = 1);
void
WritePhantomImage(const std::string & fileName, const FloatImageType * image, int compressionLevel = 1);
void
WritePhantomImage(const std::string & fileName, const GraySliceType * image, int compressionLevel = 1);
void
WritePhantomImage(const std::string & fileName, const ColourSliceType * image, int compressionLevel = 1);
void
WritePhantomText(const std::string & fileName, const std::string & text);

// ITK registers its image formats on first use, which is not safe to race:
// call this on the main thread before writing from other threads.
void
PrepareImageWriting();

// The temporary name under which fileName is written before the rename: in
// the same directory, with the same extension, so that the writer picks the
// same format.
std::string
PartialFileName(const std::string & fileName);
// Renames the finished temporary file onto fileName; raises on failure.
void
CommitPartialFile(const std::string & partial, const std::string & fileName);

// Creates the directory and its missing parents; raises naming it when it
// cannot, or when the path exists and is not a directory.
void
MakeDirectories(const std::string & path);

// path made absolute against the working directory, without "." and ".."
// components and without a trailing "/".
std::string
AbsolutePath(const std::string & path);

} // namespace vexa

#endif
