#ifndef vexa_ITKErrorMacro_h
#define vexa_ITKErrorMacro_h

#include <itkMacro.h>

#include <sstream>

// Throws itk::ExceptionObject with the description
//   "itk::ERROR: " + GetNameOfClass() + "(" + this + "): " + message,
// the form the tensor classes report their errors in. ITK 5.2's own
// itkExceptionMacro writes "ITK ERROR: " instead. Use it as
//   vexaITKErrorMacro(<< "No DTI data specified");
#define vexaITKErrorMacro(x)                                                                                           \
  do                                                                                                                   \
  {                                                                                                                    \
    std::ostringstream vexa_itk_message_;                                                                              \
    vexa_itk_message_ << "itk::ERROR: " << this->GetNameOfClass() << "(" << this << "): " x;                           \
    throw ::itk::ExceptionObject(__FILE__, __LINE__, vexa_itk_message_.str(), ITK_LOCATION);                           \
  } while (false)

#endif
