/*
 * Turns a program's argument list into checked option values and positional arguments, and builds
 * the help text from the same declarations. A caller first declares arguments, options and
 * description paragraphs, then calls Run, which parses the words and hands the object to a body
 * that reads the results. Parsing stores plain text; the static Parse functions convert it to
 * numbers when the body asks for them. Bad input at either stage throws std::invalid_argument,
 * which Run turns into one message on the error stream and exit status 1.
 */
#include "phantom/CommandLine.h"

#include "phantom/PhantomIO.h"

#include <itkMacro.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace vexa
{

namespace
{

// Wraps text to the width, each line starting with the indent.
std::string
Wrap(const std::string & text, const std::string & indent, std::size_t width = 79)
{
  // Extraction with >> splits at any white space, so line breaks and repeated spaces in the text
  // collapse to single spaces, and empty text gives an empty result.
  std::istringstream words(text);
  std::string        word;
  std::string        out;
  std::string        line = indent;
  while (words >> word)
  {
    // The extra 1 is the joining space: at width 79 a line of 70 characters still takes a word of
    // 8 but not one of 9. The first test keeps a word longer than the width from leaving an empty
    // line before it; such a word overruns uncut.
    if (line.size() > indent.size() && line.size() + 1 + word.size() > width)
    {
      out += line + "\n";
      line = indent;
    }
    line += (line.size() > indent.size() ? " " : "") + word;
  }
  if (line.size() > indent.size())
  {
    out += line + "\n";
  }
  return out;
}

} // namespace

CommandLine::CommandLine(std::string name, std::string synopsis)
  : m_Name(std::move(name))
  , m_Synopsis(std::move(synopsis))
{
  // Registered here so that every program has it and it heads the option list.
  this->AddOption("help", "", "Print this help and exit.");
}

void
CommandLine::AddDescription(const std::string & paragraph)
{
  m_Description.push_back(paragraph);
}

void
CommandLine::AddArgument(const std::string & name, const std::string & description)
{
  m_Arguments.push_back({ name, description });
}

void
CommandLine::AddOption(const std::string & name, const std::string & valueName, const std::string & description)
{
  m_Options.push_back({ name, valueName, description });
}

// The pointer refers into m_Options, so adding an option afterwards may invalidate it.
const CommandLine::Option *
CommandLine::FindOption(const std::string & name) const
{
  for (const Option & o : m_Options)
  {
    if (o.name == name)
    {
      return &o;
    }
  }
  return nullptr;
}

// Returns false when help is requested, at once and before the arguments are counted, so help
// works without the required arguments. An error in an earlier word still throws first.
bool
CommandLine::Parse(int argc, const char * const * argv)
{
  m_Values.clear();
  m_Given.clear();
  bool optionsEnded = false;
  for (int i = 0; i < argc; ++i)
  {
    const std::string word = argv[i];
    if (!optionsEnded && word == "--")
    {
      optionsEnded = true;
      continue;
    }
    // A lone "-" counts as an argument, but a negative number such as -5 reads as an option unless
    // it follows "--".
    if (optionsEnded || word.size() < 2 || word[0] != '-')
    {
      m_Given.push_back(word);
      continue;
    }
    // One dash or two give the same name. The split below is at the first equals sign, so --a=b=c
    // yields the value "b=c".
    std::string       name = word.substr(word[1] == '-' ? 2 : 1);
    std::string       value;
    bool              inlineValue = false;
    const std::size_t equals = name.find('=');
    if (equals != std::string::npos)
    {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      inlineValue = true;
    }
    const Option * option = this->FindOption(name);
    if (option == nullptr)
    {
      throw std::invalid_argument("unknown option \"" + word + "\" (see --help)");
    }
    if (option->name == "help")
    {
      return false;
    }
    if (m_Values.count(name) != 0)
    {
      throw std::invalid_argument("option --" + name + " given more than once");
    }
    if (option->valueName.empty())
    {
      if (inlineValue)
      {
        throw std::invalid_argument("option --" + name + " takes no value");
      }
    }
    else if (!inlineValue)
    {
      if (i + 1 >= argc)
      {
        throw std::invalid_argument("option --" + name + " needs a value (" + option->valueName + ")");
      }
      // The next word is taken whatever it looks like, which lets a value start with a minus sign;
      // advancing i keeps it from being parsed again.
      value = argv[++i];
    }
    // A flag is stored with an empty value, so its presence in the map is what Has reports.
    m_Values[name] = value;
  }
  if (m_Given.size() != m_Arguments.size())
  {
    std::ostringstream message;
    message << "expected " << m_Arguments.size() << " argument" << (m_Arguments.size() == 1 ? "" : "s") << ", got "
            << m_Given.size() << " (see --help)";
    throw std::invalid_argument(message.str());
  }
  return true;
}

int
CommandLine::Run(int argc, const char * const * argv, const std::function<int(const CommandLine &)> & body)
{
  try
  {
    // Skips the program name, which Parse would otherwise count as an argument.
    if (!this->Parse(argc - 1, argv + 1))
    {
      std::cout << this->GetHelp();
      return 0;
    }
    // The body runs inside the try block, so a missing option or malformed number found there is
    // reported like a parsing error.
    return body(*this);
  }
  catch (const itk::ExceptionObject & e)
  {
    // This handler must precede the next one, because ITK's exception class derives from
    // std::exception.
    std::cerr << m_Name << ": error: " << OneLine(e.GetDescription()) << std::endl;
  }
  catch (const std::exception & e)
  {
    std::cerr << m_Name << ": error: " << e.what() << std::endl;
  }
  return 1;
}

bool
CommandLine::Has(const std::string & option) const
{
  return m_Values.count(option) != 0;
}

// The reference points into the stored values and lasts until the next Parse clears them.
const std::string &
CommandLine::GetValue(const std::string & option) const
{
  const auto found = m_Values.find(option);
  if (found == m_Values.end())
  {
    throw std::invalid_argument("option --" + option + " is required (see --help)");
  }
  return found->second;
}

std::string
CommandLine::GetValue(const std::string & option, const std::string & fallback) const
{
  const auto found = m_Values.find(option);
  return found == m_Values.end() ? fallback : found->second;
}

const std::string &
CommandLine::GetArgument(unsigned int i) const
{
  return m_Given.at(i);
}

std::string
CommandLine::GetHelp() const
{
  std::string help = m_Name + ": " + m_Synopsis + "\n\nUSAGE\n\n";
  std::string usage = m_Name + " [options]";
  for (const Argument & a : m_Arguments)
  {
    usage += " <" + a.name + ">";
  }
  help += "  " + usage + "\n\n";
  for (const Argument & a : m_Arguments)
  {
    help += "  " + a.name + "\n" + Wrap(a.description, "      ");
  }
  if (!m_Description.empty())
  {
    help += "\nDESCRIPTION\n\n";
    for (std::size_t i = 0; i < m_Description.size(); ++i)
    {
      help += (i > 0 ? "\n" : "") + Wrap(m_Description[i], "  ");
    }
  }
  help += "\nOPTIONS\n\n";
  for (const Option & o : m_Options)
  {
    help += "  --" + o.name + (o.valueName.empty() ? "" : " " + o.valueName) + "\n" + Wrap(o.description, "      ");
  }
  return help;
}

unsigned int
CommandLine::ParseUnsigned(const std::string & option, const std::string & text)
{
  // strtoull reports overflow only through errno and never resets it, so a stale value would
  // reject good input.
  errno = 0;
  char *                   end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // The sign test is needed because strtoull accepts a minus and wraps the result. The end test
  // rejects trailing characters, as in "12a".
  if (text.empty() || text[0] == '-' || text[0] == '+' || *end != '\0' || errno != 0 || v > 4294967295ull)
  {
    throw std::invalid_argument("option --" + option + ": \"" + text + "\" is not a whole number from 0 to 4294967295");
  }
  return static_cast<unsigned int>(v);
}

double
CommandLine::ParseNumber(const std::string & option, const std::string & text)
{
  errno = 0;
  char *       end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod accepts "inf" and "nan" without an error, hence the finite test.
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v))
  {
    throw std::invalid_argument("option --" + option + ": \"" + text + "\" is not a number");
  }
  return v;
}

std::vector<double>
CommandLine::ParseTriple(const std::string & option, const std::string & text, bool allowSingle)
{
  std::vector<double> values;
  std::size_t         start = 0;
  while (true)
  {
    const std::size_t comma = text.find(',', start);
    // An empty piece, as in "1,,3" or after a trailing comma, fails in ParseNumber before the
    // count is checked.
    values.push_back(
      ParseNumber(option, text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos)
    {
      break;
    }
    start = comma + 1;
  }
  if (values.size() == 1 && allowSingle)
  {
    // A single number stands for all three axes: "2" becomes 2, 2, 2.
    values.assign(3, values[0]);
  }
  if (values.size() != 3)
  {
    throw std::invalid_argument("option --" + option + ": \"" + text + "\" is not three numbers x,y,z" +
                                (allowSingle ? " or one number" : ""));
  }
  return values;
}

} // namespace vexa
