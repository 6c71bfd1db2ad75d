/*
 * Converts between parameter objects and XML files by handing the work to a reader and a writer
 * class; values are checked only on writing.
 */
#include "params/ParametersXML.h"

#include "common/PathUtilities.h"
#include "params/ZuvazAzoulationParametersXMLFileReader.h"
#include "params/ZuvazAzoulationParametersXMLFileWriter.h"

#include <string>

namespace vexa
{

ZuvazAzoulationParameters::Pointer
ReadParametersXML(const char * fileName)
{
  auto reader = ZuvazAzoulationParametersXMLFileReader::New();
  reader->SetFilename(fileName);
  reader->parse();
  // Taking a reference here keeps the object alive when the reader is released on return.
  ZuvazAzoulationParameters::Pointer p = reader->GetOutputObject();
  return p;
}

bool
WriteParametersXML(const char * fileName, ZuvazAzoulationParameters * p)
{
  if (p == nullptr || !p->CheckValues())
  {
    return false;
  }
  // A null name becomes an empty string, because building a std::string from null is undefined.
  std::string target(fileName != nullptr ? fileName : "");
  if (GetExtension(target.c_str()) != "xml")
  {
    target += ".xml";
  }
  auto writer = ZuvazAzoulationParametersXMLFileWriter::New();
  writer->SetFilename(target.c_str());
  writer->SetObject(p);
  writer->WriteFile();
  return true;
}

} // namespace vexa
