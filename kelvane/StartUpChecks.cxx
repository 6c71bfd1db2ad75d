/*
 * Two checks that either return quietly or end the run's start-up with std::runtime_error. The
 * first tries the output directory itself: it asks the file system for its name limit, then
 * creates, writes, closes and removes a probe file. The second works from the image header,
 * turning the grid size into an estimated output size and comparing it with the free space. They
 * share no state, and the second gives up without complaint when it lacks the figures for an
 * estimate.
 */
#include "kelvane/StartUpChecks.h"

#include "common/MetaImageCheck.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/statvfs.h>
#include <unistd.h>

namespace vexa
{

namespace
{

// The longest suffix of an output name, that of the enhancing truth volume.
const char * const kLongestSuffix = "_discrete_enh_truth.mha";

} // namespace

void
CheckOutputDirectory(const std::string & outputPath, const std::string & datasetName)
{
  // pathconf gives -1 when there is no limit or it can't tell; the name check is then skipped, and
  // the cast below sees positive limits only.
  const long        limit = ::pathconf(outputPath.c_str(), _PC_NAME_MAX);
  const std::string longest = datasetName + kLongestSuffix;
  if (limit > 0 && longest.size() > static_cast<std::size_t>(limit))
  {
    std::ostringstream message;
    message << "Invalid dataset name \"" << datasetName << "\": output names such as " << longest << " have "
            << longest.size() << " characters, more than the " << limit << " that " << outputPath << " allows";
    throw std::runtime_error(message.str());
  }
  const std::string probe = outputPath + ".kelvane-probe-" + std::to_string(::getpid());
  const int         fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The byte is written because creating an empty file can succeed where storing data fails. When
  // open fails, the short circuit keeps write from getting a bad descriptor.
  if (fd < 0 || ::write(fd, "x", 1) != 1)
  {
    // Copied before the clean-up, since close and unlink may overwrite errno.
    const std::string reason = std::strerror(errno);
    if (fd >= 0)
    {
      ::close(fd);
      ::unlink(probe.c_str());
    }
    throw std::runtime_error("Can not write in the output directory " + outputPath + ": " + reason);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  const bool        closed = ::close(fd) == 0;
  // Taken before unlink for the same reason as above; it has meaning only if close failed.
  const std::string reason = std::strerror(errno);
  ::unlink(probe.c_str());
  if (!closed)
  {
    throw std::runtime_error("Can not write in the output directory " + outputPath + ": " + reason);
  }
}

void
CheckFreeSpace(const std::string & outputPath, const std::string & labelsFile)
{
  MetaImageFileHeader header;
  try
  {
    header = ReadMetaImageFileHeader(labelsFile);
  }
  catch (const std::runtime_error &)
  {
    return;
  }
  struct statvfs info;
  if (::statvfs(outputPath.c_str(), &info) != 0)
  {
    return;
  }
  const std::uint64_t voxels = header.size[0] * header.size[1] * header.size[2];
  // A 256 x 256 x 256 grid has 16777216 voxels, which at 40 bytes each need 671088640 bytes.
  const std::uint64_t needed = voxels * kOutputBytesPerVoxel;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The cast makes
  // the product 64 bits wide.
  const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  if (available < needed)
  {
    std::ostringstream message;
    // The need is rounded up and the free space down, so the message can't show a need below what
    // is free: 671088640 bytes read as 672 MB.
    message << "Not enough free space in " << outputPath << ": the outputs of the " << header.size[0] << " x "
            << header.size[1] << " x " << header.size[2] << " grid need about " << (needed + 999999) / 1000000
            << " MB, " << available / 1000000 << " MB are free";
    throw std::runtime_error(message.str());
  }
}

} // namespace vexa
