/*
 * Turns an XML parameter file into a ZuvazAzoulationParameters object by running it through expat.
 * parse() loads the file into memory and hands it over in one call; expat then calls back into
 * StartElement, CharacterDataHandler and EndElement through three free functions that receive the
 * reader as user data. A root start creates the object, text gathers in m_Buffer, and an end tag
 * looks its name up in ElementRules and applies the buffered text with the matching setter. The
 * root's end publishes the object as the output. An out-of-range integer is noted in m_ValueError
 * and raised once expat has returned.
 */
#include "params/ZuvazAzoulationParametersXMLFileReader.h"

#include "common/NamedChoice.h"

#include <expat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace vexa
{

namespace
{

using Parameters = ZuvazAzoulationParameters;

// Must stay in lower case, like the names in ElementRules, because the handlers compare it with
// names already passed through LowerCaseAscii.
const char * const RootElement = "tumor-simulation-parameters";
// Kept out of ElementRules because it takes effect at the start tag, while the table is consulted
// at end tags.
const char * const DisableQHullElement = "disable-qhull";

// atol and atof as glibc defines them: leading blanks, optional sign, the
// longest numeric prefix, 0 when there is none. An integer outside
// [low, high] raises std::out_of_range instead of wrapping in the narrowing
// to the parameter's 32-bit type.
long long
ParseInteger(const std::string & text, long long low, long long high)
{
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // otherwise reject a good number.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  // ERANGE covers text too large even for long long; the bounds cover the rest. With "3000000000",
  // ParseSigned ends here with an exception (high is 2147483647), while the one-argument overload
  // accepts it (high is 4294967295).
  if (errno == ERANGE || value < low || value > high)
  {
    // Starts with a verb because EndElement puts the element and its text in front, giving
    // "deformation-iterations = 3000000000 lies outside -2147483648 to 2147483647".
    throw std::out_of_range("lies outside " + std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

// The unsigned parameters take what atol gives; a negative value keeps
// arriving as a huge one that the run's checks refuse.
long
ParseInteger(const std::string & text)
{
  // The range joins that of int and unsigned int, so "-1" passes and becomes 4294967295 in the
  // table's cast to unsigned int.
  return static_cast<long>(
    ParseInteger(text, std::numeric_limits<int>::min(), std::numeric_limits<unsigned int>::max()));
}

int
ParseSigned(const std::string & text)
{
  return static_cast<int>(ParseInteger(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

double
ParseReal(const std::string & text)
{
  // Unlike the integers, an overflowing real raises nothing: "1e999" becomes infinity and is
  // stored, and it is left to CheckValues to refuse values that are not finite.
  return std::strtod(text.c_str(), nullptr);
}

// One row of the table that ties an element name to the setter it feeds. A new setting needs a row
// here to be read and a matching line in the writer's WriteFile to be saved; an element without a
// row is skipped silently.
struct ElementRule
{
  const char * name;
  // A plain function pointer, so the lambdas in the table can capture nothing and get the object
  // and the text as arguments.
  void (*apply)(Parameters * p, const std::string & value);
};

// clang-format off
const ElementRule ElementRules[] = {
  { "dataset-name", [](Parameters * p, const std::string & v) { p->SetDatasetName(v); } },
  { "input-directory", [](Parameters * p, const std::string & v) { p->SetInputDirectory(v); } },
  { "output-directory", [](Parameters * p, const std::string & v) { p->SetOutputDirectory(v); } },
  { "deformation-seed", [](Parameters * p, const std::string & v) { p->SetDeformationSeedFileName(v); } },
  { "contrast-enhancement-type", [](Parameters * p, const std::string & v) { p->SetContrastEnhancementType(v); } },
  { "deformation-iterations",
    [](Parameters * p, const std::string & v) { p->SetDeformationIterations(ParseSigned(v)); } },
  { "infiltration-iterations",
    [](Parameters * p, const std::string & v) { p->SetInfiltrationIterations(ParseSigned(v)); } },
  { "infiltration-body-force-iterations",
    [](Parameters * p, const std::string & v) {
      p->SetInfiltrationBodyForceIterations(ParseSigned(v));
    } },
  { "deformation-initial-pressure",
    [](Parameters * p, const std::string & v) { p->SetDeformationInitialPressure(ParseReal(v)); } },
  { "deformation-kappa", [](Parameters * p, const std::string & v) { p->SetDeformationKappa(ParseReal(v)); } },
  { "deformation-damping", [](Parameters * p, const std::string & v) { p->SetDeformationDamping(ParseReal(v)); } },
  { "infiltration-time-step", [](Parameters * p, const std::string & v) { p->SetInfiltrationTimeStep(ParseReal(v)); } },
  { "infiltration-early-time",
    [](Parameters * p, const std::string & v) { p->SetInfiltrationEarlyTime(ParseReal(v)); } },
  { "infiltration-body-force-coefficient",
    [](Parameters * p, const std::string & v) { p->SetInfiltrationBodyForceCoefficient(ParseReal(v)); } },
  { "infiltration-body-force-damping",
    [](Parameters * p, const std::string & v) { p->SetInfiltrationBodyForceDamping(ParseReal(v)); } },
  { "brain-young-modulus", [](Parameters * p, const std::string & v) { p->SetBrainYoungModulus(ParseReal(v)); } },
  { "brain-poisson-ratio", [](Parameters * p, const std::string & v) { p->SetBrainPoissonRatio(ParseReal(v)); } },
  { "falx-young-modulus", [](Parameters * p, const std::string & v) { p->SetFalxYoungModulus(ParseReal(v)); } },
  { "falx-poisson-ratio", [](Parameters * p, const std::string & v) { p->SetFalxPoissonRatio(ParseReal(v)); } },
  { "infiltration-reaction-coefficient",
    [](Parameters * p, const std::string & v) { p->SetInfiltrationReactionCoefficient(ParseReal(v)); } },
  { "white-matter-tensor-multiplier",
    [](Parameters * p, const std::string & v) { p->SetWhiteMatterTensorMultiplier(ParseReal(v)); } },
  { "gray-matter-tensor-multiplier",
    [](Parameters * p, const std::string & v) { p->SetGrayMatterTensorMultiplier(ParseReal(v)); } },
  { "gad-noise-stddev", [](Parameters * p, const std::string & v) { p->SetGadNoiseStddev(ParseReal(v)); } },
  { "t1-noise-stddev", [](Parameters * p, const std::string & v) { p->SetT1NoiseStddev(ParseReal(v)); } },
  { "t2-noise-stddev", [](Parameters * p, const std::string & v) { p->SetT2NoiseStddev(ParseReal(v)); } },
  { "flair-noise-stddev", [](Parameters * p, const std::string & v) { p->SetFLAIRNoiseStddev(ParseReal(v)); } },
  { "gad-max-bias-degree",
    [](Parameters * p, const std::string & v) { p->SetGadMaxBiasDegree(static_cast<unsigned int>(ParseInteger(v))); } },
  { "t1-max-bias-degree",
    [](Parameters * p, const std::string & v) { p->SetT1MaxBiasDegree(static_cast<unsigned int>(ParseInteger(v))); } },
  { "t2-max-bias-degree",
    [](Parameters * p, const std::string & v) { p->SetT2MaxBiasDegree(static_cast<unsigned int>(ParseInteger(v))); } },
  { "flair-max-bias-degree",
    [](Parameters * p, const std::string & v) {
      p->SetFLAIRMaxBiasDegree(static_cast<unsigned int>(ParseInteger(v)));
    } },
  // The file says what to leave out: any non-zero value (atoi) disables it.
  { "disable-background",
    [](Parameters * p, const std::string & v) { p->SetDrawBackground(ParseSigned(v) == 0); } },
  { "deformation-solver-iterations",
    [](Parameters * p, const std::string & v) {
      p->SetDeformationSolverIterations(ParseSigned(v));
    } },
  { "infiltration-solver-iterations",
    [](Parameters * p, const std::string & v) {
      p->SetInfiltrationSolverIterations(ParseSigned(v));
    } },
  { "number-of-threads",
    [](Parameters * p, const std::string & v) { p->SetNumberOfThreads(static_cast<unsigned int>(ParseInteger(v))); } },
  { "deformation-solver", [](Parameters * p, const std::string & v) { p->SetDeformationSolver(v); } },
  { "infiltration-solver", [](Parameters * p, const std::string & v) { p->SetInfiltrationSolver(v); } },
  { "solver-tolerance", [](Parameters * p, const std::string & v) { p->SetSolverTolerance(ParseReal(v)); } },
  { "solver-max-iterations",
    [](Parameters * p, const std::string & v) { p->SetSolverMaxIterations(static_cast<int>(ParseInteger(v))); } },
  { "noise-model", [](Parameters * p, const std::string & v) { p->SetNoiseModel(v); } },
  { "edema-threshold", [](Parameters * p, const std::string & v) { p->SetEdemaThreshold(ParseReal(v)); } },
  { "write-report",
    [](Parameters * p, const std::string & v) { p->SetWriteReport(ParseInteger(v) != 0); } },
};
// clang-format on

} // namespace

namespace
{

// expat is a C library and takes plain functions, so these three forward to the reader. The cast
// is valid because parse() registers its own this pointer, of exactly this class, as the user
// data.
void
StartElementCallback(void * reader, const XML_Char * name, const XML_Char ** atts)
{
  static_cast<ZuvazAzoulationParametersXMLFileReader *>(reader)->StartElement(name, atts);
}

void
EndElementCallback(void * reader, const XML_Char * name)
{
  static_cast<ZuvazAzoulationParametersXMLFileReader *>(reader)->EndElement(name);
}

// The data is not null-terminated; length is the only mark of where the piece ends.
void
CharacterDataCallback(void * reader, const XML_Char * data, int length)
{
  static_cast<ZuvazAzoulationParametersXMLFileReader *>(reader)->CharacterDataHandler(data, length);
}

// Takes file and line as arguments so that the exception names the place of the failed check
// instead of this helper.
[[noreturn]] void
RaiseParseError(const char * file, unsigned int line, const std::string & description)
{
  itk::ExceptionObject e(file, line);
  e.SetDescription(description);
  throw e;
}

} // namespace

// The base class's parser leaks its expat parser whenever it raises, and opens
// a directory as if it were a file; this one frees the parser on every path and
// refuses anything but a regular file. Messages and the handling of a document
// that simply ends early (no error, no output) are those of the base class.
void
ZuvazAzoulationParametersXMLFileReader::parse()
{
  struct stat info;
  // A failing stat is not reported here; a missing file falls through to the open below, which
  // raises the plain "Can't open" message.
  if (stat(m_Filename.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
  {
    RaiseParseError(__FILE__,
                    __LINE__,
                    "Can't open " + m_Filename +
                      (S_ISDIR(info.st_mode) ? ": is a directory" : ": is not a regular file") + "\n");
  }
  // Binary mode keeps the bytes read equal to the length measured by seeking, which the gcount
  // check below relies on.
  std::ifstream input(m_Filename.c_str(), std::ios::binary | std::ios::in);
  if (input.fail())
  {
    RaiseParseError(__FILE__, __LINE__, "Can't open " + m_Filename + "\n");
  }
  input.seekg(0, std::ios::end);
  const std::streamoff length = input.tellg();
  input.seekg(0, std::ios::beg);
  // tellg gives -1 on failure, and the upper bound is there because XML_Parse takes its length as
  // an int.
  if (length < 0 || length > std::numeric_limits<int>::max())
  {
    RaiseParseError(__FILE__, __LINE__, "File Read Error");
  }
  // A reader can parse more than once; without this, a bad number from an earlier file would fail
  // the next one.
  m_ValueError.clear();
  std::vector<char> buffer(static_cast<std::size_t>(length));
  input.read(buffer.data(), length);
  if (input.gcount() != length)
  {
    RaiseParseError(__FILE__, __LINE__, "File Read Error");
  }
  input.close();

  // The deleter frees the parser on the normal return and also when one of the raises below
  // unwinds the stack.
  const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
  if (!parser)
  {
    RaiseParseError(__FILE__, __LINE__, "Can't create an XML parser for " + m_Filename + "\n");
  }
  XML_SetElementHandler(parser.get(), &StartElementCallback, &EndElementCallback);
  XML_SetCharacterDataHandler(parser.get(), &CharacterDataCallback);
  XML_SetUserData(parser.get(), this);
  // XML_FALSE tells expat that more input might follow, so an unclosed root is no error; XML_TRUE
  // would turn such an early end into one.
  if (XML_Parse(parser.get(), buffer.data(), static_cast<int>(length), XML_FALSE) == XML_STATUS_ERROR)
  {
    RaiseParseError(
      __FILE__, __LINE__, std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " " + m_Filename + "\n");
  }
  // Checked after the syntax error, which therefore wins when a file has both. The root's end may
  // already have set the output object by now, so a caller must go by the exception and not by the
  // presence of an output.
  if (!m_ValueError.empty())
  {
    RaiseParseError(__FILE__, __LINE__, m_ValueError + " in " + m_Filename + "\n");
  }
}

void
ZuvazAzoulationParametersXMLFileReader::GenerateOutputInformation()
{
  this->parse();
}

int
ZuvazAzoulationParametersXMLFileReader::CanReadFile(const char * name)
{
  struct stat info;
  if (name == nullptr || stat(name, &info) != 0)
  {
    return 0;
  }
  // Looks at file metadata only. A file without read permission can pass here and still make
  // parse() raise.
  return !S_ISDIR(info.st_mode) && info.st_size > 0;
}

void
ZuvazAzoulationParametersXMLFileReader::StartElement(const char * name, const char ** itkNotUsed(atts))
{
  // Drops the line breaks and indentation gathered since the previous tag, so that they do not
  // become part of this element's value.
  m_Buffer.clear();
  const std::string element = LowerCaseAscii(name);
  if (element == RootElement)
  {
    // A fresh object holds the defaults, so a setting absent from the file keeps its default.
    // Nothing carries over from an earlier root.
    m_Parameters = ZuvazAzoulationParameters::New();
  }
  // Presence alone disables qhull; its content is never looked at.
  if (element == DisableQHullElement && m_Parameters)
  {
    m_Parameters->DisableQHull();
  }
}

void
ZuvazAzoulationParametersXMLFileReader::EndElement(const char * name)
{
  const std::string element = LowerCaseAscii(name);
  if (element == RootElement)
  {
    // m_Output takes its reference first, which may release the previous output; the base class's
    // raw pointer is then moved to the new object at once.
    m_Output = m_Parameters;
    this->SetOutputObject(m_Output);
    return;
  }
  // Elements outside a root change nothing; nesting inside the root is not
  // tracked, so a parameter element counts wherever it stands.
  if (!m_Parameters)
  {
    return;
  }
  for (const ElementRule & rule : ElementRules)
  {
    if (element == rule.name)
    {
      // Raised only after the parse: an exception must not cross expat.
      try
      {
        // When the number is out of range the exception leaves before the setter is called, so the
        // setting keeps its earlier value and parsing goes on with the next element.
        rule.apply(m_Parameters, m_Buffer);
      }
      catch (const std::out_of_range & e)
      {
        // Keeps the first bad value only; later ones do not overwrite the message.
        if (m_ValueError.empty())
        {
          m_ValueError = "Invalid parameter value: " + element + " = " + m_Buffer + " " + e.what();
        }
      }
      return;
    }
  }
}

void
ZuvazAzoulationParametersXMLFileReader::CharacterDataHandler(const char * inData, int inLength)
{
  // The parser may deliver one text in several pieces.
  if (inData != nullptr && inLength > 0)
  {
    // Appending is what joins the pieces: "/data/a&amp;b" may arrive as "/data/a", "&" and "b",
    // and assigning would leave only "b".
    m_Buffer.append(inData, static_cast<std::string::size_type>(inLength));
  }
}

} // namespace vexa
