#include "xmlio/ParametersXML.h"

#include "common/PathUtilities.h"
#include "xmlio/ZuvazAzoulationParametersXMLFileReader.h"
#include "xmlio/ZuvazAzoulationParametersXMLFileWriter.h"

#include <string>
#include <sys/stat.h>

namespace vexa
{

namespace
{

// The XML parser opens a directory or a device as if it were a file and then
// fails with a message that names neither; such paths are refused up front in
// the form of the parser's own "Can't open" message.
void
RefuseNonRegularFile(const char * fileName)
{
  struct stat info;
  if (fileName == nullptr || stat(fileName, &info) != 0 || S_ISREG(info.st_mode))
  {
    return; // the parser reports missing and unreadable files itself
  }
  const std::string reason = S_ISDIR(info.st_mode) ? ": is a directory" : ": is not a regular file";
  throw itk::ExceptionObject(
    __FILE__, __LINE__, std::string("Can't open ") + fileName + reason + "\n", "ReadParametersXML");
}

} // namespace

ZuvazAzoulationParameters::Pointer
ReadParametersXML(const char * fileName)
{
  RefuseNonRegularFile(fileName);
  auto reader = ZuvazAzoulationParametersXMLFileReader::New();
  reader->SetFilename(fileName);
  reader->parse();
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
