#include "phantom/BrainAnatomyModel.h"

#include "phantom/ProceduralNoise.h"

#include <cmath>

namespace vexa
{

namespace
{

// The anterior commissure of the average brain, in physical millimetres: the
// grid of every preset spans 0..180 x 0..216 x 0..180 mm.
const Vec3 kCommissure{ 90.0, 90.0, 72.0 };

// The table of the falx's bend over (y, z) of the canonical frame.
constexpr double kBendLow[2] = { -110.0, -110.0 };
constexpr double kBendStep = 1.0;
constexpr int    kBendCount[2] = { 250, 220 };

// Layers around the brain: the subarachnoid space and the dura.
constexpr double kCsfLayer = 1.6;
constexpr double kIntracranial = 2.6;
// How much wider the sulci open at the surface, and over what depth.
constexpr double kSulcalMouth = 0.8;
constexpr double kSulcalMouthDepth = 3.0;
// Half widths of the midline fissure and of the gap that holds the tentorium.
// The fissure is narrower than a voxel of 1 mm beside the falx, so that the
// falx shares its voxels with the cortex on either side.
constexpr double kFissureHalfWidth = 0.55;
constexpr double kTentoriumHalfGap = 1.5;
constexpr double kDuraHalfThickness = 0.35;
// The falx's free edge keeps this far above the corpus callosum.
constexpr double kFalxEdgeGap = 4.0;

inline double
Sq(double v)
{
  return v * v;
}

// The gap narrows towards the apex of the tentorium, where the cerebrum and
// the culmen nearly touch, so that the fluid between them thins out over
// several axial planes instead of ending at the apex.
inline double
TentorialHalfGap(double x, double y)
{
  return kTentoriumHalfGap * (1.0 - 0.6 * std::exp(-(Sq(x / 12.0) + Sq((y - 40.0) / 18.0))));
}

struct Blob
{
  Vec3 centre;
  Vec3 radii;
};

// Upper outline of the tissue that bridges the hemispheres (corpus callosum
// and everything below it) in the midline plane, as (y, z), clockwise seen
// from the left. The fissure reaches down to it; in front of and behind it
// the fissure runs to the base of the brain.
const double  kArch[][2] = { { -20, -60 }, { -20, -12 }, { -25, -4 }, { -32, 3 }, { -36, 11 }, { -34, 19 },
                             { -27, 25 },  { -12, 29 },  { 5, 30 },   { 20, 28 }, { 33, 24 },  { 41, 17 },
                             { 43, 9 },    { 38, 1 },    { 31, -6 },  { 31, -60 } };
constexpr int kArchPoints = sizeof(kArch) / sizeof(kArch[0]);

// Centre line of the corpus callosum (y, z, radius), rostrum to splenium.
const double  kCallosum[][3] = { { -22, -2, 2.5 }, { -29, 4, 4 }, { -32, 12, 5 },  { -28, 19, 4 }, { -18, 23, 3.2 },
                                 { -3, 25, 3 },    { 12, 24, 3 }, { 25, 21, 3.5 }, { 35, 15, 5 },  { 37, 8, 5 } };
constexpr int kCallosumPoints = sizeof(kCallosum) / sizeof(kCallosum[0]);

// Brainstem centre line (x, y, z, radius), midbrain to the cervical cord.
const double  kBrainstem[][4] = { { 0, 20, -4, 11 }, { 0, 24, -26, 13 }, { 0, 34, -50, 10 }, { 0, 40, -85, 8 } };
constexpr int kBrainstemPoints = sizeof(kBrainstem) / sizeof(kBrainstem[0]);

// Left lateral ventricle as a tube swept along its C-shaped course, with
// the half widths of its cross-section at each point: the frontal horn, the
// flat body over the thalamus, the wide atrium, then the occipital horn;
// the temporal horn leaves the atrium downwards and forwards. Mirrored.
// The bodies part a little from front to back, so that their medial walls
// keep to no sagittal plane, and the roofs of the body and the atrium lie at
// different heights.
const Blob kVentricleCourse[] = { { { 8.0, -31, 9 }, { 1.5, 1, 2 } },   { { 7.0, -24, 12 }, { 4.5, 2, 6 } },
                                  { { 7.5, -12, 14 }, { 5, 2, 5 } },    { { 8.5, 0, 17 }, { 5, 2, 4 } },
                                  { { 9.5, 12, 20 }, { 5.5, 2, 3.2 } }, { { 13, 22, 16.5 }, { 6.5, 3, 5 } },
                                  { { 17, 30, 13.5 }, { 7, 4, 7 } },    { { 17, 41, 10 }, { 3.5, 2, 3.5 } },
                                  { { 14, 51, 8 }, { 1.2, 1, 1.2 } } };
const Blob kTemporalHorn[] = { { { 17, 30, 13.5 }, { 7, 4, 7 } },
                               { { 24, 27, 2 }, { 4, 3, 4.5 } },
                               { { 28, 16, -8 }, { 3.5, 2, 3 } },
                               { { 28, 5, -14 }, { 2.5, 2, 2.2 } },
                               { { 26, -2, -17 }, { 1.2, 1, 1.2 } } };
const Blob kThirdVentricle{ { 0, 10, 2 }, { 2.0, 14, 9 } };
const Blob kFourthVentricle{ { 0, 40, -31 }, { 6, 3.5, 6.5 } };

// Left deep grey nuclei; mirrored.
// Their sizes give the typical adult volumes per side: caudate 4 mL,
// putamen 5, pallidum 1.5, thalamus 7, hippocampus 3.5, amygdala 1.7.
const Blob kCaudate[] = { { { 17, -14, 11 }, { 6.5, 11, 9 } },
                          { { 16.5, 3, 20 }, { 4.5, 11, 4.5 } },
                          { { 21, 19, 19 }, { 3, 9, 3 } } };
const Blob kThalamus{ { 11.5, 17, 6 }, { 8.5, 17, 11 } };
const Blob kPutamen{ { 28.5, -1, 2 }, { 6, 16, 12 } };
const Blob kPallidum{ { 19.5, -2, 0 }, { 4, 10, 7.5 } };
const Blob kHippocampus{ { 26, 12, -15 }, { 6.5, 19, 7 } };
const Blob kAmygdala{ { 23, -9, -19 }, { 7.5, 7.5, 7.5 } };

inline double
BlobDistance(const Vec3 & q, const Blob & b, double scale = 1.0)
{
  return EllipsoidDistance(q - b.centre, scale * b.radii);
}

// Distance to a tube swept along the blobs' centres whose cross-section
// blends from one blob's half widths to the next.
inline double
CourseDistance(const Vec3 & q, const Blob * course, int count, const Vec3 & stretch)
{
  double best = 1e30;
  for (int i = 0; i + 1 < count; ++i)
  {
    double     u = 0.0;
    const Vec3 a = course[i].centre;
    const Vec3 b = course[i + 1].centre;
    SegmentDistance(q, a, b, u);
    const Vec3 c = a + u * (b - a);
    const Vec3 r = (1.0 - u) * course[i].radii + u * course[i + 1].radii;
    best = std::min(best, EllipsoidDistance(q - c, { r.x * stretch.x, r.y * stretch.y, r.z * stretch.z }));
  }
  return best;
}

// A named sulcus: its course over the surface of the left hemisphere and its
// depth (mm). The course need not lie exactly on the surface: the distance
// is taken across the surface normal.
struct NamedSulcus
{
  double depth;
  int    count;
  Vec3   course[7];
};
const NamedSulcus kNamedSulci[] = {
  // Central: from the vertex just behind the middle, down and forwards to
  // the Sylvian fissure.
  { 20.0,
    7,
    { { 2, 26, 74 }, { 14, 25, 72 }, { 27, 20, 66 }, { 38, 17, 57 }, { 48, 11, 46 }, { 56, 6, 33 }, { 59, 2, 22 } } },
  // Superior temporal: below and parallel to the Sylvian fissure, rising at
  // its end.
  { 16.0, 6, { { 58, -26, -16 }, { 63, -10, -11 }, { 64, 8, -7 }, { 62, 26, -2 }, { 57, 42, 6 }, { 52, 52, 16 } } },
  // Intraparietal: from the postcentral region back towards the occipital
  // pole.
  { 15.0, 5, { { 44, 32, 52 }, { 36, 42, 56 }, { 30, 55, 52 }, { 25, 68, 42 }, { 21, 80, 28 } } },
  // Cingulate, on the medial face above the callosum, turning up to the
  // vertex at its end (the marginal ramus).
  { 14.0,
    7,
    { { 1, -42, 4 }, { 1, -43, 20 }, { 1, -34, 34 }, { 1, -16, 41 }, { 1, 6, 42 }, { 1, 24, 42 }, { 1, 34, 66 } } },
  // Parieto-occipital, medial, from the calcarine up and back.
  { 18.0, 4, { { 1, 54, 2 }, { 1, 62, 16 }, { 1, 70, 32 }, { 1, 77, 48 } } },
  // Calcarine, medial, from below the splenium back to the occipital pole.
  { 16.0, 5, { { 1, 46, -3 }, { 1, 58, 0 }, { 1, 72, 3 }, { 1, 88, 6 }, { 1, 102, 8 } } },
};

// A fixed rotation for the second octave of the folding noise, so that the
// lattices of the two octaves never line up.
inline Vec3
Rotate(const Vec3 & v)
{
  return { 0.6 * v.x - 0.64 * v.y + 0.48 * v.z,
           0.8 * v.x + 0.48 * v.y - 0.36 * v.z,
           0.0 * v.x + 0.6 * v.y + 0.8 * v.z };
}
inline Vec3
RotateTransposed(const Vec3 & v)
{
  return { 0.6 * v.x + 0.8 * v.y, -0.64 * v.x + 0.48 * v.y + 0.6 * v.z, 0.48 * v.x - 0.36 * v.y + 0.8 * v.z };
}

} // namespace

BrainAnatomyModel::BrainAnatomyModel(unsigned int seed)
  : m_Seed(seed)
{
  const std::uint32_t key = ProceduralNoise::Hash(seed, 0x6b656c76, 0, 0x70686e74);
  auto                draw = [key](unsigned int n) { return 2.0 * ProceduralNoise::Uniform(key, n) - 1.0; };

  const double global = 1.0 + 0.03 * draw(0);
  m_Scale = { global * (1.0 + 0.02 * draw(1)), global * (1.0 + 0.02 * draw(2)), global * (1.0 + 0.02 * draw(3)) };
  m_MeanScale = (m_Scale.x + m_Scale.y + m_Scale.z) / 3.0;
  m_Origin = kCommissure + Vec3{ 1.0 * draw(4), 1.5 * draw(5), 1.5 * draw(6) };
  // No head lies square to the grid of a scan: it turns by a few degrees,
  // so that the midline structures keep to no sagittal plane.
  {
    const double yaw = (2.5 + 1.0 * draw(11)) * (3.14159265358979323846 / 180.0);
    m_TiltRows[0] = { std::cos(yaw), -std::sin(yaw), 0.0 };
    m_TiltRows[1] = { std::sin(yaw), std::cos(yaw), 0.0 };
    m_TiltRows[2] = { 0.0, 0.0, 1.0 };
  }
  m_VentricleScale = 1.0 + 0.15 * draw(7);
  m_CortexThickness = 3.0 + 0.2 * draw(8);
  m_SulcalDepth = 12.5 + 1.0 * draw(9);
  const double foldWavelength = 11.5 + 1.0 * draw(10);

  m_CerebrumCentre = { 0.0, 16.0, 18.0 };
  m_CerebrumRadii = { 65.0, 85.0, 57.0 };
  m_CerebellumCentre = { 0.0, 68.0, -34.0 };
  m_CerebellumRadii = { 50.0, 30.0, 22.0 };

  // Gyri and sulci: the zero set of a random superposition of plane waves,
  // which forms the labyrinth of the cortical folds without any lattice in
  // it. A few longer waves make the gyri uneven.
  const std::uint32_t foldKey = ProceduralNoise::Hash(seed, 1, 0, 0x666f6c64);
  unsigned int        n = 0;
  auto                wave = [&](double wavelength, double amplitude, bool acrossOnly)
  {
    const double u = ProceduralNoise::Uniform(foldKey, n++);
    const double v = ProceduralNoise::Uniform(foldKey, n++);
    const double w = ProceduralNoise::Uniform(foldKey, n++);
    // Uniform on the sphere, or, for the folia of the cerebellum, nearly
    // perpendicular to the left-right axis.
    const double cz = acrossOnly ? 0.15 * (2.0 * u - 1.0) : 2.0 * u - 1.0;
    const double r = std::sqrt(std::max(0.0, 1.0 - cz * cz));
    const double a = 2.0 * 3.14159265358979323846 * v;
    const double k = 2.0 * 3.14159265358979323846 / wavelength;
    const Vec3   direction =
      acrossOnly ? Vec3{ cz, r * std::cos(a), r * std::sin(a) } : Vec3{ r * std::cos(a), r * std::sin(a), cz };
    return Wave{ k * direction, 2.0 * 3.14159265358979323846 * w, amplitude };
  };
  for (int i = 0; i < 24; ++i)
  {
    m_FoldWaves.push_back(wave(foldWavelength, 1.0, false));
  }
  for (int i = 0; i < 8; ++i)
  {
    m_FoldWaves.push_back(wave(1.7 * foldWavelength, 0.6, false));
  }
  m_FoliaPhase = 2.0 * 3.14159265358979323846 * ProceduralNoise::Uniform(foldKey, n++);
  m_DepthKey = ProceduralNoise::Hash(seed, 3, 0, 0x666f6c64);
  m_MidlineKey = ProceduralNoise::Hash(seed, 5, 0, 0x666f6c64);
  // The falx bends a few millimetres to either side, more in its middle than
  // at its attachments in front and behind.
  m_Bend.resize(static_cast<std::size_t>(kBendCount[0]) * kBendCount[1]);
  for (int j = 0, b = 0; j < kBendCount[1]; ++j)
  {
    for (int i = 0; i < kBendCount[0]; ++i, ++b)
    {
      const double y = kBendLow[0] + i * kBendStep;
      const double z = kBendLow[1] + j * kBendStep;
      const double bend = 7.5 * ProceduralNoise::Value({ y / 40.0, z / 40.0, 0.37 }, m_MidlineKey) +
                          4.5 * ProceduralNoise::Value({ y / 13.0, z / 13.0, 0.71 }, m_MidlineKey ^ 0x9u);
      m_Bend[b] = static_cast<float>(bend * (0.4 + 0.6 * SmoothStep(-75.0, -35.0, y) * SmoothStep(110.0, 70.0, y)));
    }
  }
  m_AnisotropyKey = ProceduralNoise::Hash(seed, 6, 0, 0x666f6c64);
  m_ThicknessKey = ProceduralNoise::Hash(seed, 4, 0, 0x666f6c64);
}

Vec3
BrainAnatomyModel::ToPhysical(const Vec3 & q) const
{
  return m_Origin + this->TiltToPhysical({ m_Scale.x * q.x, m_Scale.y * q.y, m_Scale.z * q.z });
}

Vec3
BrainAnatomyModel::TiltToPhysical(const Vec3 & v) const
{
  return { Dot(m_TiltRows[0], v), Dot(m_TiltRows[1], v), Dot(m_TiltRows[2], v) };
}

Vec3
BrainAnatomyModel::ToCanonical(const Vec3 & p) const
{
  const Vec3 d = p - m_Origin;
  // The tilt is a rotation: its inverse is its transpose.
  const Vec3 v = d.x * m_TiltRows[0] + d.y * m_TiltRows[1] + d.z * m_TiltRows[2];
  return { v.x / m_Scale.x, v.y / m_Scale.y, v.z / m_Scale.z };
}

std::vector<Vec3>
BrainAnatomyModel::CallosalArch()
{
  std::vector<Vec3> arch;
  for (int i = 1; i < kCallosumPoints; ++i)
  {
    arch.push_back({ 0.0, kCallosum[i][0], kCallosum[i][1] + kCallosum[i][2] });
  }
  return arch;
}

Vec3
BrainAnatomyModel::DefaultSeedCentre() const
{
  return this->ToPhysical({ 24.0, -36.0, 24.0 });
}

double
BrainAnatomyModel::TentoriumHeight(double x, double y)
{
  // Highest at the straight sinus, falling towards the transverse sinuses
  // at the sides and the back, and along the free edges forwards, so that
  // the gap over the cerebellum lies in no axial plane. It rises to a ridge
  // along the straight sinus rather than to a flat top, so that the fluid
  // around it ends in no single plane either.
  return -6.0 - 0.18 * std::max(y - 40.0, 0.0) - 0.07 * std::max(40.0 - y, 0.0) - 0.0045 * x * x -
         0.15 * (std::sqrt(x * x + 16.0) - 4.0);
}

double
BrainAnatomyModel::CerebrumLowerBound(double x, double y, double tentorialFloor) const
{
  const double ax = std::abs(x);
  // Medial base of the diencephalon, the orbital surface of the frontal
  // lobes, and behind the tentorial notch the tentorium itself. The temporal
  // lobes hang below this.
  const double middle = Mix(-13.0 + 0.006 * Sq(y - 8.0), -21.0, SmoothStep(12.0, 26.0, ax));
  // The frontal base is domed over each orbit.
  // The orbital gyri press into the uneven floor of the fossa, so that the
  // base, and the fluid under it, reaches no single plane. Behind the
  // frontal base they carry no weight, so their noise is not looked up.
  const double orbital =
    y < -16.0 ? 1.8 * ProceduralNoise::Value({ x / 13.0, y / 13.0, 0.3 }, m_DepthKey ^ 0x31u) : 0.0;
  const double frontal = -23.0 + 5.0 * SmoothStep(25.0, 45.0, ax) + 4.0 * std::exp(-Sq((ax - 27.0) / 11.0)) +
                         0.04 * std::min(y + 16.0, 0.0) + orbital;
  const double base = Mix(middle, frontal, SmoothStep(-16.0, -30.0, y));
  return Mix(base, tentorialFloor, SmoothStep(28.0, 50.0, y));
}

double
BrainAnatomyModel::ArchRegion(double y, double z) const
{
  // Signed distance to a closed polygon: the nearest edge gives the
  // distance, the crossing count the sign.
  double d = Sq(y - kArch[0][0]) + Sq(z - kArch[0][1]);
  double s = 1.0;
  for (int i = 0, j = kArchPoints - 1; i < kArchPoints; j = i, ++i)
  {
    const double ey = kArch[j][0] - kArch[i][0];
    const double ez = kArch[j][1] - kArch[i][1];
    const double wy = y - kArch[i][0];
    const double wz = z - kArch[i][1];
    const double t = Clamp((wy * ey + wz * ez) / (ey * ey + ez * ez), 0.0, 1.0);
    d = std::min(d, Sq(wy - ey * t) + Sq(wz - ez * t));
    const bool c1 = z >= kArch[i][1];
    const bool c2 = z < kArch[j][1];
    const bool c3 = ey * wz > ez * wy;
    if ((c1 && c2 && c3) || (!c1 && !c2 && !c3))
    {
      s = -s;
    }
  }
  return s * std::sqrt(d);
}

double
BrainAnatomyModel::CallosumDistance(double y, double z, double & t, Vec3 & tangent) const
{
  double best = 1e30;
  t = 0.0;
  tangent = { 0.0, 1.0, 0.0 };
  for (int i = 0; i + 1 < kCallosumPoints; ++i)
  {
    double       u = 0.0;
    const Vec3   a{ 0.0, kCallosum[i][0], kCallosum[i][1] };
    const Vec3   b{ 0.0, kCallosum[i + 1][0], kCallosum[i + 1][1] };
    const double d = SegmentDistance({ 0.0, y, z }, a, b, u) - Mix(kCallosum[i][2], kCallosum[i + 1][2], u);
    if (d < best)
    {
      best = d;
      t = (i + u) / (kCallosumPoints - 1);
      tangent = Normalized(b - a);
    }
  }
  return best;
}

double
BrainAnatomyModel::Brainstem(const Vec3 & q, Vec3 * axis) const
{
  double best = 1e30;
  for (int i = 0; i + 1 < kBrainstemPoints; ++i)
  {
    double       u = 0.0;
    const Vec3   a{ kBrainstem[i][0], kBrainstem[i][1], kBrainstem[i][2] };
    const Vec3   b{ kBrainstem[i + 1][0], kBrainstem[i + 1][1], kBrainstem[i + 1][2] };
    const double d = SegmentDistance(q, a, b, u) - Mix(kBrainstem[i][3], kBrainstem[i + 1][3], u);
    if (d < best)
    {
      best = d;
      if (axis != nullptr)
      {
        *axis = Normalized(b - a);
      }
    }
  }
  // The belly of the pons.
  return SmoothMin(best, EllipsoidDistance(q - Vec3{ 0.0, 19.0, -26.0 }, { 15.0, 12.0, 13.0 }), 3.0);
}

void
BrainAnatomyModel::EvaluateParts(const Vec3 & q, Parts & parts, double roundness) const
{
  const Vec3 c = q - m_CerebrumCentre;
  // Egg-shaped: narrower at the frontal than at the occipital pole.
  const double narrowing =
    1.0 - 0.12 * SmoothStep(0.0, 1.0, -c.y / m_CerebrumRadii.y) - 0.04 * SmoothStep(0.0, 1.0, c.y / m_CerebrumRadii.y);
  const double ellipsoid =
    EllipsoidDistance(c, { m_CerebrumRadii.x * narrowing, m_CerebrumRadii.y, m_CerebrumRadii.z });
  // The tentorium and the gap over and under it, which every part below
  // needs.
  const double tentoriumHeight = TentoriumHeight(q.x, q.y);
  const double halfGap = TentorialHalfGap(q.x, q.y);
  const double upper =
    SmoothMax(ellipsoid, this->CerebrumLowerBound(q.x, q.y, tentoriumHeight + halfGap) - q.z, 4.0 * roundness);
  // The temporal lobes, below the Sylvian fissure beside the brainstem.
  // Their lower faces rise towards the back, the left lobe a little lower
  // than the right, so that the base is no plane.
  const double side = q.x < 0.0 ? 1.2 : -1.0;
  double       temporal =
    EllipsoidDistance(Vec3{ std::abs(q.x), q.y, q.z - 0.18 * (q.y - 6.0) } - Vec3{ 45.0, 6.0 + side, -19.0 + side },
                      { 19.0, 38.0, 19.0 });
  if (q.z < -22.0)
  {
    // Their floors bulge and dip with the gyri over the middle fossa.
    temporal -= SmoothStep(-22.0, -32.0, q.z) * 2.0 * ProceduralNoise::Value((1.0 / 11.0) * q, m_DepthKey ^ 0x32u);
  }
  // Behind the petrous ridge the temporal and occipital lobes rest on the
  // tentorium; in front of it the bound drops away.
  const double tentorium = tentoriumHeight + halfGap - 60.0 * SmoothStep(36.0, 20.0, q.y) - q.z;
  parts.cerebrum = SmoothMax(SmoothMin(upper, temporal, 8.0), tentorium, 3.0 * roundness);

  // The anterior lobe and the culmen rise in front of the hemispheres to
  // fill the space under the tentorium.
  const double cerebellum = SmoothMin(EllipsoidDistance(q - m_CerebellumCentre, m_CerebellumRadii),
                                      EllipsoidDistance(q - Vec3{ 0.0, 50.0, -20.0 }, { 38.0, 20.0, 15.0 }),
                                      4.0);
  parts.cerebellum = SmoothMax(cerebellum, q.z - (tentoriumHeight - halfGap), 2.0 * roundness);

  parts.brainstem = this->Brainstem(q, nullptr);
  // The prepontine cistern reaches forwards to the clivus, which slopes
  // down and back from the dorsum sellae to the foramen magnum and is
  // hollowed a little from side to side, and to the sides into the
  // cerebellopontine angles, so that its walls are rounded in every plane.
  {
    const double clivus = -0.915 * (q.y - 0.01 * q.x * q.x) - 0.403 * (q.z + 12.0);
    parts.cistern = std::max(clivus, EllipsoidDistance({ q.x, q.y - 14.0, q.z + 36.0 }, { 24.0, 20.0, 28.0 }));
  }

  // The fissure's floor only matters where the fissure is nearer than the
  // cerebrum's own surface; elsewhere its wall alone bounds the distance.
  const double across = std::abs(q.x - this->MidlineOffset(q.y, q.z));
  double       halfWidth = kFissureHalfWidth;
  if (across < 8.0)
  {
    // The medial faces are no mirror images of each other: each waves on
    // its own, so that neither lies in one plane beside the falx. Never
    // wider than the falx allows.
    const double face = q.x < this->MidlineOffset(q.y, q.z) ? 0.5 : 3.5;
    const double wave = ProceduralNoise::Value({ q.y / 11.0, q.z / 11.0, face }, m_MidlineKey ^ 0x21u);
    halfWidth += SmoothStep(8.0, 4.0, across) * (std::max(0.4, 0.5 + 0.5 * wave) - kFissureHalfWidth);
  }
  const double wall = across - halfWidth;
  // The envelope blends the fissure in over 2 roundness mm, so the floor
  // matters that much farther in; a nearer bound would leave a seam in the
  // rounded normals.
  parts.fissure = wall < 2.0 * roundness + 2.0 - parts.cerebrum ? std::max(wall, -this->ArchRegion(q.y, q.z)) : wall;
}

double
BrainAnatomyModel::MidlineOffset(double y, double z) const
{
  // Bilinear in the table of the bend, which the fissure needs at several
  // points of every voxel.
  const double  u = Clamp((y - kBendLow[0]) / kBendStep, 0.0, kBendCount[0] - 1.001);
  const double  v = Clamp((z - kBendLow[1]) / kBendStep, 0.0, kBendCount[1] - 1.001);
  const int     i = static_cast<int>(u);
  const int     j = static_cast<int>(v);
  const double  fu = u - i;
  const double  fv = v - j;
  const float * c = &m_Bend[static_cast<std::size_t>(j) * kBendCount[0] + i];
  return Mix(Mix(c[0], c[1], fu), Mix(c[kBendCount[0]], c[kBendCount[0] + 1], fu), fv);
}

double
BrainAnatomyModel::Hull(const Parts & parts) const
{
  return SmoothMin(
    SmoothMin(SmoothMin(parts.cerebrum, parts.cerebellum, 6.0), parts.brainstem, 6.0), parts.cistern, 3.0);
}

double
BrainAnatomyModel::Envelope(const Parts & parts, double roundness) const
{
  const double cerebrum = SmoothMax(parts.cerebrum, -parts.fissure, 2.0 * roundness);
  return SmoothMin(SmoothMin(cerebrum, parts.cerebellum, 1.2), parts.brainstem, 3.0);
}

double
BrainAnatomyModel::EnvelopeAt(const Vec3 & q, double roundness) const
{
  Parts parts;
  this->EvaluateParts(q, parts, roundness);
  return this->Envelope(parts, roundness);
}

double
BrainAnatomyModel::HullAt(const Vec3 & q) const
{
  Parts parts;
  this->EvaluateParts(q, parts);
  return this->Hull(parts);
}

double
BrainAnatomyModel::IntracranialDistance(const Vec3 & p) const
{
  return (this->HullAt(this->ToCanonical(p)) - kIntracranial) * m_MeanScale;
}

Vec3
BrainAnatomyModel::IntracranialGradient(const Vec3 & p) const
{
  constexpr double e = 0.25;
  return {
    (this->IntracranialDistance(p + Vec3{ e, 0, 0 }) - this->IntracranialDistance(p - Vec3{ e, 0, 0 })) / (2 * e),
    (this->IntracranialDistance(p + Vec3{ 0, e, 0 }) - this->IntracranialDistance(p - Vec3{ 0, e, 0 })) / (2 * e),
    (this->IntracranialDistance(p + Vec3{ 0, 0, e }) - this->IntracranialDistance(p - Vec3{ 0, 0, e })) / (2 * e)
  };
}

double
BrainAnatomyModel::PialDistance(const Vec3 & p) const
{
  return this->EnvelopeAt(this->ToCanonical(p)) * m_MeanScale;
}

Vec3
BrainAnatomyModel::PialGradient(const Vec3 & p) const
{
  constexpr double e = 0.25;
  return { (this->PialDistance(p + Vec3{ e, 0, 0 }) - this->PialDistance(p - Vec3{ e, 0, 0 })) / (2 * e),
           (this->PialDistance(p + Vec3{ 0, e, 0 }) - this->PialDistance(p - Vec3{ 0, e, 0 })) / (2 * e),
           (this->PialDistance(p + Vec3{ 0, 0, e }) - this->PialDistance(p - Vec3{ 0, 0, e })) / (2 * e) };
}

double
BrainAnatomyModel::Ventricles(const Vec3 & q) const
{
  const Vec3 m{ std::abs(q.x), q.y, q.z };
  // The ventricles widen mostly in height and length, so that the septum
  // between them stays thin.
  const Vec3   stretch{ std::sqrt(m_VentricleScale), m_VentricleScale, m_VentricleScale };
  const double main = CourseDistance(m, kVentricleCourse, sizeof(kVentricleCourse) / sizeof(Blob), stretch);
  const double temporal = CourseDistance(m, kTemporalHorn, sizeof(kTemporalHorn) / sizeof(Blob), stretch);
  double       lateral = SmoothMin(main, temporal, 2.0);
  if (lateral < 4.0)
  {
    // The walls undulate a little, so that the roofs of the horns and the
    // body keep to no common height.
    lateral += SmoothStep(4.0, 2.0, lateral) * 1.2 * ProceduralNoise::Value((1.0 / 9.0) * m, m_MidlineKey ^ 0x23u);
  }
  // The walls of the third ventricle lean and bulge, each its own way: the
  // cleft widens towards the floor on one side and towards the front on the
  // other, so that no sagittal plane holds all of a wall.
  double third = 1e30;
  {
    const double scale = std::sqrt(m_VentricleScale);
    const Vec3   c = q - kThirdVentricle.centre;
    const double outline = EllipsoidDistance({ 0.0, c.y, c.z }, scale * kThirdVentricle.radii);
    if (outline < 4.0)
    {
      const double u = c.y / kThirdVentricle.radii.y;
      const double v = c.z / kThirdVentricle.radii.z;
      const double t = Clamp(q.x < 0.0 ? 0.5 - 0.55 * v + 0.2 * u : 0.5 - 0.55 * u + 0.2 * v, 0.0, 1.0);
      third = std::max(std::abs(q.x) - scale * (0.3 + 3.2 * t), outline);
    }
  }
  const double fourth = BlobDistance(q, kFourthVentricle);
  return std::min(lateral, std::min(third, fourth));
}

double
BrainAnatomyModel::NucleusDistance(int nucleus, const Vec3 & q)
{
  const Vec3 m{ std::abs(q.x), q.y, q.z };
  switch (nucleus)
  {
    case Caudate:
    {
      double caudate = 1e30;
      for (const Blob & b : kCaudate)
      {
        caudate = SmoothMin(caudate, BlobDistance(m, b), 3.0);
      }
      return caudate;
    }
    case Putamen:
      return BlobDistance(m, kPutamen);
    case Pallidum:
      return BlobDistance(m, kPallidum);
    case Thalamus:
      return BlobDistance(m, kThalamus);
    case Hippocampus:
      return BlobDistance(m, kHippocampus);
    default:
      return BlobDistance(m, kAmygdala);
  }
}

double
BrainAnatomyModel::Nuclei(const Vec3 & q) const
{
  double d = 1e30;
  for (int nucleus = 0; nucleus < NucleusCount; ++nucleus)
  {
    d = std::min(d, NucleusDistance(nucleus, q));
  }
  return d;
}

double
BrainAnatomyModel::SylvianDistance(const Vec3 & q) const
{
  // A sheet rising from the temporal pole backwards and towards the lateral
  // surface, and steeply at its posterior end, from the surface in to the
  // curved insula. It undulates where the gyri of its banks interlock, and
  // it is closed but for the cistern over the insula.
  const double ax = std::abs(q.x);
  const double wave = 3.5 * ProceduralNoise::Value({ q.x / 18.0, q.y / 18.0, 0.5 }, m_DepthKey ^ 0x5u) +
                      1.5 * ProceduralNoise::Value({ q.x / 7.0, q.y / 7.0, 0.5 }, m_DepthKey ^ 0x15u);
  const double height =
    -6.0 + 0.36 * q.y + 0.25 * (ax - 40.0) + 0.004 * Sq(q.y - 5.0) + 0.015 * Sq(std::max(q.y - 26.0, 0.0)) + wave;
  const double dz = (q.z - height) / std::sqrt(1.0 + 0.36 * 0.36 + 0.25 * 0.25);
  const double insula = 37.0 + 0.006 * Sq(q.y - 6.0);
  const double dx = std::max(insula - ax, 0.0);
  const double dy = std::max(std::max(-30.0 - q.y, q.y - 42.0), 0.0);
  const double halfWidth = 0.45 + 0.9 * SmoothStep(insula + 5.0, insula, ax);
  return std::sqrt(dz * dz + dx * dx + dy * dy) - halfWidth;
}

double
BrainAnatomyModel::WaveField(const std::vector<Wave> & waves, const Vec3 & p, Vec3 & gradient)
{
  // n(p) = sum a cos(k.p + phase), grad n = -sum a sin(k.p + phase) k.
  double value = 0.0;
  Vec3   g{ 0.0, 0.0, 0.0 };
  for (const Wave & w : waves)
  {
    const double phase = Dot(w.k, p) + w.phase;
    value += w.amplitude * std::cos(phase);
    g = g - (w.amplitude * std::sin(phase)) * w.k;
  }
  gradient = g;
  return value;
}

double
BrainAnatomyModel::NamedSulcusDistance(const Vec3 & projected,
                                       const Vec3 & normal,
                                       double       depth,
                                       double       halfWidth,
                                       double &     clearance) const
{
  const Vec3 m{ std::abs(projected.x), projected.y, projected.z };
  const Vec3 nm{ projected.x < 0.0 ? -normal.x : normal.x, normal.y, normal.z };
  // Only clearances below 5 mm matter.
  constexpr double kClearanceCap = 10.0;
  double           best = 1e30;
  clearance = kClearanceCap;
  for (const NamedSulcus & sulcus : kNamedSulci)
  {
    // Quick rejection: beyond the box of the course and its reach.
    Vec3 low = sulcus.course[0];
    Vec3 high = sulcus.course[0];
    for (int i = 1; i < sulcus.count; ++i)
    {
      const Vec3 & c = sulcus.course[i];
      low = { std::min(low.x, c.x), std::min(low.y, c.y), std::min(low.z, c.z) };
      high = { std::max(high.x, c.x), std::max(high.y, c.y), std::max(high.z, c.z) };
    }
    // Beyond the reach the distance across, less the 10 mm allowed along
    // the normal, exceeds the cap of the clearance, so the rejection leaves
    // no seam.
    constexpr double reach = 21.0;
    if (m.x < low.x - reach || m.x > high.x + reach || m.y < low.y - reach || m.y > high.y + reach ||
        m.z < low.z - reach || m.z > high.z + reach)
    {
      clearance = std::min(clearance, kClearanceCap);
      continue;
    }
    for (int i = 0; i + 1 < sulcus.count; ++i)
    {
      double     u = 0.0;
      const Vec3 a = sulcus.course[i];
      const Vec3 b = sulcus.course[i + 1];
      SegmentDistance(m, a, b, u);
      const Vec3   w = m - (a + u * (b - a));
      const double along = Dot(w, nm);
      const double across = std::hypot(Norm(w - along * nm), std::max(std::abs(along) - 10.0, 0.0));
      clearance = std::min(clearance, std::min(across, kClearanceCap));
      // The fundus rises and falls along the course, so that it keeps to no
      // plane of the grid.
      const double fundus = sulcus.depth * (1.0 + 0.3 * ProceduralNoise::Value((1.0 / 14.0) * m, m_DepthKey ^ 0x9u));
      const double d = depth < fundus ? across - halfWidth : std::hypot(depth - fundus, across) - halfWidth;
      best = std::min(best, d);
    }
  }
  return best;
}

double
BrainAnatomyModel::SulcalDistance(const Vec3 & q,
                                  const Vec3 & projected,
                                  const Vec3 & normal,
                                  double       depth,
                                  double       cerebellum) const
{
  // A sulcus is the zero set of the folding noise on the pial envelope,
  // carried inwards along the normal to a depth D. Its distance is |n| over
  // the tangential gradient of n beside the groove and the distance to the
  // fundus line below it, minus the half width of the groove.
  auto groove = [&](double n, const Vec3 & g, double minGradient, double maxDepth, double halfWidth)
  {
    const Vec3   tangential = g - Dot(g, normal) * normal;
    const double s = std::abs(n) / std::max(Norm(tangential), minGradient);
    return depth < maxDepth ? s - halfWidth : std::hypot(depth - maxDepth, s) - halfWidth;
  };

  double cerebral = 0.0;
  double cerebellar = 0.0;
  if (cerebellum < 1.0)
  {
    Vec3         g;
    const double n = WaveField(m_FoldWaves, projected, g);
    const double maxDepth = Clamp(m_SulcalDepth + 4.5 * ProceduralNoise::Value((1.0 / 35.0) * projected, m_DepthKey) +
                                    3.5 * ProceduralNoise::Value((1.0 / 9.0) * projected, m_DepthKey ^ 0x4u),
                                  6.0,
                                  19.0);
    // Sulci gape a little at the surface and close at depth, where their
    // banks of cortex touch.
    const double halfWidth = 0.22 + 0.45 * SmoothStep(3.0, 0.0, depth);
    double       clearance = 0.0;
    // The named sulci run straight in, without the lean of the others.
    const double named = this->NamedSulcusDistance(q + depth * normal, normal, depth, halfWidth, clearance);
    // The random folds keep clear of the named sulci, which thus run between
    // two unbroken gyri.
    cerebral = std::max(groove(n, g, 0.5, maxDepth, halfWidth), 5.0 - clearance);
    cerebral = std::min(cerebral, named);
  }
  if (cerebellum > 0.0)
  {
    // The lobules are separated by deep fissures at equal steps of the
    // angle around the cerebellum's core, seen from the side; from the banks
    // of each fissure shallow ones run in parallel to the surface, so that
    // the folia stack like leaves on the branch of white matter that runs
    // up the middle of each lobule. All of them run from left to right.
    constexpr double pi = 3.14159265358979323846;
    // The fissures bow forwards and down towards the hemispheres' sides, so
    // that none lies in one plane of the grid across its whole width.
    const double bend = std::sqrt(projected.x * projected.x + 25.0);
    const double dy = projected.y - 50.0 + 0.2 * (bend - 5.0);
    const double dz = projected.z + 30.0 + 0.2 * (bend - 5.0);
    const double r2 = std::max(dy * dy + dz * dz, 1.0);
    const double frequency = 2.0 * pi * 30.0 / 26.0;
    const double phase = frequency * std::atan2(dz, dy) + m_FoliaPhase +
                         1.0 * ProceduralNoise::Value({ projected.x / 25.0, dy / 25.0, dz / 25.0 }, m_DepthKey ^ 0x55u);
    const Vec3 angle{ 0.2 * (dy - dz) / r2 * projected.x / bend, -dz / r2, dy / r2 };
    // The fissures cut deeper behind, so that the white core tapers and ends
    // short of where the occipital white matter ends above the tentorium.
    const double maxDepth = 12.0 + 4.5 * ProceduralNoise::Value((1.0 / 12.0) * projected, m_DepthKey ^ 0x56u) +
                            4.0 * SmoothStep(55.0, 85.0, projected.y) +
                            4.0 * SmoothStep(10.0, 45.0, std::abs(projected.x));
    const double lobules = groove(std::cos(phase), (-frequency * std::sin(phase)) * angle, 0.3, maxDepth, 0.3);
    // Across the lobule: the arc length to the nearest deep fissure, and the
    // half width of the lobule.
    const double r = std::sqrt(r2);
    const double fromFissure = std::abs(std::remainder(phase - 0.5 * pi, pi)) * r / frequency;
    const double halfLobule = 0.5 * pi * r / frequency;
    // The leaves curve forwards towards the hemispheres' sides, so that none
    // touches a coronal or axial plane along its whole width.
    const double rq = std::hypot(q.y - 50.0 + 0.3 * (std::sqrt(q.x * q.x + 25.0) - 5.0), q.z + 30.0);
    // The folia wave, so that none lies flat in a plane of the grid, nor
    // touches one along its whole width.
    const double wave = 8.0 * ProceduralNoise::Value((1.0 / 9.0) * q, m_DepthKey ^ 0x57u);
    const double leaf = std::abs(std::remainder(rq + m_FoliaPhase + wave, 4.5));
    double       folia = std::hypot(leaf, std::max(fromFissure - (halfLobule - 2.4), 0.0)) - 0.3;
    folia = std::max(folia, depth - (maxDepth - 1.5));
    cerebellar = std::min(lobules, folia);
  }
  return Mix(cerebral, cerebellar, cerebellum);
}

Vec3
BrainAnatomyModel::FibreDirection(const Vec3 & q,
                                  const Vec3 & normal,
                                  double       depth,
                                  double       thickness,
                                  double       cerebellum,
                                  double       brainstem,
                                  double &     anisotropy) const
{
  const double ax = std::abs(q.x);
  const double sx = q.x < 0.0 ? -1.0 : 1.0;

  // The tract systems, each a direction field with a smooth weight; the
  // blended direction is the principal eigenvector of sum w e e^T, which
  // needs no consistent sign of the directions.
  struct System
  {
    double w;
    Vec3   e;
  };
  System systems[8];
  int    n = 0;

  // Corpus callosum: left-right at the midline, fanning upwards from the
  // body, forwards from the genu and backwards from the splenium.
  double       t = 0.0;
  Vec3         tangent;
  const double callosum = std::max(this->CallosumDistance(q.y, q.z, t, tangent), 0.0);
  const double callosal = std::exp(-Sq(callosum / 6.0)) * std::exp(-Sq(ax / 25.0));
  {
    const double genu = SmoothStep(0.32, 0.12, t);
    const double splenium = SmoothStep(0.72, 0.9, t);
    const double body = std::max(1.0 - genu - splenium, 0.0);
    const double fan = std::max(ax - 5.0, 0.0) / 16.0;
    systems[n++] = { 3.0 * callosal, Normalized({ sx, 1.2 * fan * (splenium - genu), 0.35 * fan * body }) };
  }
  // Projection fibres: internal capsule and corona radiata, radiating from
  // the brainstem.
  systems[n++] = { std::exp(-Sq((ax - 20.0) / 11.0)) * std::exp(-Sq((q.y - 8.0) / 28.0)) *
                     SmoothStep(-40.0, -20.0, q.z),
                   Normalized(q - Vec3{ sx * 13.0, 16.0, -38.0 }) };
  // Association fibres of the lateral hemisphere run front to back.
  systems[n++] = { 0.9 * SmoothStep(27.0, 42.0, ax), { 0.0, 1.0, 0.0 } };
  // Cingulum: front to back above the callosum, beside the midline.
  systems[n++] = { std::exp(-Sq((ax - 6.0) / 3.5)) * std::exp(-Sq((callosum - 7.0) / 3.5)),
                   { 0.0, tangent.y, tangent.z } };
  // Gyral white matter turns into the gyri.
  systems[n++] = { 1.6 * (1.0 - SmoothStep(thickness + 0.5, thickness + 6.0, depth)), normal };
  // Brainstem along its axis; cerebellar white matter radiating from the
  // peduncles.
  if (brainstem > 0.0)
  {
    Vec3 axis{ 0.0, 0.0, 1.0 };
    this->Brainstem(q, &axis);
    systems[n++] = { 3.0 * brainstem, axis };
  }
  if (cerebellum > 0.0)
  {
    systems[n++] = { 3.0 * cerebellum, Normalized(q - Vec3{ sx * 16.0, 44.0, -30.0 }) };
  }
  systems[n++] = { 0.02, { 0.0, 0.0, 1.0 } };

  double m[3][3] = {};
  int    strongest = 0;
  double trace = 0.0;
  for (int i = 0; i < n; ++i)
  {
    const double w = systems[i].w;
    const Vec3 & e = systems[i].e;
    m[0][0] += w * e.x * e.x;
    m[0][1] += w * e.x * e.y;
    m[0][2] += w * e.x * e.z;
    m[1][1] += w * e.y * e.y;
    m[1][2] += w * e.y * e.z;
    m[2][2] += w * e.z * e.z;
    trace += w;
    if (w > systems[strongest].w)
    {
      strongest = i;
    }
  }
  m[1][0] = m[0][1];
  m[2][0] = m[0][2];
  m[2][1] = m[1][2];

  // Power iteration from the strongest system's direction.
  Vec3 v = systems[strongest].e;
  for (int it = 0; it < 12; ++it)
  {
    v = Normalized({ m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
                     m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
                     m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z });
  }
  const Vec3   mv{ m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
                 m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
                 m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z };
  const double coherence = Clamp((3.0 * Dot(v, mv) / trace - 1.0) / 2.0, 0.0, 1.0);
  // Anisotropy drops where tract systems cross and varies slowly along the
  // tracts, as in adult white matter (mean FA about 0.45).
  const double variation = 1.0 + 0.3 * ProceduralNoise::Value((1.0 / 9.0) * q, m_AnisotropyKey);
  anisotropy = Clamp((0.04 + 0.3 * coherence * coherence + 0.14 * callosal) * variation, 0.03, 0.62);
  // Tracts wander a little about their system's direction.
  const Vec3 wander{ ProceduralNoise::Value((1.0 / 12.0) * q, m_AnisotropyKey ^ 0x1u),
                     ProceduralNoise::Value((1.0 / 12.0) * q, m_AnisotropyKey ^ 0x2u),
                     ProceduralNoise::Value((1.0 / 12.0) * q, m_AnisotropyKey ^ 0x3u) };
  return Normalized(v + 0.25 * wander);
}

void
BrainAnatomyModel::Sample(const Vec3 & p, double h, TissueSample & s) const
{
  s = TissueSample();
  const Vec3   q = this->ToCanonical(p);
  const double hc = h / m_MeanScale;

  Parts parts;
  this->EvaluateParts(q, parts);
  const double hull = this->Hull(parts);
  s.hull = (hull - kIntracranial) * m_MeanScale;
  const double intracranial = Coverage(hull - kIntracranial, hc);
  if (intracranial <= 0.0)
  {
    return;
  }
  // The fluid over the brain is thicker in some places than in others, and
  // thins towards the occipital pole, which lies close against the skull.
  const double csfLayer = kCsfLayer * (1.0 + 0.9 * ProceduralNoise::Value((1.0 / 22.0) * q, m_DepthKey ^ 0x7u)) *
                          (1.0 - 0.65 * SmoothStep(70.0, 98.0, q.y)) *
                          // Over the parietal eminences the brain lies close against the
                          // skull too, so the fluid comes in gradually from the sides.
                          (1.0 - 0.7 * SmoothStep(38.0, 62.0, std::abs(q.x))) *
                          // The base of the brain rests on the floors of the fossae.
                          (1.0 - 0.6 * SmoothStep(-15.0, -35.0, q.z));
  const double inner = std::min(Coverage(hull - csfLayer, hc), intracranial);

  // Parenchyma: inside the pial envelope and outside the sulci; white
  // matter lies deeper than the cortical thickness.
  const double envelope = this->Envelope(parts);
  double       parenchyma = 0.0;
  double       white = 0.0;
  double       depth = -envelope;
  Vec3         normal{ 0.0, 0.0, 1.0 };
  double       thickness = 0.0;
  double       cerebellum = 0.0;
  double       brainstem = 0.0;
  if (envelope < hc)
  {
    cerebellum = SmoothStep(1.5, -1.5, parts.cerebellum - parts.cerebrum);
    brainstem = SmoothStep(2.0, -2.0, parts.brainstem - std::min(parts.cerebrum, parts.cerebellum));

    double tip = 0.0;
    Vec3   tangent;
    // No cortex or sulci on the corpus callosum where it forms the floor of
    // the fissure; a few millimetres to the side the cingulate cortex folds
    // over it.
    const bool   nearMidline = std::abs(q.x) < 12.0;
    const double callosal =
      nearMidline ? SmoothStep(0.0, 8.0, std::max(this->CallosumDistance(q.y, q.z, tip, tangent), std::abs(q.x) - 4.0))
                  : 1.0;
    const double cortex = m_CortexThickness + 0.35 * ProceduralNoise::Value((1.0 / 30.0) * q, m_ThicknessKey);
    thickness = Mix(cortex, 1.6, cerebellum) * (1.0 - brainstem) * callosal;

    double pial = envelope;
    // The envelope is close to a distance already (its ellipsoids are
    // exact on their surfaces), so it serves as the depth below the pia.
    if (envelope > -25.0)
    {
      // Sulci run in along the normal of the envelope with rounded edges,
      // which turns smoothly where two faces of a lobe meet, so that the
      // folds of the two faces join instead of ending against each other.
      constexpr double e = 0.5;
      constexpr double roundness = 6.0;
      const double     centre = this->EnvelopeAt(q, roundness);
      const Vec3       rounded{ this->EnvelopeAt(q + Vec3{ e, 0, 0 }, roundness) - centre,
                          this->EnvelopeAt(q + Vec3{ 0, e, 0 }, roundness) - centre,
                          this->EnvelopeAt(q + Vec3{ 0, 0, e }, roundness) - centre };
      normal = Normalized(rounded);
      if (depth > -hc && depth < 24.0 && callosal * (1.0 - brainstem) > 0.0)
      {
        // Sulci lean and curve a little as they go down.
        const Vec3 lean{ ProceduralNoise::Value((1.0 / 18.0) * q, m_DepthKey ^ 0x1u),
                         ProceduralNoise::Value((1.0 / 18.0) * q, m_DepthKey ^ 0x2u),
                         ProceduralNoise::Value((1.0 / 18.0) * q, m_DepthKey ^ 0x3u) };
        const Vec3 projected = q + depth * normal + (0.8 * std::max(depth, 0.0)) * lean;
        // Fluid pools where the sulci open onto the convexity, so that the
        // fluid of a plane varies with the folds under it; the medial faces
        // keep close against the falx.
        const double sulcus =
          this->SulcalDistance(q, projected, normal, depth, cerebellum) -
          kSulcalMouth * SmoothStep(kSulcalMouthDepth, 0.0, depth) * SmoothStep(8.0, 14.0, std::abs(q.x));
        const double fade = callosal * (1.0 - brainstem);
        // Faded sulci stay shallow; only where the fade is nearly complete do
        // they vanish, so the fade leaves no edge of its own.
        pial = std::max(pial, -(sulcus + 40.0 * (1.0 - fade) * (1.0 - fade) * (1.0 - fade)));
      }
    }
    pial = std::max(pial, -this->SylvianDistance(q));
    parenchyma = std::min(Coverage(pial, hc), inner);
    white = std::min(Coverage(pial + thickness, hc), parenchyma);
  }

  s.intracranial = intracranial;
  s.dura = intracranial - inner;
  double outerCsf = inner - parenchyma;
  double ventricularCsf = 0.0;
  s.gray = parenchyma - white;
  s.white = white;

  if (parenchyma > 0.0)
  {
    // Ventricles, then the deep nuclei, which bulge into their walls.
    const double ventricles = std::min(Coverage(this->Ventricles(q), hc), parenchyma);
    if (ventricles > 0.0)
    {
      const double keep = 1.0 - ventricles / parenchyma;
      s.white *= keep;
      s.gray *= keep;
      ventricularCsf = ventricles;
    }
    const double nuclei = std::min(Coverage(this->Nuclei(q), hc), parenchyma);
    if (nuclei > 0.0)
    {
      const double keep = 1.0 - nuclei / parenchyma;
      s.white *= keep;
      s.gray *= keep;
      ventricularCsf *= keep;
      s.gray += nuclei;
      s.deepGray = nuclei;
    }
  }

  // The falx and the tentorium are dura sheets inside the fluid that
  // separates the hemispheres, and the cerebrum from the cerebellum.
  if (outerCsf > 0.0)
  {
    const double wall = std::abs(q.x - this->MidlineOffset(q.y, q.z)) - kDuraHalfThickness;
    if (wall < hc)
    {
      const double falx = std::max(std::max(wall, kFalxEdgeGap - this->ArchRegion(q.y, q.z)),
                                   (TentoriumHeight(q.x, q.y) - kDuraHalfThickness) - q.z);
      const double add = std::min(Coverage(falx, hc), outerCsf);
      outerCsf -= add;
      s.dura += add;
    }
    const double sheet = std::abs(q.z - TentoriumHeight(q.x, q.y)) - kDuraHalfThickness;
    if (sheet < hc)
    {
      // Open in front, around the brainstem (the tentorial notch).
      const double notch = std::max(std::abs(q.x) - 16.0, q.y - 42.0);
      const double tentorium = std::max(std::max(sheet, 26.0 - q.y), -notch);
      const double add = std::min(Coverage(tentorium, hc), outerCsf);
      outerCsf -= add;
      s.dura += add;
    }
  }
  s.csf = outerCsf + ventricularCsf;

  s.cortexNormal = this->TiltToPhysical(normal);
  if (s.white > 0.0)
  {
    s.fibre =
      this->TiltToPhysical(this->FibreDirection(q, normal, depth, thickness, cerebellum, brainstem, s.anisotropy));
  }
}

void
BrainAnatomyModel::SampleHead(const Vec3 & p, double h, double intracranialDistance, HeadSample & s) const
{
  s = HeadSample();
  const Vec3   q = this->ToCanonical(p);
  const double hc = h / m_MeanScale;
  const double t = intracranialDistance / m_MeanScale;

  // Outline of the head: the scalp over the cranium, the neck below the
  // cerebellum and the face below the frontal lobes.
  const double neck = SmoothMax(EllipsoidDistance({ q.x, q.y - 45.0, 0.0 }, { 55.0, 50.0, 1.0 }), q.z + 25.0, 6.0);
  const double face = EllipsoidDistance(q - Vec3{ 0.0, -40.0, -38.0 }, { 62.0, 45.0, 36.0 });
  const double head = SmoothMin(SmoothMin(t - 12.5, neck, 10.0), face, 10.0);
  if (head > hc)
  {
    return;
  }
  // Fractions of a layer [a, b] of a coordinate u, from the coverage of the
  // half spaces u < a and u < b.
  auto below = [hc](double u, double b) { return Coverage(u - b, hc); };

  // Skull: outer table, diploe and inner table outwards from the dura.
  const double intracranial = below(t, 0.0);
  s.bone = below(t, 1.5) - intracranial + below(t, 6.5) - below(t, 4.5);
  s.marrow = below(t, 4.5) - below(t, 1.5);
  // Beyond the skull, skin, fat and muscle inwards from the surface.
  const double rest = 1.0 - below(t, 6.5);
  const double skinDepth = -head;
  auto         deeper = [hc, skinDepth](double b) { return Coverage(b - skinDepth, hc); };
  s.skin = rest * (deeper(0.0) - deeper(1.5));
  s.fat = rest * (deeper(1.5) - deeper(5.5));
  s.muscle = rest * deeper(5.5);

  // The eyes, in orbital fat.
  const Vec3   m{ std::abs(q.x), q.y, q.z };
  const double orbit = std::min(Coverage(Norm(m - Vec3{ 32.0, -60.0, -30.0 }) - 17.0, hc), 1.0 - intracranial);
  const double eye = std::min(Coverage(Norm(m - Vec3{ 32.0, -64.0, -30.0 }) - 12.0, hc), orbit);
  if (orbit > 0.0)
  {
    const double keep = 1.0 - orbit;
    s.bone *= keep;
    s.marrow *= keep;
    s.skin *= keep;
    s.muscle *= keep;
    s.fat = s.fat * keep + (orbit - eye);
    s.eye = eye;
  }
}

} // namespace vexa
