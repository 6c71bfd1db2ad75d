#ifndef vexa_BrainAnatomyModel_h
#define vexa_BrainAnatomyModel_h

#include "phantom/PhantomMath.h"

#include <cstdint>
#include <vector>

namespace vexa
{

// What one voxel of the healthy head holds. The four brain tissues are
// fractions of the voxel and add up to the intracranial fraction; vessels are
// painted over them afterwards by the phantom generator.
struct TissueSample
{
  double white = 0.0;
  double gray = 0.0;
  double csf = 0.0;
  double dura = 0.0;
  double intracranial = 0.0;
  // The part of `gray` that belongs to the deep nuclei.
  double deepGray = 0.0;
  // Signed distance to the intracranial outline (mm, negative inside).
  double hull = 0.0;
  // Principal direction and anisotropy k of white matter: eigenvalues
  // MD (1 + 2k, 1 - k, 1 - k).
  Vec3   fibre{ 0.0, 0.0, 1.0 };
  double anisotropy = 0.0;
  // Outward normal of the nearest cortical surface.
  Vec3 cortexNormal{ 0.0, 0.0, 1.0 };
};

// The non-brain tissue of the head, as fractions of a voxel.
struct HeadSample
{
  double bone = 0.0;
  double marrow = 0.0;
  double muscle = 0.0;
  double fat = 0.0;
  double skin = 0.0;
  double eye = 0.0;
};

// An analytic model of an adult head on a grid whose physical space starts at
// the origin, in millimetres, with x from right to left, y from anterior to
// posterior and z from inferior to superior. Every structure is a signed
// distance in a canonical frame centred on the anterior commissure; a seed
// scales and shifts that frame slightly and varies the folding, the ventricle
// size and the cortical thickness, so that each seed gives a different but
// equally plausible brain. Evaluation is a pure function of the point, safe to
// call from many threads at once.
class BrainAnatomyModel
{
public:
  explicit BrainAnatomyModel(unsigned int seed);

  unsigned int
  GetSeed() const
  {
    return m_Seed;
  }

  // Signed distance to the intracranial outline (the brain mask of the
  // dataset), negative inside, in millimetres.
  double
  IntracranialDistance(const Vec3 & p) const;
  Vec3
  IntracranialGradient(const Vec3 & p) const;

  // Signed distance to the pial envelope (brain parenchyma before the sulci
  // are cut), negative inside.
  double
  PialDistance(const Vec3 & p) const;
  Vec3
  PialGradient(const Vec3 & p) const;

  // Tissue composition of the voxel of edge h centred at p.
  void
  Sample(const Vec3 & p, double h, TissueSample & sample) const;

  // Non-brain head tissue of the voxel of edge h centred at p, given the
  // voxel's IntracranialDistance.
  void
  SampleHead(const Vec3 & p, double h, double intracranialDistance, HeadSample & sample) const;

  // A point given in the canonical frame (mm from the anterior commissure of
  // the average brain), in physical coordinates of this seed's brain.
  Vec3
  ToPhysical(const Vec3 & canonical) const;
  Vec3
  ToCanonical(const Vec3 & physical) const;
  // A direction of the canonical frame in physical space (the frame's scale
  // is close enough to uniform to leave out).
  Vec3
  TiltToPhysical(const Vec3 & direction) const;

  // The canonical curve of the corpus callosum's upper surface at the midline,
  // from front to back, as (y, z) pairs: the falx and the pericallosal
  // arteries run above it.
  static std::vector<Vec3>
  CallosalArch();

  // Height z of the tentorium above the point (x, y) of the canonical frame.
  static double
  TentoriumHeight(double x, double y);

  // The default tumour seed: a centre deep in the left frontal white matter.
  Vec3
  DefaultSeedCentre() const;

  // The deep grey nuclei; each distance is signed (mm, negative inside), at
  // a point of the canonical frame, the left and right nucleus together.
  enum Nucleus
  {
    Caudate = 0,
    Putamen,
    Pallidum,
    Thalamus,
    Hippocampus,
    Amygdala,
    NucleusCount
  };
  static double
  NucleusDistance(int nucleus, const Vec3 & canonical);

  // Signed distance to the ventricles at a point of the canonical frame.
  double
  Ventricles(const Vec3 & canonical) const;

  // Left-right position (canonical mm) of the falx at the height z and the
  // front-back position y.
  double
  MidlineOffset(double y, double z) const;

private:
  struct Parts
  {
    double cerebrum; // cerebrum without the midline fissure
    double cerebellum;
    double brainstem;
    double fissure; // negative inside the midline fissure
    double cistern; // the basal cisterns beyond the parts' own outlines
  };

  // roundness > 1 rounds the convex edges of the parts (used for the
  // direction along which sulci run in, which must not jump).
  void
  EvaluateParts(const Vec3 & q, Parts & parts, double roundness = 1.0) const;
  double
  Hull(const Parts & parts) const;
  double
  Envelope(const Parts & parts, double roundness = 1.0) const;
  double
  EnvelopeAt(const Vec3 & q, double roundness = 1.0) const;
  double
  HullAt(const Vec3 & q) const;

  // tentorialFloor: the height over the tentorium that the cerebrum rests
  // on behind the notch.
  double
  CerebrumLowerBound(double x, double y, double tentorialFloor) const;
  double
  ArchRegion(double y, double z) const;
  double
  CallosumDistance(double y, double z, double & t, Vec3 & tangent) const;
  double
  Brainstem(const Vec3 & q, Vec3 * axis) const;
  double
  Nuclei(const Vec3 & q) const;
  double
  SylvianDistance(const Vec3 & q) const;
  // Groove distance of the named sulci, and the distance across the surface
  // to the nearest of their courses.
  double
  NamedSulcusDistance(const Vec3 & projected, const Vec3 & normal, double depth, double halfWidth, double & clearance)
    const;
  double
  SulcalDistance(const Vec3 & q, const Vec3 & projected, const Vec3 & normal, double depth, double cerebellum) const;
  struct Wave
  {
    Vec3   k;
    double phase;
    double amplitude;
  };
  static double
  WaveField(const std::vector<Wave> & waves, const Vec3 & p, Vec3 & gradient);
  Vec3
  FibreDirection(const Vec3 & q,
                 const Vec3 & normal,
                 double       depth,
                 double       thickness,
                 double       cerebellum,
                 double       brainstem,
                 double &     anisotropy) const;

  unsigned int       m_Seed;
  std::vector<Wave>  m_FoldWaves;
  double             m_FoliaPhase;
  std::uint32_t      m_DepthKey;
  std::uint32_t      m_ThicknessKey;
  std::uint32_t      m_MidlineKey;
  std::vector<float> m_Bend;
  std::uint32_t      m_AnisotropyKey;

  // Canonical -> physical: p = AC + shift + tilt (scale * q).
  Vec3   m_Origin;
  Vec3   m_TiltRows[3];
  Vec3   m_Scale;
  double m_MeanScale;

  Vec3   m_CerebrumCentre;
  Vec3   m_CerebrumRadii;
  Vec3   m_CerebellumCentre;
  Vec3   m_CerebellumRadii;
  double m_VentricleScale;
  double m_CortexThickness;
  double m_SulcalDepth;
};

} // namespace vexa

#endif
