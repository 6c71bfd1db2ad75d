#ifndef vexa_BackgroundWrites_h
#define vexa_BackgroundWrites_h

#include "kelvane/ImageIO.h"

#include <itkImage.h>

#include <functional>
#include <string>

namespace vexa
{

// Output files written on background threads while the run goes on: the
// compression of a volume takes seconds on one core, and several files
// compress at once. A submitted write owns what it writes; the volume must
// not change afterwards. Wait() blocks until every write has finished and
// rethrows the first failure in submission order, so a run reports a failed
// write before it reports success.
class BackgroundWrites
{
public:
  // Queues write, or runs it at once while background writing is off (the
  // default, so that a stage called on its own has written its files when it
  // returns).
  static void
  Submit(std::function<void()> write);

  // Switches background writing on with at most `workers` writes at a time,
  // or off with 0 (after waiting for the queued writes, whose failures are
  // then dropped: switch off after Wait()).
  static void
  SetNumberOfWorkers(unsigned int workers);

  static void
  Wait();

  // An image object of its own on the same pixel buffer and with the same
  // header entries, for a writer's
  // pipeline: the writer sets regions on its input, which would race with
  // the run's own filters on the original object.
  template<typename TImage>
  static typename TImage::Pointer
  View(const TImage * image)
  {
    typename TImage::Pointer view = TImage::New();
    view->CopyInformation(image);
    // A volume read from a file carries the reader's entries into the header.
    view->SetMetaDataDictionary(image->GetMetaDataDictionary());
    view->SetRegions(image->GetLargestPossibleRegion());
    view->SetPixelContainer(const_cast<typename TImage::PixelContainer *>(image->GetPixelContainer()));
    return view;
  }
};

// Writes image to fileName in the background with one of the ImageIO writers.
template<typename TImage>
void
WriteInBackground(const std::string & fileName,
                  const TImage *      image,
                  void (*write)(const std::string &, const TImage *) = &WriteImage)
{
  BackgroundWrites::Submit([fileName, view = BackgroundWrites::View(image), write] { write(fileName, view); });
}

} // namespace vexa

#endif
