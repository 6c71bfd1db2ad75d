#ifndef vexa_ZuvazAzoulationParametersXMLFileReader_h
#define vexa_ZuvazAzoulationParametersXMLFileReader_h

#include "params/ZuvazAzoulationParameters.h"

#include "itkXMLFile.h"

#include <string>

namespace vexa
{

/** Reads a parameter file (root element "tumor-simulation-parameters", one
 * child element per setting, names compared without regard to case) into a
 * ZuvazAzoulationParameters object.
 *
 * Values are the element's character data, untrimmed; numbers follow atol /
 * atof, so malformed numbers give their leading numeric part or 0. Unknown
 * elements are ignored. The output object exists once the root element has
 * ended; until then GetOutputObject() is null. Parse errors raise
 * itk::ExceptionObject. */
class ZuvazAzoulationParametersXMLFileReader : public itk::XMLReader<ZuvazAzoulationParameters>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ZuvazAzoulationParametersXMLFileReader);

  using Self = ZuvazAzoulationParametersXMLFileReader;
  using Superclass = itk::XMLReader<ZuvazAzoulationParameters>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  // Messages built from the class name have always read "Self"; kept so that
  // scripts matching them keep working.
  itkTypeMacro(Self, Superclass);

  /** True when the file exists, is not a directory and is not empty. */
  int
  CanReadFile(const char * name) override;

  /** Reads the whole file named by SetFilename and feeds it to the XML
   * parser. Raises itk::ExceptionObject naming the file when it cannot be
   * opened (also when it is a directory or a device) or is not well-formed;
   * a document that simply ends early leaves the output object null. */
  void
  parse();

  /** Parses the file, as parse() does. */
  void
  GenerateOutputInformation() override;

  void
  StartElement(const char * name, const char ** atts) override;
  void
  EndElement(const char * name) override;
  void
  CharacterDataHandler(const char * inData, int inLength) override;

protected:
  ZuvazAzoulationParametersXMLFileReader() = default;
  ~ZuvazAzoulationParametersXMLFileReader() override = default;

private:
  ZuvazAzoulationParameters::Pointer m_Parameters;
  // The base class keeps only a raw pointer to its output; this reference keeps
  // the object alive when a later root start replaces the one under
  // construction.
  ZuvazAzoulationParameters::Pointer m_Output;
  std::string                        m_Buffer;
  std::string                        m_ValueError; // the first number out of its range
};

} // namespace vexa

#endif
