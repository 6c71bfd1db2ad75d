#ifndef vexa_BackgroundWrites_h
#define vexa_BackgroundWrites_h

#include "common/ImageIO.h"
#include "common/ImageOnGrid.h"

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
};

// Writes image to fileName in the background with one of the ImageIO writers.
template<typename TImage>
void
WriteInBackground(const std::string & fileName,
                  const TImage *      image,
                  void (*write)(const std::string &, const TImage *) = &WriteImage)
{
  BackgroundWrites::Submit([fileName, view = ShareImagePixels(image), write] { write(fileName, view); });
}

} // namespace vexa

#endif
