/*
 * Looks a mode name up in a fixed table and reports through the return value whether it matched.
 */
#include "imaging/EnhancementMode.h"

#include "common/NamedChoice.h"

namespace vexa
{

bool
ParseEnhancementMode(const std::string & name, EnhancementMode & mode)
{
  return ParseNamedChoice(
    name,
    { { "none", EnhancementMode::None }, { "ring", EnhancementMode::Ring }, { "uniform", EnhancementMode::Uniform } },
    mode);
}

} // namespace vexa
