#ifndef vexa_StartUpChecks_h
#define vexa_StartUpChecks_h

#include <cstdint>
#include <string>

namespace vexa
{

// Checks a run makes before its first stage, so that what would fail only
// after minutes of work fails at once. Each raises std::runtime_error with a
// message naming what is wrong.

// Every output name (dataset name + the longest suffix) fits the file
// system's name limit in the output directory, and a probe file can be
// created and removed there.
void
CheckOutputDirectory(const std::string & outputPath, const std::string & datasetName);

// The compressed outputs of a run take about this many bytes per voxel of
// the grid (the phantoms' runs take 48 to 59).
constexpr std::uint64_t kOutputBytesPerVoxel = 40;

// The free space of the output directory holds the outputs' estimated size,
// taken from the grid in the header of labelsFile; without a readable
// header there is no estimate and the loading reports the file.
void
CheckFreeSpace(const std::string & outputPath, const std::string & labelsFile);

} // namespace vexa

#endif
