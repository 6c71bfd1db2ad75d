#ifndef vexa_ITKErrorMacro_h
#define vexa_ITKErrorMacro_h

#include "common/GridCheck.h"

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

// Throws as above unless image holds pixel data for its whole grid; name, a
// string or several streamed parts, starts the message:
//   vexaITKRequirePixelDataMacro(input, "Tensor volume for " << fileName);
#define vexaITKRequirePixelDataMacro(image, name)                                                                      \
  do                                                                                                                   \
  {                                                                                                                    \
    if (!::vexa::HoldsPixelData(image))                                                                                \
    {                                                                                                                  \
      vexaITKErrorMacro(<< name << " holds no pixel data for its grid " << ::vexa::DescribeGrid(image));               \
    }                                                                                                                  \
  } while (false)

// Throws as above unless image, read at the voxel indices of reference, lies
// on its grid and holds pixel data for all of it:
//   vexaITKRequireGridMacro(field, "Deformation field", input, "the tensor volume");
#define vexaITKRequireGridMacro(image, name, reference, referenceName)                                                 \
  do                                                                                                                   \
  {                                                                                                                    \
    if (!::vexa::SameGrid(image, reference))                                                                           \
    {                                                                                                                  \
      vexaITKErrorMacro(<< name << " on grid " << ::vexa::DescribeGrid(image) << " does not match " << referenceName   \
                        << " on grid " << ::vexa::DescribeGrid(reference));                                            \
    }                                                                                                                  \
    vexaITKRequirePixelDataMacro(image, name);                                                                         \
  } while (false)

#endif
