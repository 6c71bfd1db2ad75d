#ifndef vexa_RunReport_h
#define vexa_RunReport_h

#include <string>
#include <utility>
#include <vector>

namespace vexa
{

// Seconds spent in each stage of a run, in run order.
using StageTimes = std::vector<std::pair<std::string, double>>;

// Writes "<name>_report.html" and "<name>_preview.png" into a finished run's
// directory: slices through the tumour's centroid, the truth overlaid, the
// displacement, a healthy-versus-diseased T1, and a table of volumes,
// displacements, infiltration reach, stage times and parameters. The page
// needs neither network nor scripts. Stage times are only known to the run
// itself; without them the page shows the total the log records. Each file
// replaces an older one only when complete. Failures raise
// std::runtime_error or itk::ExceptionObject.
// An empty datasetName takes the directory's only run.
void
WriteRunReport(const std::string & runDirectory,
               const std::string & datasetName = std::string(),
               const StageTimes &  stageTimes = StageTimes());

} // namespace vexa

#endif
