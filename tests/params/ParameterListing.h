/*
 * Builds the full text that printing a parameter set should give when only five strings may differ
 * from the defaults, with every number written out as a literal rather than read from the
 * parameter class, so a changed default shows up as a mismatch until this text is changed too.
 */
#ifndef vexa_tests_ParameterListing_h
#define vexa_tests_ParameterListing_h

#include <string>

namespace vexa_test
{

// The parameter listing of a parameter set that keeps every default but
// these five.
inline std::string
DefaultListing(const std::string & datasetName,
               const std::string & inputDirectory,
               const std::string & outputDirectory,
               const std::string & seed,
               const std::string & contrastType)
{
  // Adjacent literals are joined before any + is applied, so each + has a std::string on one side.
  // Callers compare the result exactly, so line order, the blank line and the two spaces before
  // the equals sign of the body force damping all count. There is no qhull line, because the text
  // expected by PrintParametersEveryField has one only after DisableQHull.
  return "Tumor simulation parameters\n"
         "///////////////////////////\n"
         "Dataset name = " +
         datasetName + "\nInput directory = " + inputDirectory + "\nOutput directory = " + outputDirectory +
         "\nDeformation seed file = " + seed +
         "\n"
         "Deformation iterations = 1\n"
         "Deformation brain Young modulus = 694\n"
         "Deformation brain Poisson ratio = 0.4\n"
         "Deformation falx Young modulus = 2000\n"
         "Deformation falx Poisson ratio = 0.4\n"
         "Deformation initial pressure (in kPa) = 2\n"
         "Deformation kappa = 100\n"
         "Deformation damping = 0.95\n"
         "Infiltration iterations = 2\n"
         "Infiltration time step = 0.5\n"
         "Infiltration t(early) = 0.5\n"
         "Infiltration body force coefficient (lambda) = 1\n"
         "Infiltration body force damping  = 0.95\n"
         "Infiltration body force iterations = 1\n"
         "White matter tensor multiplier = 100\n"
         "Gray matter tensor multiplier = 1\n"
         "Contrast enhancement type = " +
         contrastType +
         "\n"
         "Gad noise stddev = 2.25\n"
         "T1 noise stddev = 2.25\n"
         "T2 noise stddev = 3.5\n"
         "FLAIR noise stddev = 6\n"
         "Gad max bias degree = 4\n"
         "T1 max bias degree = 4\n"
         "T2 max bias degree = 4\n"
         "FLAIR max bias degree = 4\n"
         "Drawing background skull etc\n"
         "\n"
         "Deformation solver iterations = 10\n"
         "Infiltration solver iterations = 10\n"
         "Number of simulation threads = 2\n";
}

} // namespace vexa_test

#endif
