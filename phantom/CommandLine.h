#ifndef vexa_CommandLine_h
#define vexa_CommandLine_h

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vexa
{

// The command-line interface of a tool, declared in one place: its synopsis,
// description, arguments and options. The help text is generated from the
// declaration, and parsing checks the command line against it, so a tool's
// usage and its documentation cannot drift apart. Misuse raises
// std::invalid_argument with a one-line message.
class CommandLine
{
public:
  CommandLine(std::string name, std::string synopsis);

  void
  AddDescription(const std::string & paragraph);
  void
  AddArgument(const std::string & name, const std::string & description);
  // An option "--name"; with a non-empty value name it takes one value
  // ("--name value" or "--name=value"), otherwise it is a flag.
  void
  AddOption(const std::string & name, const std::string & valueName, const std::string & description);

  // Parses the arguments after the program name. False when "--help" was
  // given: the caller then prints GetHelp() and stops.
  bool
  Parse(int argc, const char * const * argv);

  // The whole life of a tool's main: parses argv (program name first), prints
  // the help for "--help" and returns 0, or returns what body returns. An
  // error from either is printed as the one line "<name>: error: <message>"
  // on the error stream and returns 1. Body reads the parsed command line.
  int
  Run(int argc, const char * const * argv, const std::function<int(const CommandLine &)> & body);

  bool
  Has(const std::string & option) const;
  const std::string &
  GetValue(const std::string & option) const;
  std::string
  GetValue(const std::string & option, const std::string & fallback) const;
  const std::string &
  GetArgument(unsigned int i) const;

  std::string
  GetHelp() const;
  std::string
  GetName() const
  {
    return m_Name;
  }

  // Value parsing with messages that name the option.
  static unsigned int
  ParseUnsigned(const std::string & option, const std::string & text);
  static double
  ParseNumber(const std::string & option, const std::string & text);
  // "x,y,z"; a single number is repeated when allowSingle is set.
  static std::vector<double>
  ParseTriple(const std::string & option, const std::string & text, bool allowSingle);

private:
  struct Option
  {
    std::string name;
    std::string valueName;
    std::string description;
  };
  struct Argument
  {
    std::string name;
    std::string description;
  };

  const Option *
  FindOption(const std::string & name) const;

  std::string                        m_Name;
  std::string                        m_Synopsis;
  std::vector<std::string>           m_Description;
  std::vector<Argument>              m_Arguments;
  std::vector<Option>                m_Options;
  std::map<std::string, std::string> m_Values;
  std::vector<std::string>           m_Given;
};

} // namespace vexa

#endif
