// kelvane-report: the visual summary of a finished run, written into its
// directory.

#include "phantom/CommandLine.h"
#include "report/RunDirectory.h"
#include "report/RunReport.h"

#include <iostream>

namespace
{

vexa::CommandLine
Declare()
{
  vexa::CommandLine cmd("kelvane-report", "write the report of a finished kelvane run");
  cmd.AddArgument("run", "The output directory of one finished kelvane run.");
  cmd.AddDescription("Writes <name>_report.html and <name>_preview.png into the run directory: slices through the "
                     "tumour with the truth overlaid, the displacement, the healthy and the diseased T1, and a table "
                     "of volumes, displacements, infiltration reach, the logged run time and the parameters. The "
                     "page opens in any browser without network or scripts.");
  cmd.AddOption("run-name", "NAME", "The dataset name of the run to take, when the directory holds several runs.");
  return cmd;
}

// Resolves the run, writes its report and only then prints the path, so the printed line means
// that WriteRunReport returned without throwing.
int
Report(const vexa::CommandLine & cmd)
{
  // The run name is optional and falls back to an empty string. From here on the path and name
  // come from run, not from the raw arguments, so the report and the printed path refer to the
  // same run.
  const vexa::RunDirectory run(cmd.GetArgument(0), cmd.GetValue("run-name", ""));
  vexa::WriteRunReport(run.GetPath(), run.GetName());
  std::cout << cmd.GetName() << ": wrote " << run.File("_report.html") << std::endl;
  return 0;
}

} // namespace

int
main(int argc, char ** argv)
{
  return Declare().Run(argc, argv, Report);
}
