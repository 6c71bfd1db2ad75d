#ifndef vexa_EnhancementMode_h
#define vexa_EnhancementMode_h

#include <string>

namespace vexa
{

// How the contrast enhancement splits the tumour. The values are the ones the
// enhancement filter reports and prints.
enum class EnhancementMode : int
{
  // Sources avoid the tumour core, so only a rim takes up the agent.
  Ring = 0,
  // Sources anywhere in the tumour.
  Uniform = 1,
  // No tumour sources: only the vessels enhance.
  None = 2
};

// "ring", "uniform" or "none", in any letter case; false for anything else.
bool
ParseEnhancementMode(const std::string & name, EnhancementMode & mode);

} // namespace vexa

#endif
