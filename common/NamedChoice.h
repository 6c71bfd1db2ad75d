#ifndef vexa_NamedChoice_h
#define vexa_NamedChoice_h

#include <initializer_list>
#include <string>
#include <utility>

namespace vexa
{

// Names in the parameter file (elements and the choices they hold) compare
// without regard to ASCII letter case.
inline std::string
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

// Sets value to the choice whose (lower-case) name matches name in any letter
// case; false, leaving value alone, when none does.
template<typename T>
bool
ParseNamedChoice(const std::string & name, std::initializer_list<std::pair<const char *, T>> choices, T & value)
{
  const std::string lower = LowerCaseAscii(name);
  for (const auto & choice : choices)
  {
    if (lower == choice.first)
    {
      value = choice.second;
      return true;
    }
  }
  return false;
}

} // namespace vexa

#endif
