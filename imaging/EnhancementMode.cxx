#include "imaging/EnhancementMode.h"

namespace vexa
{

std::string
LowerCaseAscii(std::string text)
{
  for (char & c : text)
  {
    if (c >= 'A' && c <= 'Z')
    {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

bool
ParseEnhancementMode(const std::string & name, EnhancementMode & mode)
{
  const std::string lower = LowerCaseAscii(name);
  if (lower == "none")
  {
    mode = EnhancementMode::None;
    return true;
  }
  if (lower == "ring")
  {
    mode = EnhancementMode::Ring;
    return true;
  }
  if (lower == "uniform")
  {
    mode = EnhancementMode::Uniform;
    return true;
  }
  return false;
}

} // namespace vexa
