#ifndef vexa_ZuvazAzoulationParametersXMLFileWriter_h
#define vexa_ZuvazAzoulationParametersXMLFileWriter_h

#include "params/ZuvazAzoulationParameters.h"

#include "itkXMLFile.h"

namespace vexa
{

/** Writes a ZuvazAzoulationParameters object as a parameter file that the
 * reader reads back to the same values (reals to 6 significant digits).
 *
 * WriteFile() raises itk::ExceptionObject when no object is set, its values
 * are invalid (CheckValues), no file name is set, or the file cannot be
 * written. The file is replaced only once it has been written completely. */
class ZuvazAzoulationParametersXMLFileWriter : public itk::XMLWriterBase<ZuvazAzoulationParameters>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ZuvazAzoulationParametersXMLFileWriter);

  using Self = ZuvazAzoulationParametersXMLFileWriter;
  using Superclass = itk::XMLWriterBase<ZuvazAzoulationParameters>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  // Messages built from the class name have always read "Self"; kept so that
  // scripts matching them keep working.
  itkTypeMacro(Self, Superclass);

  /** Always true: whether the file can be written shows only when writing. */
  int
  CanWriteFile(const char * name) override;

  /** 0 on success; failures raise. */
  int
  WriteFile() override;

protected:
  ZuvazAzoulationParametersXMLFileWriter() = default;
  ~ZuvazAzoulationParametersXMLFileWriter() override = default;

private:
  [[noreturn]] void
  RaiseError(const std::string & message) const;
};

} // namespace vexa

#endif
