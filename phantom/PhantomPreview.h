#ifndef vexa_PhantomPreview_h
#define vexa_PhantomPreview_h

#include "phantom/PhantomDataset.h"

#include <string>

namespace vexa
{

// Writes PNG images of the axial, coronal and sagittal slices through the
// middle of the grid: the T1, T2 and FLAIR composites with their background
// ("t1-axial.png" ...) and the colour-coded FA ("fa-axial.png" ...), the
// patient's right on the image's left and superior up. Creates directory.
void
WritePhantomPreview(const PhantomDataset & data, const std::string & directory);

} // namespace vexa

#endif
