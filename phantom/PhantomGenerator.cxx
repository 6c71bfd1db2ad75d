#include "phantom/PhantomGenerator.h"

#include "common/ImageTypes.h"
#include "common/ParallelFor.h"
#include "dti/DTImageWriter.h"
#include "params/ParametersXML.h"
#include "params/ZuvazAzoulationParameters.h"
#include "phantom/BackgroundWriter.h"
#include "phantom/BrainAnatomyModel.h"
#include "phantom/DatasetFiles.h"
#include "phantom/LatticeNoise.h"
#include "phantom/PhantomIO.h"
#include "phantom/PhantomMeshBuilder.h"
#include "phantom/ProceduralNoise.h"
#include "phantom/SeedImageBuilder.h"
#include "phantom/TumourTextures.h"
#include "phantom/VesselTree.h"

#include <itkMacro.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vexa
{

namespace
{

using Tissue = DatasetTissue;

// Diffusivities in mm^2/s.
constexpr double kWhiteMD = 0.7e-3;
constexpr double kCortexMD = 0.8e-3;
constexpr double kDeepGrayMD = 0.75e-3;
constexpr double kCsfMD = 3.0e-3;
constexpr double kDuraMD = 0.5e-3;
constexpr double kBloodMD = 1.6e-3;
// Cortex is nearly isotropic, with a slight radial preference.
constexpr double kGrayAnisotropy = 0.06;

// Typical intensities of the texture classes 1..5 (white, grey, fluid, dura,
// tumour) in T1, T2 and FLAIR, and of enhancing tissue in T1Gad. Their
// orderings are those of clinical scans: T1 WM > GM > CSF, T2 CSF > GM > WM,
// FLAIR with dark fluid and GM >= WM; tumour dark in T1 and bright in T2 and
// FLAIR; enhancing tissue the brightest of T1Gad.
// White matter is set so that, with the simulator's class weights, pure
// white over grey comes to about 1.3 in T1 and 0.72 in T2, as at 1 mm in
// adults.
constexpr double kT1[5] = { 520, 480, 180, 350, 380 };
constexpr double kT2[5] = { 720, 600, 1500, 150, 1000 };
constexpr double kFLAIR[5] = { 500, 620, 100, 300, 1000 };
constexpr double kGad6 = 900;
// Head tissue outside the brain: bone, marrow, muscle, fat, skin, eye.
constexpr double kHeadT1[6] = { 40, 560, 380, 850, 420, 120 };
constexpr double kHeadT2[6] = { 30, 420, 230, 560, 330, 1300 };
// Two octaves of value noise scaled to a spread of about 3 per cent.
constexpr double kTextureVariation = 0.11;
// The healthy classes: a regional variation of the tissue itself (myelin,
// iron and water differ from lobe to lobe), shared by the modalities, and a
// fine grain of each modality's own, so that the white and grey histograms
// overlap as in a real scan. Cells of a few millimetres would read as
// blotches rather than regions. The grain stays faint: T1Gad is composed of
// the T1 textures, so only the images' own noise, which must outweigh the
// grain, keeps the two from looking alike at the voxel scale.
constexpr double kTissueCell = 16.0;
constexpr double kTissueVariation = 0.21;
constexpr double kGrainCell = 1.3;
constexpr double kGrainVariation = 0.05;

using Clock = std::chrono::steady_clock;

// Runs body(z) for every slice, the slices handed out one at a time so that
// the cheap slices outside the head do not leave a thread idle. Every voxel
// depends on its own position only, so the result is the same for any
// thread count.
template<typename Body>
void
ForEachSlice(unsigned int threads, unsigned int slices, Body && body)
{
  std::atomic<unsigned int> next{ 0 };
  ParallelFor(threads,
              0,
              threads,
              [&](std::size_t, std::size_t, unsigned int)
              {
                for (unsigned int z = next++; z < slices; z = next++)
                {
                  body(z);
                }
              });
}

template<typename TImage>
typename TImage::Pointer
MakeImage(const PhantomPreset & preset, unsigned int zBlocks = 1)
{
  auto                      image = TImage::New();
  typename TImage::SizeType size;
  size[0] = preset.size[0];
  size[1] = preset.size[1];
  size[2] = preset.size[2] * zBlocks;
  image->SetRegions(size);
  typename TImage::SpacingType spacing;
  spacing.Fill(preset.spacing);
  image->SetSpacing(spacing);
  typename TImage::PointType origin;
  origin.Fill(0.0);
  image->SetOrigin(origin);
  image->Allocate();
  return image;
}

// Probabilities in 1/255 whose sum is the rounded sum of the fractions, so
// that the stored maps never add up to more than 255: the largest remainders
// get the units that plain rounding would lose or add.
void
QuantizeFractions(const double fractions[TissueCount], unsigned char quantized[TissueCount])
{
  double sum = 0.0;
  for (int t = 0; t < TissueCount; ++t)
  {
    sum += std::max(fractions[t], 0.0);
  }
  const double scale = sum > 1.0 ? 255.0 / sum : 255.0;
  const int    total = static_cast<int>(std::lround(std::min(sum, 1.0) * 255.0));
  int          units[TissueCount];
  double       remainder[TissueCount];
  int          used = 0;
  for (int t = 0; t < TissueCount; ++t)
  {
    const double v = std::max(fractions[t], 0.0) * scale;
    units[t] = static_cast<int>(std::floor(v));
    remainder[t] = v - units[t];
    used += units[t];
  }
  for (; used < total; ++used)
  {
    int best = 0;
    for (int t = 1; t < TissueCount; ++t)
    {
      if (remainder[t] > remainder[best])
      {
        best = t;
      }
    }
    ++units[best];
    remainder[best] = -1.0;
  }
  for (int t = 0; t < TissueCount; ++t)
  {
    quantized[t] = static_cast<unsigned char>(std::min(units[t], 255));
  }
}

// The most probable brain tissue code (1 white, 2 grey, 3 fluid, 4 dura and
// falx), 0 where less than half the voxel lies inside the skull. Vessels have
// no code of their own: a voxel of mostly blood takes the most probable
// tissue around it, or fluid.
unsigned char
LabelOf(const unsigned char q[TissueCount])
{
  const int sum = q[White] + q[Gray] + q[Csf] + q[Dura] + q[Vessel];
  if (2 * sum < 255)
  {
    return 0;
  }
  int best = White;
  for (int t = Gray; t <= Dura; ++t)
  {
    if (q[t] > q[best])
    {
      best = t;
    }
  }
  return q[best] == 0 ? 3 : static_cast<unsigned char>(best + 1);
}

// Adds w MD ((1 - k) I + 3k e e^T) to the six tensor elements (xx, xy, xz,
// yy, yz, zz): eigenvalues MD (1 + 2k) along e and MD (1 - k) across it.
inline void
AddTensor(double d[6], double w, double md, double k, const Vec3 & e)
{
  const double iso = w * md * (1.0 - k);
  const double axial = w * md * 3.0 * k;
  d[0] += iso + axial * e.x * e.x;
  d[1] += axial * e.x * e.y;
  d[2] += axial * e.x * e.z;
  d[3] += iso + axial * e.y * e.y;
  d[4] += axial * e.y * e.z;
  d[5] += iso + axial * e.z * e.z;
}

struct AnatomyVolumes
{
  LabelImageType::Pointer labels;
  LabelImageType::Pointer probabilities[TissueCount];
  // Signed distance to the brain outline (mm, negative inside): the mesh
  // domain, and the depth of the skull and scalp layers.
  FloatImageType::Pointer  hull;
  TensorImageType::Pointer tensors;
};

// Tissue probabilities, labels and tensors of every voxel.
AnatomyVolumes
ComputeAnatomy(const BrainAnatomyModel & model,
               const VesselTree &        vessels,
               const PhantomPreset &     preset,
               unsigned int              threads)
{
  const unsigned int nx = preset.size[0];
  const unsigned int ny = preset.size[1];
  const std::size_t  slice = static_cast<std::size_t>(nx) * ny;
  const double       h = preset.spacing;

  std::vector<float> vesselCoverage;
  vessels.Rasterize(preset.size, h, vesselCoverage);

  AnatomyVolumes volumes;
  volumes.labels = MakeImage<LabelImageType>(preset);
  for (auto & p : volumes.probabilities)
  {
    p = MakeImage<LabelImageType>(preset);
  }
  volumes.hull = MakeImage<FloatImageType>(preset);
  volumes.tensors = MakeImage<TensorImageType>(preset);

  unsigned char * labels = volumes.labels->GetBufferPointer();
  unsigned char * probabilities[TissueCount];
  for (int t = 0; t < TissueCount; ++t)
  {
    probabilities[t] = volumes.probabilities[t]->GetBufferPointer();
  }
  float *           hull = volumes.hull->GetBufferPointer();
  DiffusionTensor * tensors = volumes.tensors->GetBufferPointer();

  auto voxel = [&](unsigned int i, unsigned int j, unsigned int k, TissueSample & s)
  {
    const std::size_t n = k * slice + static_cast<std::size_t>(j) * nx + i;
    model.Sample({ i * h, j * h, k * h }, h, s);
    hull[n] = static_cast<float>(s.hull);

    double fractions[TissueCount] = { s.white, s.gray, s.csf, s.dura, 0.0 };
    // Vessels take their share of whatever lies inside the skull.
    const double vessel = std::min(static_cast<double>(vesselCoverage[n]), 1.0) * s.intracranial;
    if (vessel > 0.0)
    {
      const double keep = 1.0 - vessel / s.intracranial;
      for (int t = White; t <= Dura; ++t)
      {
        fractions[t] *= keep;
      }
      fractions[Vessel] = vessel;
    }
    unsigned char q[TissueCount];
    QuantizeFractions(fractions, q);
    for (int t = 0; t < TissueCount; ++t)
    {
      probabilities[t][n] = q[t];
    }
    labels[n] = LabelOf(q);

    // The voxel's tensor is the mean of its tissues' tensors.
    // A voxel whose tissue rounds to nothing in the maps has no diffusion
    // either.
    double       d[6] = { 0, 0, 0, 0, 0, 0 };
    const double total = fractions[White] + fractions[Gray] + fractions[Csf] + fractions[Dura] + fractions[Vessel];
    if (q[White] + q[Gray] + q[Csf] + q[Dura] + q[Vessel] > 0)
    {
      const double deep = std::min(s.deepGray, fractions[Gray]);
      AddTensor(d, fractions[White], kWhiteMD, s.anisotropy, s.fibre);
      AddTensor(d, fractions[Gray] - deep, kCortexMD, kGrayAnisotropy, s.cortexNormal);
      AddTensor(d, deep, kDeepGrayMD, kGrayAnisotropy, s.fibre);
      AddTensor(d, fractions[Csf], kCsfMD, 0.0, s.fibre);
      AddTensor(d, fractions[Dura], kDuraMD, 0.0, s.fibre);
      AddTensor(d, fractions[Vessel], kBloodMD, 0.0, s.fibre);
      for (double & e : d)
      {
        e /= total;
      }
    }
    for (unsigned int b = 0; b < 6; ++b)
    {
      tensors[n].SetElement(b, static_cast<float>(d[b]));
    }
  };
  auto sliceBody = [&](unsigned int k)
  {
    TissueSample s;
    for (unsigned int j = 0; j < ny; ++j)
    {
      for (unsigned int i = 0; i < nx; ++i)
      {
        voxel(i, j, k, s);
      }
    }
  };
  ForEachSlice(threads, preset.size[2], sliceBody);
  return volumes;
}

// field[n] = value(n, p) for every voxel n at p.
template<typename Value>
void
FillField(std::vector<float> & field, const PhantomPreset & preset, unsigned int threads, Value && value)
{
  const double      h = preset.spacing;
  const std::size_t slice = static_cast<std::size_t>(preset.size[0]) * preset.size[1];
  field.resize(slice * preset.size[2]);
  auto sliceBody = [&](unsigned int k)
  {
    std::size_t n = k * slice;
    for (unsigned int j = 0; j < preset.size[1]; ++j)
    {
      for (unsigned int i = 0; i < preset.size[0]; ++i, ++n)
      {
        field[n] = static_cast<float>(value(n, Vec3{ i * h, j * h, k * h }));
      }
    }
  };
  ForEachSlice(threads, preset.size[2], sliceBody);
}

Vec3
Extent(const PhantomPreset & preset)
{
  const double h = preset.spacing;
  return { (preset.size[0] - 1) * h, (preset.size[1] - 1) * h, (preset.size[2] - 1) * h };
}

// A smooth variation of about kTextureVariation: two octaves of value noise.
void
FillVariation(std::vector<float> &  variation,
              std::uint32_t         key,
              double                amplitude,
              const PhantomPreset & preset,
              unsigned int          threads)
{
  const LatticeNoise coarse(key, 2.6, Extent(preset));
  const LatticeNoise fine(key ^ 0xabcdefu, 1.2, Extent(preset));
  FillField(variation,
            preset,
            threads,
            [&](std::size_t, const Vec3 & p) { return amplitude * (0.7 * coarse.Sample(p) + 0.5 * fine.Sample(p)); });
}

// Value noise of one cell size, scaled by amplitude, where mask < limit;
// 0 elsewhere.
void
FillLattice(std::vector<float> &  field,
            std::uint32_t         key,
            double                cell,
            double                amplitude,
            const float *         mask,
            float                 limit,
            const PhantomPreset & preset,
            unsigned int          threads)
{
  const LatticeNoise noise(key, cell, Extent(preset));
  FillField(field,
            preset,
            threads,
            [&](std::size_t n, const Vec3 & p) { return mask[n] < limit ? amplitude * noise.Sample(p) : 0.0; });
}

// A texture volume from value(n) for every voxel index n, rounded.
template<typename Value>
UShortPhantomImageType::Pointer
MakeTexture(const PhantomPreset & preset, unsigned int threads, Value && value)
{
  auto              texture = MakeImage<UShortPhantomImageType>(preset);
  unsigned short *  out = texture->GetBufferPointer();
  const std::size_t slice = static_cast<std::size_t>(preset.size[0]) * preset.size[1];
  auto              sliceBody = [&](unsigned int k)
  {
    for (std::size_t n = k * slice, end = n + slice; n < end; ++n)
    {
      out[n] = static_cast<unsigned short>(std::lround(Clamp(value(n), 0.0, 65535.0)));
    }
  };
  ForEachSlice(threads, preset.size[2], sliceBody);
  return texture;
}

} // namespace

PhantomGenerator::PhantomGenerator()
  : m_Preset(GetPhantomPresets().front())
{
}

void
PhantomGenerator::Report(const std::string & text) const
{
  if (m_Progress)
  {
    m_Progress(text);
  }
}

void
PhantomGenerator::Generate(const std::string & directory)
{
  const Clock::time_point start = Clock::now();
  const std::string       root = AbsolutePath(directory);
  MakeDirectories(root);
  MakeDirectories(root + "/textures");
  // An older parameter file would mark a half-rewritten dataset as complete.
  std::remove((root + "/params.xml").c_str());

  const unsigned int  threads = DatasetThreadCount(m_Threads);
  const PhantomPreset preset = m_Preset;
  const std::size_t   voxels = static_cast<std::size_t>(preset.size[0]) * preset.size[1] * preset.size[2];
  const double        h = preset.spacing;
  // Writing overlaps the computing of the next volume.
  PrepareImageWriting();
  BackgroundWriter writer(std::max(1u, std::min(4u, threads / 2)), 3);
  auto             submit = [&writer](const std::string & fileName, auto image)
  { writer.Submit([fileName, image] { WritePhantomImage(fileName, image.GetPointer()); }); };

  Clock::time_point       step = Clock::now();
  const BrainAnatomyModel model(m_Seed);
  const VesselTree        vessels(model);
  AnatomyVolumes          anatomy = ComputeAnatomy(model, vessels, preset, threads);
  this->Report("anatomy" + ElapsedText(step));
  submit(root + "/labels.mha", anatomy.labels);
  for (int t = 0; t < TissueCount; ++t)
  {
    submit(root + "/" + kProbabilityFiles[t], anatomy.probabilities[t]);
    anatomy.probabilities[t] = nullptr;
  }
  writer.Submit([tensors = anatomy.tensors, root] { WriteDatasetTensors(root + "/dti.mha", tensors); });
  anatomy.tensors = nullptr;

  // Mesh, on the brain's signed distance.
  step = Clock::now();
  {
    const PhantomMeshBuilder             builder(model, preset.meshSpacing);
    vtkSmartPointer<vtkUnstructuredGrid> mesh = builder.Build(anatomy.hull, threads);
    writer.Submit([mesh, root] { PhantomMeshBuilder::Write(mesh, root + "/mesh.vtk"); });
    std::ostringstream message;
    message << "mesh of " << mesh->GetNumberOfPoints() << " nodes and " << mesh->GetNumberOfCells() << " tetrahedra"
            << ElapsedText(step);
    this->Report(message.str());
  }

  // Textures of the healthy classes: the shared variation of the tissue,
  // darker in T2 where brighter in T1, and a grain of each modality's own.
  // Beyond a margin around the brain, where no tissue of the class can come
  // even after a deformation, the level alone keeps the files small and
  // quick to write.
  step = Clock::now();
  const float *      hull = anatomy.hull->GetBufferPointer();
  constexpr float    kTextureMargin = 10.0f;
  std::vector<float> variation;
  std::vector<float> grain;
  const std::string  textures = root + "/textures/";
  // The tumour classes (5, and the core 6) come from MakeTumourTextures.
  for (int c = 0; c < 4; ++c)
  {
    FillLattice(variation,
                ProceduralNoise::Hash(m_Seed, c, 12, 0x74657874),
                kTissueCell,
                kTissueVariation,
                hull,
                kTextureMargin,
                preset,
                threads);
    const std::string    k = std::to_string(c + 1);
    const double * const levels[3] = { kT1, kT2, kFLAIR };
    const char * const   prefixes[3] = { "t1_", "t2_", "flair_" };
    for (int m = 0; m < 3; ++m)
    {
      FillLattice(grain,
                  ProceduralNoise::Hash(m_Seed, c, 13 + m, 0x67726e73),
                  kGrainCell,
                  kGrainVariation,
                  hull,
                  kTextureMargin,
                  preset,
                  threads);
      const double level = levels[m][c];
      const double sign = m == 1 ? -1.0 : 1.0;
      submit(
        textures + prefixes[m] + k + ".mha",
        MakeTexture(preset, threads, [&](std::size_t n) { return level * (1.0 + sign * variation[n] + grain[n]); }));
    }
  }
  MakeTumourTextures(preset,
                     m_Seed,
                     { kT1[Gray], kT2[Gray], kFLAIR[Gray] },
                     threads,
                     [&](const std::string & name, UShortPhantomImageType::Pointer image)
                     { submit(textures + name, image); });
  FillVariation(variation, ProceduralNoise::Hash(m_Seed, 6, 11, 0x74657874), kTextureVariation, preset, threads);
  submit(textures + "gad_6.mha",
         MakeTexture(preset, threads, [&](std::size_t n) { return kGad6 * (1.0 + variation[n]); }));

  // Background: the head around the brain, zero where the voxel is brain.
  FillVariation(variation, ProceduralNoise::Hash(m_Seed, 7, 11, 0x74657874), 1.3 * kTextureVariation, preset, threads);
  std::vector<float> headT1(voxels);
  std::vector<float> headT2(voxels);
  auto               headSlice = [&](unsigned int k)
  {
    HeadSample  s;
    std::size_t n = k * static_cast<std::size_t>(preset.size[0]) * preset.size[1];
    for (unsigned int j = 0; j < preset.size[1]; ++j)
    {
      for (unsigned int i = 0; i < preset.size[0]; ++i, ++n)
      {
        model.SampleHead({ i * h, j * h, k * h }, h, hull[n], s);
        const double m[6] = { s.bone, s.marrow, s.muscle, s.fat, s.skin, s.eye };
        double       a = 0.0;
        double       b = 0.0;
        for (int t = 0; t < 6; ++t)
        {
          a += m[t] * kHeadT1[t];
          b += m[t] * kHeadT2[t];
        }
        headT1[n] = static_cast<float>(a * (1.0 + variation[n]));
        headT2[n] = static_cast<float>(b * (1.0 + variation[n]));
      }
    }
  };
  ForEachSlice(threads, preset.size[2], headSlice);
  submit(textures + "t1_bg.mha", MakeTexture(preset, threads, [&](std::size_t n) { return double(headT1[n]); }));
  submit(textures + "t2_bg.mha", MakeTexture(preset, threads, [&](std::size_t n) { return double(headT2[n]); }));
  this->Report("textures" + ElapsedText(step));

  // The default tumour seed, in frontal white matter.
  SeedImageBuilder seedBuilder;
  const Vec3       centre = model.DefaultSeedCentre();
  seedBuilder.SetCentre(centre.x, centre.y, centre.z);
  seedBuilder.SetRadii(10.0, 10.0, 10.0);
  const std::string seedFile = root + "/seed.mha";
  submit(seedFile, seedBuilder.Build(anatomy.labels));

  step = Clock::now();
  writer.Wait();
  this->Report("files written" + ElapsedText(step));

  // The parameter file comes last: its presence marks a complete dataset.
  WriteDatasetParameters(
    root, m_DatasetName.empty() ? "phantom-" + preset.name : m_DatasetName, m_RunOutputDirectory, seedFile);
  this->Report("done" + ElapsedText(start));
}

} // namespace vexa
