/*
 * Checks how parameter documents turn into ZuvazAzoulationParameters objects, with real files on
 * disk. Most tests are tables: each row holds a document and its expected outcome, and a loop
 * writes the document into a fresh scratch directory, reads it and compares. A read can end in
 * three ways, and the tests keep them apart: an object with values, a null pointer, or an
 * itk::ExceptionObject. Tests that need the path itself, for an error message or for permissions,
 * make their own file instead of going through ReadText. The rows share no files, so their order
 * does not matter.
 */
#include "params/ParametersXML.h"
#include "params/TestFiles.h"
#include "params/ZuvazAzoulationParametersXMLFileReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using vexa::ZuvazAzoulationParameters;
using vexa_test::ScratchDirectory;

// Spliced into the documents as both start and end tag. The case with the root in capitals spells
// the name out by hand, because it needs a different spelling.
const std::string Root = "tumor-simulation-parameters";

// Writes the text to a file and returns what the reader makes of it: an object, null, or an
// exception that passes through to the caller. The directory object lives until the return, so the
// file is in place for the whole read, and the result has to stand on its own afterwards.
ZuvazAzoulationParameters::Pointer
ReadText(const std::string & text)
{
  ScratchDirectory  dir;
  const std::string path = dir / "params.xml";
  vexa_test::WriteFile(path, text);
  return vexa::ReadParametersXML(path.c_str());
}

// Puts the body between the root tags exactly as given, with no escaping, so a case can pass child
// elements, entities, CDATA or deliberately mismatched tags. An empty body gives a declaration
// followed by an empty root.
std::string
InRoot(const std::string & body)
{
  return "<?xml version=\"1.0\"?>\n<" + Root + ">" + body + "</" + Root + ">\n";
}

// One row of the table in ElementsAndValues: a document that must yield an object, and the checks
// to run on that object.
struct ReadCase
{
  const char *                                             name;
  std::string                                              text;
  // The rows pass generic lambdas; called through this type, their p is a pointer to const, so a
  // check can call const getters but cannot change the object.
  std::function<void(const ZuvazAzoulationParameters * p)> check;
};

// Covers documents that the reader accepts. Values are compared with exact equality, reals
// included, so the numbers in the documents must parse to the same double as the literals in the
// checks.
TEST(ParametersXMLReader, ElementsAndValues)
{
  // A row tests one reading rule, and fields it does not mention keep the defaults listed in the
  // first row. That is how a row can show that an element was ignored: the field still has its
  // default.
  const ReadCase cases[] = {
    { "empty root gives the defaults",
      "<" + Root + "/>",
      [](auto * p)
      {
        // These defaults are relied on further down: "Vantrel" shows that a dataset name was
        // dropped or not given, and a kappa of 100 shows that an element was not recognised.
        EXPECT_EQ(p->GetDatasetName(), "Vantrel");
        EXPECT_EQ(p->GetInputDirectory(), "");
        EXPECT_EQ(p->GetContrastEnhancementType(), "ring");
        EXPECT_EQ(p->GetDeformationKappa(), 100.0);
        EXPECT_EQ(p->GetInfiltrationIterations(), 2);
        EXPECT_EQ(p->GetFLAIRMaxBiasDegree(), 4u);
        EXPECT_TRUE(p->GetQHullFlag());
        EXPECT_TRUE(p->GetDrawBackground());
        EXPECT_EQ(p->GetNoiseModel(), "gaussian");
        EXPECT_EQ(p->GetEdemaThreshold(), 0.1);
      } },
    { "names in mixed case",
      InRoot("<Dataset-Name>A</Dataset-Name><DEFORMATION-KAPPA>5</DEFORMATION-KAPPA>"),
      [](auto * p)
      {
        EXPECT_EQ(p->GetDatasetName(), "A");
        EXPECT_EQ(p->GetDeformationKappa(), 5.0);
      } },
    { "root in capitals",
      "<TUMOR-SIMULATION-PARAMETERS><dataset-name>B</dataset-name></TUMOR-SIMULATION-PARAMETERS>",
      [](auto * p) { EXPECT_EQ(p->GetDatasetName(), "B"); } },
    { "blanks and line breaks kept",
      InRoot("<dataset-name> Vantrel </dataset-name><input-directory>\n  /data/in\n</input-directory>"),
      [](auto * p)
      {
        // No trimming takes place: the blanks around the name and the line breaks with their
        // indentation are part of the value. A directory written on a line of its own therefore
        // comes back with the newlines in it.
        EXPECT_EQ(p->GetDatasetName(), " Vantrel ");
        EXPECT_EQ(p->GetInputDirectory(), "\n  /data/in\n");
      } },
    { "entities, character references and CDATA decoded",
      InRoot(
        "<dataset-name>a&amp;b&lt;c&gt;d&#65;</dataset-name><deformation-seed><![CDATA[x<y&z]]></deformation-seed>"),
      [](auto * p)
      {
        // The character reference 65 is the letter A, so "d&#65;" ends as "dA". Inside CDATA the
        // characters < and & are plain text and need no entity.
        EXPECT_EQ(p->GetDatasetName(), "a&b<c>dA");
        EXPECT_EQ(p->GetDeformationSeedFileName(), "x<y&z");
      } },
    { "empty disable-qhull", InRoot("<disable-qhull/>"), [](auto * p) { EXPECT_FALSE(p->GetQHullFlag()); } },
    { "disable-qhull with content",
      InRoot("<disable-qhull>0</disable-qhull>"),
      [](auto * p) { EXPECT_FALSE(p->GetQHullFlag()); } },
    { "empty disable-background",
      InRoot("<disable-background/>"),
      [](auto * p) { EXPECT_TRUE(p->GetDrawBackground()); } },
    { "disable-background 0",
      InRoot("<disable-background> 0</disable-background>"),
      [](auto * p) { EXPECT_TRUE(p->GetDrawBackground()); } },
    { "disable-background 1",
      InRoot("<disable-background>1</disable-background>"),
      [](auto * p) { EXPECT_FALSE(p->GetDrawBackground()); } },
    { "disable-background 7",
      InRoot("<disable-background>7</disable-background>"),
      [](auto * p) { EXPECT_FALSE(p->GetDrawBackground()); } },
    { "numbers as atol and atof",
      InRoot("<deformation-kappa>abc</deformation-kappa>"
             "<deformation-damping>12.5abc</deformation-damping>"
             "<infiltration-time-step> 2e-3</infiltration-time-step>"
             "<deformation-initial-pressure/>"
             "<deformation-iterations>  -3x</deformation-iterations>"
             "<infiltration-iterations>1e3</infiltration-iterations>"
             "<deformation-solver-iterations>+7</deformation-solver-iterations>"
             "<number-of-threads>-1</number-of-threads>"
             "<t2-max-bias-degree>zero</t2-max-bias-degree>"),
      [](auto * p)
      {
        // Text with no leading number gives 0, not the default of 100: the element was present, so
        // its value replaces the default.
        EXPECT_EQ(p->GetDeformationKappa(), 0.0);
        // Parsing stops at the first character that cannot belong to the number, so "12.5abc"
        // gives 12.5. Leading blanks are skipped, as the time step below shows.
        EXPECT_EQ(p->GetDeformationDamping(), 12.5);
        EXPECT_EQ(p->GetInfiltrationTimeStep(), 0.002);
        EXPECT_EQ(p->GetDeformationInitialPressure(), 0.0);
        EXPECT_EQ(p->GetDeformationIterations(), -3);
        // Integer fields do not understand exponents: "1e3" stops at the e and gives 1, not 1000.
        EXPECT_EQ(p->GetInfiltrationIterations(), 1);
        EXPECT_EQ(p->GetDeformationSolverIterations(), 7);
        // A negative count is not rejected: -1 converted to a 32-bit unsigned value wraps to
        // 4294967295.
        EXPECT_EQ(p->GetNumberOfThreads(), 4294967295u);
        EXPECT_EQ(p->GetT2MaxBiasDegree(), 0u);
      } },
    { "unknown elements and attributes ignored",
      InRoot("<comment>dataset-name</comment><dataset-name unit=\"none\">A</dataset-name><kappa>3</kappa>"),
      [](auto * p)
      {
        // The words "dataset-name" as text inside another element do not set the name, and the
        // unit attribute does not disturb the value.
        EXPECT_EQ(p->GetDatasetName(), "A");
        // Element names must match in full: "kappa" alone is not "deformation-kappa", so the
        // default stays.
        EXPECT_EQ(p->GetDeformationKappa(), 100.0);
      } },
    { "nesting not tracked, the later element wins",
      InRoot("<group><dataset-name>A</dataset-name></group><dataset-name>B</dataset-name>"
             "<t1-noise-stddev>1</t1-noise-stddev><t1-noise-stddev>2</t1-noise-stddev>"),
      [](auto * p)
      {
        // The enclosing group is simply passed over. A repeated element overwrites the earlier
        // value, so B replaces A and, below, 2 replaces 1.
        EXPECT_EQ(p->GetDatasetName(), "B");
        EXPECT_EQ(p->GetT1NoiseStddev(), 2.0);
      } },
    { "each element sets its own field",
      InRoot("<dataset-name>d</dataset-name><input-directory>i</input-directory>"
             "<output-directory>o</output-directory><deformation-seed>s</deformation-seed>"
             "<contrast-enhancement-type>none</contrast-enhancement-type>"
             "<deformation-iterations>11</deformation-iterations>"
             "<infiltration-iterations>12</infiltration-iterations>"
             "<infiltration-body-force-iterations>13</infiltration-body-force-iterations>"
             "<deformation-initial-pressure>1.5</deformation-initial-pressure>"
             "<deformation-kappa>2.5</deformation-kappa><deformation-damping>3.5</deformation-damping>"
             "<infiltration-time-step>4.5</infiltration-time-step>"
             "<infiltration-early-time>5.5</infiltration-early-time>"
             "<infiltration-body-force-coefficient>6.5</infiltration-body-force-coefficient>"
             "<infiltration-body-force-damping>7.5</infiltration-body-force-damping>"
             "<brain-young-modulus>8.5</brain-young-modulus><brain-poisson-ratio>9.5</brain-poisson-ratio>"
             "<falx-young-modulus>10.5</falx-young-modulus><falx-poisson-ratio>11.5</falx-poisson-ratio>"
             "<infiltration-reaction-coefficient>12.5</infiltration-reaction-coefficient>"
             "<white-matter-tensor-multiplier>13.5</white-matter-tensor-multiplier>"
             "<gray-matter-tensor-multiplier>14.5</gray-matter-tensor-multiplier>"
             "<gad-noise-stddev>15.5</gad-noise-stddev><t1-noise-stddev>16.5</t1-noise-stddev>"
             "<t2-noise-stddev>17.5</t2-noise-stddev><flair-noise-stddev>18.5</flair-noise-stddev>"
             "<gad-max-bias-degree>19</gad-max-bias-degree><t1-max-bias-degree>20</t1-max-bias-degree>"
             "<t2-max-bias-degree>21</t2-max-bias-degree><flair-max-bias-degree>22</flair-max-bias-degree>"
             "<deformation-solver-iterations>23</deformation-solver-iterations>"
             "<infiltration-solver-iterations>24</infiltration-solver-iterations>"
             "<number-of-threads>25</number-of-threads>"
             "<noise-model>Rician</noise-model><edema-threshold>0.25</edema-threshold>"),
      [](auto * p)
      {
        // The numbers differ from field to field, so an element wired to the wrong setter shows up
        // as a mismatch. The reals end in .5 or .25, which a double holds exactly. A new element
        // needs a line in the document and a check here.
        EXPECT_EQ(p->GetDatasetName(), "d");
        EXPECT_EQ(p->GetInputDirectory(), "i");
        EXPECT_EQ(p->GetOutputDirectory(), "o");
        EXPECT_EQ(p->GetDeformationSeedFileName(), "s");
        EXPECT_EQ(p->GetContrastEnhancementType(), "none");
        EXPECT_EQ(p->GetDeformationIterations(), 11);
        EXPECT_EQ(p->GetInfiltrationIterations(), 12);
        EXPECT_EQ(p->GetInfiltrationBodyForceIterations(), 13);
        EXPECT_EQ(p->GetDeformationInitialPressure(), 1.5);
        EXPECT_EQ(p->GetDeformationKappa(), 2.5);
        EXPECT_EQ(p->GetDeformationDamping(), 3.5);
        EXPECT_EQ(p->GetInfiltrationTimeStep(), 4.5);
        EXPECT_EQ(p->GetInfiltrationEarlyTime(), 5.5);
        EXPECT_EQ(p->GetInfiltrationBodyForceCoefficient(), 6.5);
        EXPECT_EQ(p->GetInfiltrationBodyForceDamping(), 7.5);
        EXPECT_EQ(p->GetBrainYoungModulus(), 8.5);
        EXPECT_EQ(p->GetBrainPoissonRatio(), 9.5);
        EXPECT_EQ(p->GetFalxYoungModulus(), 10.5);
        EXPECT_EQ(p->GetFalxPoissonRatio(), 11.5);
        EXPECT_EQ(p->GetInfiltrationReactionCoefficient(), 12.5);
        EXPECT_EQ(p->GetWhiteMatterTensorMultiplier(), 13.5);
        EXPECT_EQ(p->GetGrayMatterTensorMultiplier(), 14.5);
        EXPECT_EQ(p->GetGadNoiseStddev(), 15.5);
        EXPECT_EQ(p->GetT1NoiseStddev(), 16.5);
        EXPECT_EQ(p->GetT2NoiseStddev(), 17.5);
        EXPECT_EQ(p->GetFLAIRNoiseStddev(), 18.5);
        EXPECT_EQ(p->GetGadMaxBiasDegree(), 19u);
        EXPECT_EQ(p->GetT1MaxBiasDegree(), 20u);
        EXPECT_EQ(p->GetT2MaxBiasDegree(), 21u);
        EXPECT_EQ(p->GetFLAIRMaxBiasDegree(), 22u);
        EXPECT_EQ(p->GetDeformationSolverIterations(), 23);
        EXPECT_EQ(p->GetInfiltrationSolverIterations(), 24);
        EXPECT_EQ(p->GetNumberOfThreads(), 25u);
        // Taken as written; the run checks them.
        EXPECT_EQ(p->GetNoiseModel(), "Rician");
        EXPECT_EQ(p->GetEdemaThreshold(), 0.25);
        // Neither disable element is in this document, so both flags must still have their default
        // of true.
        EXPECT_TRUE(p->GetQHullFlag());
        EXPECT_TRUE(p->GetDrawBackground());
      } },
    { "solver settings",
      InRoot("<Deformation-Solver>CG</Deformation-Solver><infiltration-solver>cg</infiltration-solver>"
             "<solver-tolerance>2.5e-8</solver-tolerance><solver-max-iterations>77</solver-max-iterations>"),
      [](auto * p)
      {
        // Case is ignored in the element name but kept in the value: "CG" and "cg" come back as
        // written.
        EXPECT_EQ(p->GetDeformationSolver(), "CG");
        EXPECT_EQ(p->GetInfiltrationSolver(), "cg");
        EXPECT_EQ(p->GetSolverTolerance(), 2.5e-8);
        EXPECT_EQ(p->GetSolverMaxIterations(), 77);
      } },
    { "a root inside the root starts over",
      InRoot("<dataset-name>A</dataset-name><" + Root + "><t1-noise-stddev>9</t1-noise-stddev></" + Root + ">"),
      [](auto * p)
      {
        // The inner root discards what was read before it, so name A is gone and the default is
        // back. The noise value comes after the restart and survives both closing tags.
        EXPECT_EQ(p->GetDatasetName(), "Vantrel");
        EXPECT_EQ(p->GetT1NoiseStddev(), 9.0);
      } },
  };
  for (const ReadCase & c : cases)
  {
    // Adds the row's name to failure messages; without it, a failure inside a shared lambda or
    // helper would not say which row it belongs to.
    SCOPED_TRACE(c.name);
    ZuvazAzoulationParameters::Pointer p = ReadText(c.text);
    // The checks dereference p, so a null result has to stop here. ASSERT leaves the whole test,
    // which means that later rows do not run.
    ASSERT_TRUE(p.IsNotNull());
    c.check(p);
  }
}

// What a user gets for a file that is not a parameter file: an ITK error that
// names the file, or no object (main's "Failed creating XML object").
TEST(ParametersXMLReader, BadFiles)
{
  // A row expects either an exception or, with a null error, a null result. The two are not
  // interchangeable: a row fails if it gets the other one.
  struct Case
  {
    const char * name;
    std::string  text;  // written to the file unless the case makes its own
    const char * error; // expected in the exception, with the path; null: no object
  };
  // The binary text is built with an explicit length of 10 because it begins with a NUL, which
  // would otherwise make it an empty string. An unclosed or foreign root is no parse error in this
  // table, it just yields no object.
  const Case cases[] = {
    { "missing", "", "Can't open " },
    { "directory", "", "Can't open " },
    { "empty", "", nullptr },
    { "declaration only", "<?xml version=\"1.0\"?>\n", nullptr },
    { "binary", std::string("\x00\x01\xff\xfe\x89PNG\r\n", 10), "not well-formed (invalid token) " },
    { "mismatched tag", InRoot("<dataset-name>a</deformation-seed>"), "mismatched tag " },
    { "text before the root", "hello " + InRoot(""), "syntax error " },
    { "unclosed root", "<" + Root + "><dataset-name>a</dataset-name>", nullptr },
    { "another root", "<parameters><dataset-name>a</dataset-name></parameters>", nullptr },
    { "undefined entity", InRoot("<dataset-name>&nbsp;</dataset-name>"), "undefined entity " },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDirectory  dir;
    const std::string path = dir / "params.xml";
    const std::string name = c.name;
    // The set-up is chosen by the row's name: "directory" and "missing" are special, so renaming
    // either one would turn it into an ordinary file with empty text.
    if (name == "directory")
    {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    else if (name != "missing")
    {
      vexa_test::WriteFile(path, c.text);
    }
    if (c.error == nullptr)
    {
      // An exception here is not caught by the handler below; it would end the test as a failure.
      EXPECT_TRUE(vexa::ReadParametersXML(path.c_str()).IsNull());
      continue;
    }
    try
    {
      // The result is dropped because the call is expected to throw. If it returns, the next line
      // records the failure and the loop goes on.
      vexa::ReadParametersXML(path.c_str());
      ADD_FAILURE() << "no exception";
    }
    catch (const itk::ExceptionObject & e)
    {
      // The error texts end in a blank so that the path can follow directly, as in "Can't open "
      // plus the path. A substring search is used, so other text may stand before or after it.
      EXPECT_NE(std::string(e.GetDescription()).find(c.error + path), std::string::npos) << e.GetDescription();
    }
  }
}

// Inputs that broke the reader under fuzzing or in review, with what it must
// do with them. (The leak and use-after-free show only under the sanitizers
// of the fuzz build; here they must at least give the outcome below.)
TEST(ParametersXMLReader, FuzzFindings)
{
  // Outcome of a row: an itk::ExceptionObject, or an object that holds the default values.
  enum Outcome
  {
    Throws,
    DefaultObject
  };
  // The NUL document needs its length given: 30 characters, with the NUL in place of the s.
  // Without the length the string would end after "<tumor-", and the row would test a different
  // document.
  const struct
  {
    const char * name;
    std::string  text;
    Outcome      outcome;
  } cases[] = {
    // The parser was not freed when the document was found malformed.
    { "NUL inside the root name", std::string("<tumor-\0imulation-parameters/>", 30), Throws },
    // An inner root replaced the object under construction while the output
    // still pointed at the one before; the document then ended early.
    { "root restarted in a cut-short document", "<" + Root + "><" + Root + "/><" + Root + ">", DefaultObject },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    switch (c.outcome)
    {
      case Throws:
        EXPECT_THROW(ReadText(c.text), itk::ExceptionObject);
        break;
      case DefaultObject:
      {
        ZuvazAzoulationParameters::Pointer p = ReadText(c.text);
        ASSERT_TRUE(p.IsNotNull());
        // The reader has finished by now, so p must be the sole owner. A higher count would mean
        // that a reference was left behind.
        EXPECT_EQ(p->GetReferenceCount(), 1);
        EXPECT_EQ(p->GetDatasetName(), "Vantrel");
        break;
      }
    }
  }
}

// A file that exists but may not be opened must give an exception, not a null result. The content
// is a valid document, so permission is the one thing that can make the read fail.
TEST(ParametersXMLReader, UnreadableFile)
{
  ScratchDirectory  dir;
  const std::string path = dir / "params.xml";
  vexa_test::WriteFile(path, InRoot(""));
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // The superuser can read a file whatever its mode bits say, so under such an account the read
  // would succeed and the expectation below would fail. The test is skipped there.
  if (access(path.c_str(), R_OK) == 0)
  {
    GTEST_SKIP() << "permissions do not apply to this user";
  }
  EXPECT_THROW(vexa::ReadParametersXML(path.c_str()), itk::ExceptionObject);
}

// Calls the reader class directly. CanReadFile accepts "<x/>", which has no parameter root, so a
// true answer means a non-empty regular file and does not promise that reading gives an object.
TEST(ParametersXMLReader, CanReadFileAndClassName)
{
  ScratchDirectory dir;
  vexa_test::WriteFile(dir / "empty.xml", "");
  vexa_test::WriteFile(dir / "full.xml", "<x/>");
  auto reader = vexa::ZuvazAzoulationParametersXMLFileReader::New();
  EXPECT_FALSE(reader->CanReadFile((dir / "missing.xml").c_str()));
  EXPECT_FALSE(reader->CanReadFile(dir.Path().c_str()));
  EXPECT_FALSE(reader->CanReadFile((dir / "empty.xml").c_str()));
  EXPECT_TRUE(reader->CanReadFile((dir / "full.xml").c_str()));
  // The class name is the literal "Self"; the writer's error messages in WriterErrors carry the
  // same word.
  EXPECT_STREQ(reader->GetNameOfClass(), "Self");
}

} // namespace
