#ifndef vexa_ParametersXML_h
#define vexa_ParametersXML_h

#include "params/ZuvazAzoulationParameters.h"

namespace vexa
{

/** Reads a parameter file. Null when the file holds no completed
 * "tumor-simulation-parameters" element; files that cannot be read or are not
 * well-formed XML raise itk::ExceptionObject naming the file. The values are
 * not validated. */
ZuvazAzoulationParameters::Pointer
ReadParametersXML(const char * fileName);

/** Writes p as a parameter file; ".xml" is appended unless the file name's
 * extension is exactly "xml". False, and nothing written, when p is null or
 * its values are invalid; write failures raise itk::ExceptionObject. */
bool
WriteParametersXML(const char * fileName, ZuvazAzoulationParameters * p);

} // namespace vexa

#endif
