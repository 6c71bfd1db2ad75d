/*
 * Puts images and text on disk under a temporary name and renames the result to its final name
 * once it is complete, so a reader does not meet a half-written file there. Header formats with a
 * separate voxel file are the exception for partial names, which then equal the final name. The
 * image overloads share one template that compresses, checks and commits; text goes through the
 * partial name and commit functions directly. Write failures reported by ITK or the stream surface
 * as std::runtime_error naming the requested file, not the temporary one.
 */
#include "phantom/PhantomIO.h"

#include "common/MetaImageCheck.h"

#include <itkImageFileWriter.h>
#include <itkImageIOFactory.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace vexa
{

namespace
{

template<typename TImage>
void
WriteCompressed(const std::string & fileName, const TImage * image, int compressionLevel)
{
  PartialFileName(fileName); // raises when the directory is missing
  // Registered, so that an interrupt removes it.
  AtomicFile  file(fileName);
  // Stays empty on success. Both the ITK exception and the length check fill it, so a single test
  // decides whether the file may be committed.
  std::string reason;
  try
  {
    auto writer = itk::ImageFileWriter<TImage>::New();
    writer->SetInput(image);
    writer->SetFileName(file.TemporaryName());
    writer->UseCompressionOn();
    writer->SetCompressionLevel(compressionLevel);
    writer->Update();
    // The writer does not check its stream: a full disk leaves a short file.
    if (IsMetaImageFileName(fileName))
    {
      reason = DescribeIncompleteMetaImageFile(file.TemporaryName());
    }
  }
  catch (const itk::ExceptionObject & e)
  {
    reason = OneLine(e.GetDescription());
  }
  if (!reason.empty())
  {
    throw std::runtime_error("cannot write " + fileName + ": " + IncompleteWriteReason(fileName, reason));
  }
  try
  {
    file.Commit();
  }
  catch (const std::runtime_error &)
  {
    throw std::runtime_error("cannot write " + fileName + ": renaming the finished file into place failed");
  }
}

} // namespace

void
PrepareImageWriting()
{
  // The returned object is dropped: the call is made for its effect on ITK's factory set-up, on
  // the calling thread before background writers use it. No file is created.
  itk::ImageIOFactory::CreateImageIO("prepare.mha", itk::ImageIOFactory::IOFileModeEnum::WriteMode);
}

// With process id 42, "out/labels.mha" gives "out/.labels.partial-42.mha". Staying in the target's
// directory keeps the later rename within one file system, and keeping the extension last lets ITK
// still choose the format by name.
std::string
PartialFileName(const std::string & fileName)
{
  const std::filesystem::path path(fileName);
  const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
  if (!std::filesystem::is_directory(directory))
  {
    throw std::runtime_error("cannot write " + fileName + ": " + directory.string() + " is not a directory");
  }
  std::string       stem = path.filename().string();
  std::string       extension;
  // Splitting at the first dot keeps a double extension whole: "scan.nii.gz" becomes "scan" and
  // ".nii.gz". A leading dot belongs to the stem.
  const std::size_t dot = stem.find('.');
  if (dot != std::string::npos && dot > 0)
  {
    extension = stem.substr(dot);
    stem = stem.substr(0, dot);
  }
  // Formats that keep the voxels in a second file name it in the header, so
  // a renamed header would point at the wrong file: they are written in place.
  if (extension == ".mhd" || extension == ".hdr" || extension == ".nhdr")
  {
    return fileName;
  }
  const std::string name = "." + stem + ".partial-" + std::to_string(::getpid()) + extension;
  return (path.parent_path() / name).string();
}

void
CommitPartialFile(const std::string & partial, const std::string & fileName)
{
  // Formats written in place have nothing to rename.
  if (partial == fileName)
  {
    return;
  }
  if (std::rename(partial.c_str(), fileName.c_str()) != 0)
  {
    std::remove(partial.c_str());
    throw std::runtime_error("cannot write " + fileName + ": renaming the finished file into place failed");
  }
}

void
WritePhantomImage(const std::string & fileName, const LabelImageType * image, int compressionLevel)
{
  WriteCompressed(fileName, image, compressionLevel);
}

void
WritePhantomImage(const std::string & fileName, const UShortPhantomImageType * image, int compressionLevel)
{
  WriteCompressed(fileName, image, compressionLevel);
}

void
WritePhantomImage(const std::string & fileName, const FloatImageType * image, int compressionLevel)
{
  WriteCompressed(fileName, image, compressionLevel);
}

void
WritePhantomImage(const std::string & fileName, const GraySliceType * image, int compressionLevel)
{
  WriteCompressed(fileName, image, compressionLevel);
}

void
WritePhantomImage(const std::string & fileName, const ColourSliceType * image, int compressionLevel)
{
  WriteCompressed(fileName, image, compressionLevel);
}

void
WritePhantomText(const std::string & fileName, const std::string & text)
{
  const std::string partial = PartialFileName(fileName);
  {
    std::ofstream out(partial, std::ios::out | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so the test below also catches an error that shows only then, as
    // well as a failed open.
    out.close();
    if (!out)
    {
      std::remove(partial.c_str());
      throw std::runtime_error("cannot write " + fileName);
    }
  }
  CommitPartialFile(partial, fileName);
}

void
MakeDirectories(const std::string & path)
{
  std::error_code error;
  std::filesystem::create_directories(path, error);
  // The outcome decides, not the error code, which only adds detail to the message; an existing
  // directory is accepted.
  if (!std::filesystem::is_directory(path))
  {
    throw std::runtime_error("cannot create directory " + path + (error ? ": " + error.message() : ""));
  }
}

std::string
AbsolutePath(const std::string & path)
{
  std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
  // Normalising keeps a trailing slash: "/data/x/../a/" becomes "/data/a/" and then "/data/a". The
  // size test preserves the root "/".
  while (absolute.size() > 1 && absolute.back() == '/')
  {
    absolute.pop_back();
  }
  return absolute;
}

} // namespace vexa
