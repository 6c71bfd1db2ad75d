#ifndef vexa_DatasetFiles_h
#define vexa_DatasetFiles_h

#include "dti/DiffusionTensor.h"

#include <chrono>
#include <functional>
#include <string>

namespace vexa
{

class ZuvazAzoulationParameters;

// What the tools that write a healthy-brain dataset (kelvane-phantom,
// kelvane-import) share beyond the image files of PhantomIO.

// Brain tissues in the order of the probability files and texture classes.
enum DatasetTissue
{
  White = 0,
  Gray,
  Csf,
  Dura,
  Vessel,
  TissueCount
};
constexpr const char * kProbabilityFiles[TissueCount] = { "p_white.mha",
                                                          "p_gray.mha",
                                                          "p_csf.mha",
                                                          "p_dura.mha",
                                                          "p_vessel.mha" };

// The stacked tensor file, under a temporary name first; raises
// std::runtime_error naming the file.
void
WriteDatasetTensors(const std::string & fileName, const TensorImageType * tensors);

// The dataset's params.xml, written last (its presence marks a complete
// dataset): the dataset's directory, name and seed, the run's output
// directory (empty: the dataset directory + "-output"), and beyond the
// defaults, which leave the tumour class nearly empty, a faster-growing
// infiltration over six steps, so that a run shows a ring-enhancing tumour
// around its early-infiltrated core. adjust, when given, changes the main
// job's settings before they are written (a tool whose images are not the
// phantom's).
void
WriteDatasetParameters(const std::string &                                      root,
                       const std::string &                                      datasetName,
                       const std::string &                                      runOutputDirectory,
                       const std::string &                                      seedFile,
                       const std::function<void(ZuvazAzoulationParameters &)> & adjust = {});

// The main job's magnitude-noise stddevs and the white-matter level they are
// set against, at the written scale, for T1Gad, T1, T2 and FLAIR.
constexpr double kMainJobNoiseStddev[4] = { 44.0, 92.0, 27.0, 49.0 };
constexpr double kMainJobWhiteLevel[4] = { 1220.0, 2570.0, 760.0, 1360.0 };

// The configured thread count, or every core for 0.
unsigned int
DatasetThreadCount(unsigned int configured);

// " (1.2 s)": the time since start, for progress lines.
std::string
ElapsedText(std::chrono::steady_clock::time_point start);

} // namespace vexa

#endif
