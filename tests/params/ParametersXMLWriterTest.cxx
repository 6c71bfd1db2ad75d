/*
 * Checks the file that vexa::WriteParametersXML produces, when it is produced at all, and what
 * happens to the files around it. Parameter objects come from ValidParameters, changed in one or
 * two fields, or from EveryFieldSet, and are written into a scratch directory. The result is then
 * compared as text, to pin the order, escaping and left-out elements, or read back through
 * ReadParametersXML, to show that no value is lost. The two ways of reporting failure are tested
 * apart: the function returns false for a null or invalid object, while the writer class throws.
 */
#include "params/ParameterFixtures.h"
#include "params/ParametersXML.h"
#include "params/TestFiles.h"
#include "params/ZuvazAzoulationParametersXMLFileWriter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <sys/stat.h>

namespace
{

using vexa::ZuvazAzoulationParameters;
using vexa_test::ScratchDirectory;
using vexa_test::ValidParameters;

// Every field away from its default and distinct from the others, reals exact
// in 6 significant digits.
ZuvazAzoulationParameters::Pointer
EveryFieldSet()
{
  // The values must also pass the writer's validity check, or nothing would be written. The solver
  // names, the tolerance, the iteration limit and the report switch are not set here; tests
  // further down cover them.
  auto p = ZuvazAzoulationParameters::New();
  // The three texts from here on carry the characters that matter for escaping: & and angle
  // brackets, blanks at both ends, and the sequence ]]> with a line break.
  p->SetDatasetName("R&D <case> 1");
  p->SetInputDirectory(" /data/a&b/ ");
  p->SetOutputDirectory("/out/]]>/x\ny");
  p->SetDeformationSeedFileName("seed<1>.mha");
  p->SetContrastEnhancementType("Uniform");
  p->SetDeformationIterations(3);
  p->SetInfiltrationIterations(4);
  p->SetInfiltrationBodyForceIterations(5);
  p->SetDeformationInitialPressure(1.5);
  p->SetDeformationKappa(2.5);
  p->SetDeformationDamping(0.75);
  p->SetInfiltrationTimeStep(0.125);
  p->SetInfiltrationEarlyTime(0.25);
  // Small enough for a stream to print it in exponent form, so the document must hold "1e-05" and
  // the reader must accept that.
  p->SetInfiltrationBodyForceCoefficient(1e-05);
  p->SetInfiltrationBodyForceDamping(0.5);
  // Ends up as an element without content, since its presence alone turns the flag off when the
  // file is read.
  p->DisableQHull();
  p->SetBrainYoungModulus(700);
  p->SetBrainPoissonRatio(0.45);
  p->SetFalxYoungModulus(2100);
  p->SetFalxPoissonRatio(0.35);
  p->SetInfiltrationReactionCoefficient(0.2);
  p->SetWhiteMatterTensorMultiplier(50);
  p->SetGrayMatterTensorMultiplier(2);
  p->SetGadNoiseStddev(1.25);
  p->SetT1NoiseStddev(1.5);
  p->SetT2NoiseStddev(1.75);
  p->SetFLAIRNoiseStddev(2.75);
  p->SetGadMaxBiasDegree(1);
  p->SetT1MaxBiasDegree(2);
  p->SetT2MaxBiasDegree(3);
  p->SetFLAIRMaxBiasDegree(0);
  // The element has the opposite sense to the field: false here is written as disable-background
  // 1.
  p->SetDrawBackground(false);
  p->SetDeformationSolverIterations(20);
  p->SetInfiltrationSolverIterations(30);
  p->SetNumberOfThreads(6);
  p->SetNoiseModel("rician");
  p->SetEdemaThreshold(0.25);
  return p;
}

// Compares the whole file byte for byte, so the order of elements, the line ends and the number
// format are all fixed by this text. A new element that is written for these values has to be
// added here at its exact place.
TEST(ParametersXMLWriter, DocumentLayoutAndEscaping)
{
  ScratchDirectory  dir;
  const std::string path = dir / "run.xml";
  ASSERT_TRUE(vexa::WriteParametersXML(path.c_str(), EveryFieldSet()));
  // The order is the writer's own and not that of the setters above: contrast-enhancement-type
  // comes after the body force values. In the output directory the > of ]]> must be escaped,
  // because XML does not allow that sequence in text, while the line break stays as it is. A zero,
  // as in flair-max-bias-degree, is written like any other number.
  EXPECT_EQ(vexa_test::ReadFile(path),
            "<?xml version=\"1.0\"?>\n"
            "<tumor-simulation-parameters>\n"
            "<dataset-name>R&amp;D &lt;case&gt; 1</dataset-name>\n"
            "<input-directory> /data/a&amp;b/ </input-directory>\n"
            "<output-directory>/out/]]&gt;/x\ny</output-directory>\n"
            "<deformation-seed>seed&lt;1&gt;.mha</deformation-seed>\n"
            "<deformation-iterations>3</deformation-iterations>\n"
            "<infiltration-iterations>4</infiltration-iterations>\n"
            "<infiltration-body-force-iterations>5</infiltration-body-force-iterations>\n"
            "<deformation-initial-pressure>1.5</deformation-initial-pressure>\n"
            "<deformation-kappa>2.5</deformation-kappa>\n"
            "<deformation-damping>0.75</deformation-damping>\n"
            "<infiltration-time-step>0.125</infiltration-time-step>\n"
            "<infiltration-early-time>0.25</infiltration-early-time>\n"
            "<infiltration-body-force-coefficient>1e-05</infiltration-body-force-coefficient>\n"
            "<infiltration-body-force-damping>0.5</infiltration-body-force-damping>\n"
            "<contrast-enhancement-type>Uniform</contrast-enhancement-type>\n"
            "<disable-qhull></disable-qhull>\n"
            "<brain-young-modulus>700</brain-young-modulus>\n"
            "<brain-poisson-ratio>0.45</brain-poisson-ratio>\n"
            "<falx-young-modulus>2100</falx-young-modulus>\n"
            "<falx-poisson-ratio>0.35</falx-poisson-ratio>\n"
            "<infiltration-reaction-coefficient>0.2</infiltration-reaction-coefficient>\n"
            "<white-matter-tensor-multiplier>50</white-matter-tensor-multiplier>\n"
            "<gray-matter-tensor-multiplier>2</gray-matter-tensor-multiplier>\n"
            "<gad-noise-stddev>1.25</gad-noise-stddev>\n"
            "<t1-noise-stddev>1.5</t1-noise-stddev>\n"
            "<t2-noise-stddev>1.75</t2-noise-stddev>\n"
            "<flair-noise-stddev>2.75</flair-noise-stddev>\n"
            "<gad-max-bias-degree>1</gad-max-bias-degree>\n"
            "<t1-max-bias-degree>2</t1-max-bias-degree>\n"
            "<t2-max-bias-degree>3</t2-max-bias-degree>\n"
            "<flair-max-bias-degree>0</flair-max-bias-degree>\n"
            "<disable-background>1</disable-background>\n"
            "<deformation-solver-iterations>20</deformation-solver-iterations>\n"
            "<infiltration-solver-iterations>30</infiltration-solver-iterations>\n"
            "<number-of-threads>6</number-of-threads>\n"
            "<noise-model>rician</noise-model>\n"
            "<edema-threshold>0.25</edema-threshold>\n"
            "</tumor-simulation-parameters>\n");
}

// Elements added after number-of-threads appear only when they differ from
// their defaults, so that the copy of a run that does not use them is the
// same as before they existed.
TEST(ParametersXMLWriter, LaterElementsOnlyWhenNotDefault)
{
  // The rows vary two fields around their defaults. "Gaussian" differs from the default "gaussian"
  // in one letter's case and is still written, so the comparison with the default is case
  // sensitive.
  const struct
  {
    const char * name;
    std::string  noiseModel;
    double       edemaThreshold;
    // The exact text expected between the thread count and the closing root tag; empty when both
    // fields have their defaults.
    std::string  tail;
  } cases[] = {
    { "defaults", "gaussian", 0.1, "" },
    { "noise model", "rician", 0.1, "<noise-model>rician</noise-model>\n" },
    { "noise model in another case", "Gaussian", 0.1, "<noise-model>Gaussian</noise-model>\n" },
    { "edema threshold", "gaussian", 0.5, "<edema-threshold>0.5</edema-threshold>\n" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto p = ValidParameters();
    p->SetNoiseModel(c.noiseModel);
    p->SetEdemaThreshold(c.edemaThreshold);
    ScratchDirectory  dir;
    const std::string path = dir / "run.xml";
    ASSERT_TRUE(vexa::WriteParametersXML(path.c_str(), p));
    const std::string text = vexa_test::ReadFile(path);
    // Relies on ValidParameters having 2 threads. If the fixture changes, the search below finds
    // nothing and the test stops there with the document in the message.
    const std::string threads = "<number-of-threads>2</number-of-threads>\n";
    const auto        at = text.find(threads);
    ASSERT_NE(at, std::string::npos) << text;
    // Compares everything after the thread count, so an unexpected extra element fails as well as
    // a missing one.
    EXPECT_EQ(text.substr(at + threads.size()), c.tail + "</tumor-simulation-parameters>\n");
  }
}

// Compares two objects getter by getter and reports every difference, since EXPECT does not stop
// at the first. Reals must be equal to the last bit, which holds if the written digits are enough
// to restore them: 0.45 is written as "0.45" and parses to the same double. A new field has to be
// added by hand, or a loss in the round trip goes unnoticed. The solver settings are compared in
// SolverSettingsOnlyWhenChanged instead.
void
ExpectSameValues(const ZuvazAzoulationParameters * a, const ZuvazAzoulationParameters * b)
{
  EXPECT_EQ(a->GetDatasetName(), b->GetDatasetName());
  EXPECT_EQ(a->GetInputDirectory(), b->GetInputDirectory());
  EXPECT_EQ(a->GetOutputDirectory(), b->GetOutputDirectory());
  EXPECT_EQ(a->GetDeformationSeedFileName(), b->GetDeformationSeedFileName());
  EXPECT_EQ(a->GetContrastEnhancementType(), b->GetContrastEnhancementType());
  EXPECT_EQ(a->GetDeformationIterations(), b->GetDeformationIterations());
  EXPECT_EQ(a->GetDeformationInitialPressure(), b->GetDeformationInitialPressure());
  EXPECT_EQ(a->GetDeformationKappa(), b->GetDeformationKappa());
  EXPECT_EQ(a->GetDeformationDamping(), b->GetDeformationDamping());
  EXPECT_EQ(a->GetInfiltrationIterations(), b->GetInfiltrationIterations());
  EXPECT_EQ(a->GetInfiltrationTimeStep(), b->GetInfiltrationTimeStep());
  EXPECT_EQ(a->GetInfiltrationEarlyTime(), b->GetInfiltrationEarlyTime());
  EXPECT_EQ(a->GetInfiltrationBodyForceCoefficient(), b->GetInfiltrationBodyForceCoefficient());
  EXPECT_EQ(a->GetInfiltrationBodyForceDamping(), b->GetInfiltrationBodyForceDamping());
  EXPECT_EQ(a->GetInfiltrationBodyForceIterations(), b->GetInfiltrationBodyForceIterations());
  EXPECT_EQ(a->GetQHullFlag(), b->GetQHullFlag());
  EXPECT_EQ(a->GetBrainYoungModulus(), b->GetBrainYoungModulus());
  EXPECT_EQ(a->GetBrainPoissonRatio(), b->GetBrainPoissonRatio());
  EXPECT_EQ(a->GetFalxYoungModulus(), b->GetFalxYoungModulus());
  EXPECT_EQ(a->GetFalxPoissonRatio(), b->GetFalxPoissonRatio());
  EXPECT_EQ(a->GetInfiltrationReactionCoefficient(), b->GetInfiltrationReactionCoefficient());
  EXPECT_EQ(a->GetWhiteMatterTensorMultiplier(), b->GetWhiteMatterTensorMultiplier());
  EXPECT_EQ(a->GetGrayMatterTensorMultiplier(), b->GetGrayMatterTensorMultiplier());
  EXPECT_EQ(a->GetDeformationSolverIterations(), b->GetDeformationSolverIterations());
  EXPECT_EQ(a->GetInfiltrationSolverIterations(), b->GetInfiltrationSolverIterations());
  EXPECT_EQ(a->GetDrawBackground(), b->GetDrawBackground());
  EXPECT_EQ(a->GetGadNoiseStddev(), b->GetGadNoiseStddev());
  EXPECT_EQ(a->GetT1NoiseStddev(), b->GetT1NoiseStddev());
  EXPECT_EQ(a->GetT2NoiseStddev(), b->GetT2NoiseStddev());
  EXPECT_EQ(a->GetFLAIRNoiseStddev(), b->GetFLAIRNoiseStddev());
  EXPECT_EQ(a->GetGadMaxBiasDegree(), b->GetGadMaxBiasDegree());
  EXPECT_EQ(a->GetT1MaxBiasDegree(), b->GetT1MaxBiasDegree());
  EXPECT_EQ(a->GetT2MaxBiasDegree(), b->GetT2MaxBiasDegree());
  EXPECT_EQ(a->GetFLAIRMaxBiasDegree(), b->GetFLAIRMaxBiasDegree());
  EXPECT_EQ(a->GetNumberOfThreads(), b->GetNumberOfThreads());
  EXPECT_EQ(a->GetNoiseModel(), b->GetNoiseModel());
  EXPECT_EQ(a->GetEdemaThreshold(), b->GetEdemaThreshold());
  // RoundTrip does not touch this switch itself; ReportSwitchOnlyWhenOff takes it through a file
  // in both states.
  EXPECT_EQ(a->GetWriteReport(), b->GetWriteReport());
}

// Writes an object, reads the file and expects the same values, so it ties writer and reader
// together: a change to element names, escaping or number format on one side alone breaks it.
TEST(ParametersXMLWriter, RoundTrip)
{
  auto withCarriageReturn = ValidParameters();
  // An XML parser turns a bare carriage return in the text into a line feed, so "a\rb" would come
  // back as "a\nb". The value survives only if the writer puts it down as a character reference.
  withCarriageReturn->SetDatasetName("a\rb");
  auto manyThreads = ValidParameters();
  // This is 2^32 - 1, beyond the largest signed 32-bit value of 2147483647, so the trip also
  // covers counts that do not fit an int.
  manyThreads->SetNumberOfThreads(4294967295u);
  manyThreads->SetGadMaxBiasDegree(4294967295u);
  const struct
  {
    const char *                       name;
    ZuvazAzoulationParameters::Pointer p;
  } cases[] = {
    { "defaults", ValidParameters() },
    { "every field set, special characters in the texts", EveryFieldSet() },
    { "carriage return in a text", withCarriageReturn },
    { "largest unsigned values", manyThreads },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDirectory  dir;
    const std::string path = dir / "copy.xml";
    ASSERT_TRUE(vexa::WriteParametersXML(path.c_str(), c.p));
    ZuvazAzoulationParameters::Pointer back = vexa::ReadParametersXML(path.c_str());
    // ExpectSameValues dereferences both pointers, so a null result must end the test first.
    ASSERT_TRUE(back.IsNotNull());
    ExpectSameValues(c.p, back);
  }
}

// The report switch appears in the copy and the listing only when it is off,
// so that a default run's copy and log stay as they were without it.
TEST(ParametersXMLWriter, ReportSwitchOnlyWhenOff)
{
  // Runs the same steps with the switch on and off; the expectations below compare a search result
  // with the switch, so one line serves both states.
  for (const bool on : { true, false })
  {
    SCOPED_TRACE(on ? "on" : "off");
    auto p = ValidParameters();
    p->SetWriteReport(on);
    ScratchDirectory  dir;
    const std::string path = dir / "copy.xml";
    ASSERT_TRUE(vexa::WriteParametersXML(path.c_str(), p));
    const std::string xml = vexa_test::ReadFile(path);
    // With the switch off, the element must be present with value 0 directly after the thread
    // count. With it on, this text must be absent.
    EXPECT_EQ(
      xml.find("<number-of-threads>2</number-of-threads>\n<write-report>0</write-report>\n") != std::string::npos, !on)
      << xml;
    // Stricter for the on state: the name may not occur anywhere in the document, whatever its
    // value or place.
    EXPECT_EQ(xml.find("write-report") == std::string::npos, on) << xml;
    ZuvazAzoulationParameters::Pointer back = vexa::ReadParametersXML(path.c_str());
    ASSERT_TRUE(back.IsNotNull());
    // In the on state the file does not mention the switch, so this also shows that the reader's
    // default is on.
    EXPECT_EQ(back->GetWriteReport(), on);
    std::ostringstream listing;
    p->PrintParameters(listing);
    // The listing follows the same rule as the file: the line is there when the switch is off and
    // missing when it is on.
    EXPECT_EQ(listing.str().find("Not writing the run report\n") == std::string::npos, on);
  }
}

// Shows when the function appends ".xml" to the name it is given. Of these names only "run.xml" is
// left alone: capitals do not count as the extension, a further dot before it ("a.b.xml") leads to
// a second ".xml", and a trailing dot is kept, giving "run..xml".
TEST(ParametersXMLWriter, FileNameRule)
{
  const struct
  {
    const char * given;
    const char * written;
  } cases[] = {
    { "run.xml", "run.xml" },     { "run.XML", "run.XML.xml" }, { "run", "run.xml" },
    { "a.b.xml", "a.b.xml.xml" }, { "d.x/run", "d.x/run.xml" }, { "run.", "run..xml" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.given);
    ScratchDirectory dir;
    // One row writes into this directory, but it is made for all of them so that the expected
    // listing has the same form in each row.
    ASSERT_EQ(mkdir((dir / "d.x").c_str(), 0755), 0);
    ASSERT_TRUE(vexa::WriteParametersXML((dir / c.given).c_str(), ValidParameters()));
    // Exactly the one file, and no scratch file left beside it.
    EXPECT_EQ(vexa_test::ListTree(dir.Path()), (std::set<std::string>{ "d.x", c.written }));
  }
}

// The function reports both cases by returning false, not by throwing, and it does so before a
// file appears: the directory is still empty at the end.
TEST(ParametersXMLWriter, NothingWrittenForNullOrInvalidObject)
{
  ScratchDirectory  dir;
  const std::string path = dir / "run.xml";
  EXPECT_FALSE(vexa::WriteParametersXML(path.c_str(), nullptr));
  auto invalid = ValidParameters();
  // An empty input directory is enough to make otherwise valid parameters invalid.
  invalid->SetInputDirectory("");
  EXPECT_FALSE(vexa::WriteParametersXML(path.c_str(), invalid));
  EXPECT_TRUE(vexa_test::ListTree(dir.Path()).empty());
}

// Uses the writer class directly, where each failure is an exception with its own message. All
// rows share one directory, so the listing at the end covers the traces of every failed write.
TEST(ParametersXMLWriter, WriterErrors)
{
  ScratchDirectory dir;
  auto             invalid = ValidParameters();
  invalid->SetInputDirectory("");
  // A directory with the target's name blocks the write; it must still be there afterwards.
  ASSERT_EQ(mkdir((dir / "taken.xml").c_str(), 0755), 0);
  // A bystander: no row writes to it, and its content is checked at the end.
  vexa_test::WriteFile(dir / "keep.xml", "original");
  // Each row has a single reason to fail, so the message shows which check fired: the rows about
  // the object have a usable file name, and the rows about the file have a valid object.
  const struct
  {
    const char *                       name;
    ZuvazAzoulationParameters::Pointer object;
    std::string                        fileName;
    std::string                        message;
  } cases[] = {
    { "no object", nullptr, dir / "a.xml", "No object to write" },
    { "invalid values", invalid, dir / "a.xml", "Invalid values" },
    { "no file name", ValidParameters(), "", "No file name specified" },
    { "missing directory", ValidParameters(), dir / "missing/a.xml", "Can not open " + (dir / "missing/a.xml") },
    { "directory in the way", ValidParameters(), dir / "taken.xml", "Can not open " + (dir / "taken.xml") },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto writer = vexa::ZuvazAzoulationParametersXMLFileWriter::New();
    // Answers true even for the empty name and for a path in a missing directory, so a true result
    // says nothing about whether WriteFile will succeed.
    EXPECT_TRUE(writer->CanWriteFile(c.fileName.c_str()));
    writer->SetObject(c.object);
    writer->SetFilename(c.fileName);
    std::ostringstream expected;
    // ITK puts the class name and the object's address before the message, so the expected text
    // must be built for this very writer. The cast to a void pointer makes the stream print the
    // address.
    expected << "itk::ERROR: Self(" << static_cast<const void *>(writer.GetPointer()) << "): " << c.message;
    try
    {
      writer->WriteFile();
      ADD_FAILURE() << "no exception";
    }
    catch (const itk::ExceptionObject & e)
    {
      // Full equality, unlike the substring search in the reader's tests, so any added wording
      // fails here.
      EXPECT_EQ(std::string(e.GetDescription()), expected.str());
      EXPECT_EQ(std::string(e.GetLocation()), "unknown");
    }
  }
  // Failed writes leave what was there alone and no scratch files behind.
  EXPECT_EQ(vexa_test::ListTree(dir.Path()), (std::set<std::string>{ "keep.xml", "taken.xml" }));
  // The content is compared too, since the listing above shows just that the name still exists.
  EXPECT_EQ(vexa_test::ReadFile(dir / "keep.xml"), "original");
}

// An existing file is no obstacle to writing. The old text is not XML, so a successful read that
// gives the new name shows that the document has taken its place.
TEST(ParametersXMLWriter, ReplacesAnExistingFile)
{
  ScratchDirectory  dir;
  const std::string path = dir / "run.xml";
  vexa_test::WriteFile(path, "old contents that are longer than nothing");
  auto p = ValidParameters();
  p->SetDatasetName("new");
  ASSERT_TRUE(vexa::WriteParametersXML(path.c_str(), p));
  ZuvazAzoulationParameters::Pointer back = vexa::ReadParametersXML(path.c_str());
  ASSERT_TRUE(back.IsNotNull());
  EXPECT_EQ(back->GetDatasetName(), "new");
}

// The solver settings follow the thread count, each only when it differs
// from its default, so that the copy of a default run is unchanged.
TEST(ParametersXMLWriter, SolverSettingsOnlyWhenChanged)
{
  // Two of the four solver settings are changed; the other two stay at their defaults and must not
  // appear in the file.
  auto changed = ValidParameters();
  changed->SetInfiltrationSolver("cg");
  changed->SetSolverTolerance(1e-7);
  const struct
  {
    const char *                       name;
    ZuvazAzoulationParameters::Pointer p;
    // How the file must end. It begins with the closing tag of the thread count, so anything extra
    // between that and the listed elements fails. The tolerance 1e-7 appears as "1e-07", the way a
    // stream prints it.
    std::string                        tail;
  } cases[] = {
    { "defaults", ValidParameters(), "</number-of-threads>\n</tumor-simulation-parameters>\n" },
    { "two changed",
      changed,
      "</number-of-threads>\n<infiltration-solver>cg</infiltration-solver>\n"
      "<solver-tolerance>1e-07</solver-tolerance>\n</tumor-simulation-parameters>\n" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDirectory  dir;
    const std::string path = dir / "copy.xml";
    ASSERT_TRUE(vexa::WriteParametersXML(path.c_str(), c.p));
    const std::string text = vexa_test::ReadFile(path);
    // Guards the subtraction below: for a text shorter than the tail the unsigned difference would
    // wrap to a huge position, and substr would throw instead of reporting a mismatch.
    ASSERT_GE(text.size(), c.tail.size());
    EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail);
    ZuvazAzoulationParameters::Pointer back = vexa::ReadParametersXML(path.c_str());
    ASSERT_TRUE(back.IsNotNull());
    // All four settings are compared, written or not. For the ones left out, this shows that the
    // reader fills in the same default that made the writer omit them.
    EXPECT_EQ(back->GetDeformationSolver(), c.p->GetDeformationSolver());
    EXPECT_EQ(back->GetInfiltrationSolver(), c.p->GetInfiltrationSolver());
    EXPECT_EQ(back->GetSolverTolerance(), c.p->GetSolverTolerance());
    EXPECT_EQ(back->GetSolverMaxIterations(), c.p->GetSolverMaxIterations());
  }
}

} // namespace
