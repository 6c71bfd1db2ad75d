#ifndef vexa_RunSimulation_h
#define vexa_RunSimulation_h

#include "params/ZuvazAzoulationParameters.h"

#include <string>
#include <utility>
#include <vector>

namespace vexa
{

/** Runs one simulation: validates the parameters, creates the output
 * directory, writes the parameter copy and the log, checks the run settings,
 * runs the stages and logs the total time.
 *
 * Returns false, having written nothing, when the output directory cannot be
 * created (the reason is already on standard error). Every other failure
 * leaves by an exception: std::runtime_error for rejected settings,
 * vexa::Exception or itk::ExceptionObject from the stages. When stageTimes
 * is given, it receives the wall-clock seconds of each stage. */
bool
RunSimulation(ZuvazAzoulationParameters *                   parameters,
              std::vector<std::pair<std::string, double>> * stageTimes = nullptr);

} // namespace vexa

#endif
