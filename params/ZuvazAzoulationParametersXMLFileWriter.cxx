/*
 * Saves a ZuvazAzoulationParameters object as the XML document that the matching reader
 * understands. WriteFile first checks the object, its values and the file name, then builds the
 * whole document in memory, and only then touches the disk, through a temporary file that is
 * committed over the target. Text settings pass through EscapeText and numbers are streamed as
 * they are. Element names must match the reader's table, since the reader ignores names it does
 * not know.
 */
#include "params/ZuvazAzoulationParametersXMLFileWriter.h"

#include "common/AtomicFile.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vexa
{

namespace
{

// Character data with the three characters that would end or break a text
// node escaped, so that any name or path reads back unchanged. A carriage
// return is written as a reference because the parser turns a literal one
// into a line feed.
std::string
EscapeText(const std::string & text)
{
  // A single pass over the input, so the ampersands of the inserted references are not escaped
  // again: "a&b<c" becomes "a&amp;b&lt;c".
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text)
  {
    switch (c)
    {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '\r':
        escaped += "&#13;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Streams the value without escaping, which suits numbers; strings must go through
// WriteTextElement, or an ampersand in a path would make the file unreadable. No blanks are put
// around the value, because the reader does not trim text.
template<typename T>
void
WriteElement(std::ostream & os, const char * tag, const T & value)
{
  os << '<' << tag << '>' << value << "</" << tag << '>' << '\n';
}

void
WriteTextElement(std::ostream & os, const char * tag, const std::string & value)
{
  WriteElement(os, tag, EscapeText(value));
}

} // namespace

// Accepts any name without looking at it; a target that cannot be written shows up only as an
// exception from WriteFile.
int
ZuvazAzoulationParametersXMLFileWriter::CanWriteFile(const char * itkNotUsed(name))
{
  return 1;
}

// Always throws. WriteFile depends on that: it has no return after its checks and uses p right
// after the null check. The text carries the class name and the object's address in the style of
// ITK's own error messages.
void
ZuvazAzoulationParametersXMLFileWriter::RaiseError(const std::string & message) const
{
  std::ostringstream description;
  description << "itk::ERROR: " << this->GetNameOfClass() << "(" << this << "): " << message;
  throw itk::ExceptionObject(__FILE__, __LINE__, description.str(), "unknown");
}

// Returns 0 on success and reports a failed check by exception. The order of the checks decides
// the message: an object with invalid values and no file name gives "Invalid values".
int
ZuvazAzoulationParametersXMLFileWriter::WriteFile()
{
  const ZuvazAzoulationParameters * p = m_InputObject;
  if (p == nullptr)
  {
    this->RaiseError("No object to write");
  }
  // Refusing here, before any file is opened, leaves an existing parameter file as it was.
  if (!p->CheckValues())
  {
    this->RaiseError("Invalid values");
  }
  if (m_Filename.empty())
  {
    this->RaiseError("No file name specified");
  }

  // The order of the elements is free as far as the reader is concerned, since it looks up each
  // end tag by name.
  std::ostringstream doc;
  doc << "<?xml version=\"1.0\"?>" << '\n';
  doc << "<tumor-simulation-parameters>" << '\n';
  WriteTextElement(doc, "dataset-name", p->GetDatasetName());
  WriteTextElement(doc, "input-directory", p->GetInputDirectory());
  WriteTextElement(doc, "output-directory", p->GetOutputDirectory());
  WriteTextElement(doc, "deformation-seed", p->GetDeformationSeedFileName());
  WriteElement(doc, "deformation-iterations", p->GetDeformationIterations());
  WriteElement(doc, "infiltration-iterations", p->GetInfiltrationIterations());
  WriteElement(doc, "infiltration-body-force-iterations", p->GetInfiltrationBodyForceIterations());
  WriteElement(doc, "deformation-initial-pressure", p->GetDeformationInitialPressure());
  WriteElement(doc, "deformation-kappa", p->GetDeformationKappa());
  WriteElement(doc, "deformation-damping", p->GetDeformationDamping());
  WriteElement(doc, "infiltration-time-step", p->GetInfiltrationTimeStep());
  WriteElement(doc, "infiltration-early-time", p->GetInfiltrationEarlyTime());
  WriteElement(doc, "infiltration-body-force-coefficient", p->GetInfiltrationBodyForceCoefficient());
  WriteElement(doc, "infiltration-body-force-damping", p->GetInfiltrationBodyForceDamping());
  WriteTextElement(doc, "contrast-enhancement-type", p->GetContrastEnhancementType());
  // Written only when qhull is off, because the reader acts on the mere presence of the element;
  // even a content of 0 would disable it.
  if (!p->GetQHullFlag())
  {
    doc << "<disable-qhull></disable-qhull>" << '\n';
  }
  WriteElement(doc, "brain-young-modulus", p->GetBrainYoungModulus());
  WriteElement(doc, "brain-poisson-ratio", p->GetBrainPoissonRatio());
  WriteElement(doc, "falx-young-modulus", p->GetFalxYoungModulus());
  WriteElement(doc, "falx-poisson-ratio", p->GetFalxPoissonRatio());
  WriteElement(doc, "infiltration-reaction-coefficient", p->GetInfiltrationReactionCoefficient());
  WriteElement(doc, "white-matter-tensor-multiplier", p->GetWhiteMatterTensorMultiplier());
  WriteElement(doc, "gray-matter-tensor-multiplier", p->GetGrayMatterTensorMultiplier());
  WriteElement(doc, "gad-noise-stddev", p->GetGadNoiseStddev());
  WriteElement(doc, "t1-noise-stddev", p->GetT1NoiseStddev());
  WriteElement(doc, "t2-noise-stddev", p->GetT2NoiseStddev());
  WriteElement(doc, "flair-noise-stddev", p->GetFLAIRNoiseStddev());
  WriteElement(doc, "gad-max-bias-degree", p->GetGadMaxBiasDegree());
  WriteElement(doc, "t1-max-bias-degree", p->GetT1MaxBiasDegree());
  WriteElement(doc, "t2-max-bias-degree", p->GetT2MaxBiasDegree());
  WriteElement(doc, "flair-max-bias-degree", p->GetFLAIRMaxBiasDegree());
  // The sense is inverted, as in the reader: drawing the background is stored as 0, leaving it out
  // as 1.
  WriteElement(doc, "disable-background", p->GetDrawBackground() ? 0u : 1u);
  WriteElement(doc, "deformation-solver-iterations", p->GetDeformationSolverIterations());
  WriteElement(doc, "infiltration-solver-iterations", p->GetInfiltrationSolverIterations());
  // Written signed, as files have always held it; the reader's atol gives the
  // same unsigned value back.
  WriteElement(doc, "number-of-threads", static_cast<int>(p->GetNumberOfThreads()));
  // Only settings away from their defaults, so that the copy of a default run
  // stays as it always was.
  const ZuvazAzoulationParameters::Pointer defaults = ZuvazAzoulationParameters::New();
  // The defaults come from a new object, so a changed default in the class is followed here
  // without an edit. Leaving an element out is lossless as long as the reader starts from the same
  // defaults.
  if (p->GetDeformationSolver() != defaults->GetDeformationSolver())
  {
    WriteTextElement(doc, "deformation-solver", p->GetDeformationSolver());
  }
  if (p->GetInfiltrationSolver() != defaults->GetInfiltrationSolver())
  {
    WriteTextElement(doc, "infiltration-solver", p->GetInfiltrationSolver());
  }
  // An exact comparison is enough: an untouched setting holds the very same double as the new
  // object, and reading "1e-06" back gives that double too.
  if (p->GetSolverTolerance() != defaults->GetSolverTolerance())
  {
    WriteElement(doc, "solver-tolerance", p->GetSolverTolerance());
  }
  if (p->GetSolverMaxIterations() != defaults->GetSolverMaxIterations())
  {
    WriteElement(doc, "solver-max-iterations", p->GetSolverMaxIterations());
  }
  if (p->GetNoiseModel() != defaults->GetNoiseModel())
  {
    WriteTextElement(doc, "noise-model", p->GetNoiseModel());
  }
  if (p->GetEdemaThreshold() != defaults->GetEdemaThreshold())
  {
    WriteElement(doc, "edema-threshold", p->GetEdemaThreshold());
  }
  if (p->GetWriteReport() != defaults->GetWriteReport())
  {
    // The literal 0 is right because the default is true, so a differing value can only be false.
    // If the default changed, this line would have to change with it.
    WriteElement(doc, "write-report", 0);
  }
  doc << "</tumor-simulation-parameters>" << '\n';

  // The document goes to a temporary file beside the target that replaces it
  // only when complete, so a failed write never leaves a truncated parameter
  // file (the target may be the very file this run was started from).
  AtomicFile    file(m_Filename);
  std::ofstream out(file.TemporaryName().c_str(), std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out.is_open())
  {
    // Names the target and not the temporary file, since the target is the name the caller knows.
    this->RaiseError("Can not open " + m_Filename);
  }
  const std::string text = doc.str();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Tested after close, because buffered bytes may reach the disk only then; a full disk could go
  // unnoticed by an earlier test.
  if (out.fail())
  {
    file.Fail(IncompleteWriteReason(m_Filename, "the stream failed"));
  }
  try
  {
    // Comes after the stream is closed, so that the file put in place holds the complete text.
    file.Commit();
  }
  catch (const std::runtime_error &)
  {
    // Turns the failure into an itk::ExceptionObject, so a caller sees the same type and message
    // as when the temporary file cannot be opened.
    this->RaiseError("Can not open " + m_Filename);
  }
  return 0;
}

} // namespace vexa
