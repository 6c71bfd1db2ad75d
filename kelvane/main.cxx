// kelvane: simulates a brain tumour in a healthy-brain dataset and writes the
// synthetic MR images with their ground truth. One argument: the parameter
// file. Exit value 0 on success, -1 on every reported failure.

#include "common/AtomicFile.h"
#include "kelvane/RunSimulation.h"
#include "params/ParametersXML.h"
#include "report/RunReport.h"

#include "itkMacro.h"
#include "itkOutputWindow.h"
#include "itkTextOutput.h"

#include <exception>
#include <iostream>
#include <string>

int
main(int argc, char * argv[])
{
  if (argc != 2)
  {
    std::cerr << "Usage: " << (argc > 0 && argv[0] != nullptr ? argv[0] : "kelvane") << " <params.xml> " << std::endl
              << std::endl;
    return -1;
  }

  // An interrupted run removes its unfinished files instead of leaving them
  // under their final names.
  vexa::InstallInterruptCleanup();

  // ITK's warnings as plain lines on standard output instead of a window.
  itk::OutputWindow::SetInstance(itk::TextOutput::New());

  try
  {
    std::cout << "Reading " << argv[1] << "..." << std::endl;
    vexa::ZuvazAzoulationParameters::Pointer parameters = vexa::ReadParametersXML(argv[1]);
    if (parameters.IsNull())
    {
      std::cerr << "Failed creating XML object, bad input file?" << std::endl;
      return -1;
    }
    // False means the output directory could not be created, which
    // MakeDirectory has already reported.
    vexa::StageTimes stageTimes;
    if (!vexa::RunSimulation(parameters, &stageTimes))
    {
      return -1;
    }
    if (parameters->GetWriteReport())
    {
      vexa::WriteRunReport(parameters->GetOutputDirectory(), parameters->GetDatasetName(), stageTimes);
    }
    return 0;
  }
  catch (const itk::ExceptionObject & e)
  {
    std::cerr << e << std::endl;
  }
  catch (const std::exception & e)
  {
    std::cerr << "Exception: " << e.what() << std::endl;
  }
  catch (const std::string & s)
  {
    std::cerr << "Exception: " << s << std::endl;
  }
  catch (...)
  {
    std::cerr << "Unknown exception" << std::endl;
  }
  return -1;
}
