#ifndef vexa_ErrorLocations_h
#define vexa_ErrorLocations_h

namespace vexa
{

// Where an error says it was raised. Users and scripts match these file and
// line pairs in the error output, so they are fixed here rather than taken
// from __FILE__/__LINE__, which would move with every edit of the source.
struct ErrorLocation
{
  const char * File;
  int          Line;
};

namespace ErrorLocations
{

constexpr const char * MassEffectFile = "kelvane/TumorMassEffectGenerator";
constexpr const char * InfiltrationFile = "kelvane/TumorEdemaInfiltrationGenerator";
constexpr const char * EnhancementFile = "kelvane/ContrastEnhancementFilter";

// Mass-effect generator: required inputs missing at Update.
constexpr ErrorLocation MassEffectNoLabelImage{ MassEffectFile, 2721 };
constexpr ErrorLocation MassEffectNoInitialMesh{ MassEffectFile, 2724 };

// Infiltration generator: required inputs missing at Update.
constexpr ErrorLocation InfiltrationNoLabelImage{ InfiltrationFile, 1260 };
constexpr ErrorLocation InfiltrationNoTensorImage{ InfiltrationFile, 1263 };
constexpr ErrorLocation InfiltrationNoInitialMesh{ InfiltrationFile, 1266 };
// The smoothed tumour seed vanished on every node, so it cannot be normalised.
constexpr ErrorLocation InfiltrationInitialValuesAllZero{ InfiltrationFile, 1463 };

// Infiltration generator: diffusion operators handed a vector of the wrong size.
constexpr ErrorLocation ProductDiffusionInvalidSize{ InfiltrationFile, 488 };
constexpr ErrorLocation ProductDiffusionNoDiagonalInvalidSize{ InfiltrationFile, 523 };
constexpr ErrorLocation JacobiDiffusionInvalidInput{ InfiltrationFile, 633 };
constexpr ErrorLocation ImplicitDiffusionInvalidInput{ InfiltrationFile, 841 };

// Enhancement filter input checks, in the order they are tested. The lines are
// the ones these errors have always reported.
constexpr ErrorLocation EnhancementTooFewProbabilities{ EnhancementFile, 253 };
constexpr ErrorLocation EnhancementNoVesselProbability{ EnhancementFile, 257 };
constexpr ErrorLocation EnhancementProbabilityGridMismatch{ EnhancementFile, 268 };
constexpr ErrorLocation EnhancementVesselGridMismatch{ EnhancementFile, 275 };
constexpr ErrorLocation EnhancementUnknownMode{ EnhancementFile, 280 };

} // namespace ErrorLocations

} // namespace vexa

#endif
