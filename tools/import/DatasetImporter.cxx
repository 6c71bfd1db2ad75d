#include "tools/import/DatasetImporter.h"

#include "common/ImageOnGrid.h"
#include "common/ParallelFor.h"
#include "common/RandomGenerator.h"
#include "fem/MeshGeneration.h"
#include "params/ZuvazAzoulationParameters.h"
#include "phantom/BackgroundWriter.h"
#include "phantom/BrainAnatomyModel.h"
#include "phantom/DatasetFiles.h"
#include "phantom/PhantomIO.h"
#include "phantom/PhantomMeshBuilder.h"
#include "phantom/ProceduralNoise.h"
#include "phantom/SeedImageBuilder.h"
#include "phantom/VesselTree.h"
#include "tools/import/AtlasAligner.h"
#include "tools/import/ImportImages.h"
#include "tools/import/TensorSynthesizer.h"
#include "tools/import/TissueSegmenter.h"
#include "tools/import/TractDirectionTable.h"

#include <itkLinearInterpolateImageFunction.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vexa
{

namespace
{

using Tissue = DatasetTissue;

// The simulator's composition weights of T1, T2 and FLAIR per texture class
// (white, grey, fluid, dura, tumour) and of the enhancing class in T1Gad: a
// texture is the wanted intensity divided by its weight.
constexpr double kWeightT1[5] = { 1.2, 1.0, 0.8, 0.9, 1.1 };
constexpr double kWeightT2[5] = { 0.6, 1.0, 1.2, 2.25, 1.0 };
constexpr double kWeightFLAIR[5] = { 1.0, 1.0, 0.7, 0.8, 1.1 };
constexpr double kWeightGad6 = 2.2;
// Intensities of an adult brain relative to white matter: the classes with
// no voxels of their own in the scan (dura when thin, tumour, enhancing
// tissue), and the T2 and FLAIR contrasts when only a T1 is given.
constexpr double kT1[5] = { 700, 480, 180, 350, 380 };
constexpr double kT2[5] = { 450, 600, 1500, 150, 1000 };
constexpr double kFLAIR[5] = { 500, 620, 100, 300, 1000 };
constexpr double kGad6 = 900;
// Texture files are 16-bit: white matter near this value keeps three
// significant digits of the scan and leaves headroom for bright voxels.
constexpr double kTextureScale = 3000.0;
// Falx: half-width of the fissure band (mm) over which it fades out.
constexpr double kFalxHalfWidth = 2.0;

using Clock = std::chrono::steady_clock;

[[noreturn]] void
Refuse(const std::string & fileName, const std::string & reason)
{
  throw std::runtime_error(fileName + ": " + reason);
}

std::vector<std::string>
SplitList(const std::string & text)
{
  std::vector<std::string> items;
  std::stringstream        in(text);
  for (std::string item; std::getline(in, item, ',');)
  {
    items.push_back(item);
  }
  return items;
}

// The class index (White, Gray, Csf) of a tissue name.
int
TissueOfName(const std::string & option, const std::string & name)
{
  if (name == "wm")
    return White;
  if (name == "gm")
    return Gray;
  if (name == "csf")
    return Csf;
  throw std::invalid_argument("option " + option + ": unknown tissue \"" + name + "\" (use gm, wm or csf)");
}

// Physical positions of the voxel centres of a grid, one axis at a time:
// x(i, j, k) = origin + D (s * (i, j, k)).
struct Geometry
{
  explicit Geometry(const itk::ImageBase<3> * image)
  {
    const auto & size = image->GetLargestPossibleRegion().GetSize();
    for (int a = 0; a < 3; ++a)
    {
      n[a] = size[a];
      origin[a] = image->GetOrigin()[a];
      for (int b = 0; b < 3; ++b)
      {
        step[b][a] = image->GetDirection()(a, b) * image->GetSpacing()[b];
      }
    }
  }
  void
  Point(std::size_t index, double p[3]) const
  {
    const std::size_t i = index % n[0];
    const std::size_t j = (index / n[0]) % n[1];
    const std::size_t k = index / (n[0] * n[1]);
    for (int a = 0; a < 3; ++a)
    {
      p[a] = origin[a] + step[0][a] * static_cast<double>(i) + step[1][a] * static_cast<double>(j) +
             step[2][a] * static_cast<double>(k);
    }
  }
  std::size_t n[3];
  double      origin[3];
  // step[b] is the physical displacement of one voxel along axis b.
  double step[3][3];
};

FloatImageType::Pointer
ZeroImage(const itk::ImageBase<3> * reference)
{
  return NewImageOnGrid<FloatImageType>(reference, true);
}

// Probabilities 0..1 in 1/255, rounded, with the largest trimmed so that the
// maps never add up to more than 255.
void
Quantize(const float p[TissueCount], unsigned char q[TissueCount])
{
  int units[TissueCount];
  int sum = 0;
  for (int t = 0; t < TissueCount; ++t)
  {
    units[t] = static_cast<int>(std::lround(std::clamp(double(p[t]), 0.0, 1.0) * 255.0));
    sum += units[t];
  }
  while (sum > 255)
  {
    int best = 0;
    for (int t = 1; t < TissueCount; ++t)
    {
      best = units[t] > units[best] ? t : best;
    }
    --units[best];
    --sum;
  }
  for (int t = 0; t < TissueCount; ++t)
  {
    q[t] = static_cast<unsigned char>(units[t]);
  }
}

// Everything read and checked before the first file is written.
struct Anatomy
{
  FloatImageType::Pointer t1;
  FloatImageType::Pointer t2;
  FloatImageType::Pointer flair;
  LabelImageType::Pointer mask;
  // White, grey, fluid, dura, vessel: 0..1, adding up to 1 in the mask.
  std::array<FloatImageType::Pointer, TissueCount> p;
  FloatImageType::Pointer                          bias;
  FloatImageType::Pointer                          tracts;
  std::array<FloatImageType::Pointer, 6>           dti;
};

LabelImageType::Pointer
MaskOf(const FloatImageType * image, float threshold)
{
  LabelImageType::Pointer mask = NewImageOnGrid<LabelImageType>(image);
  const std::size_t       voxels = image->GetLargestPossibleRegion().GetNumberOfPixels();
  const float *           in = image->GetBufferPointer();
  unsigned char *         out = mask->GetBufferPointer();
  for (std::size_t n = 0; n < voxels; ++n)
  {
    out[n] = in[n] > threshold ? 1 : 0;
  }
  return mask;
}

std::size_t
CountInside(const LabelImageType * mask)
{
  const std::size_t     voxels = mask->GetLargestPossibleRegion().GetNumberOfPixels();
  const unsigned char * m = mask->GetBufferPointer();
  return static_cast<std::size_t>(std::count_if(m, m + voxels, [](unsigned char v) { return v != 0; }));
}

// The given maps, checked to add up to about 1 in the brain, renormalised.
void
ReadTissueMaps(const ImportInputs & in, Anatomy & a)
{
  const std::vector<std::string> order = SplitList(in.tissueOrder);
  if (in.tissue.size() != 3 || order.size() != 3)
  {
    throw std::invalid_argument("option --tissue: three maps are needed, in the order of --tissue-order");
  }
  int seen = 0;
  for (int i = 0; i < 3; ++i)
  {
    const int t = TissueOfName("--tissue-order", order[i]);
    if (seen & (1 << t))
    {
      throw std::invalid_argument("option --tissue-order: \"" + in.tissueOrder + "\" names a tissue twice");
    }
    seen |= 1 << t;
    a.p[t] = OntoGrid(ReadScalarVolume(in.tissue[i]), a.t1, false);
  }
  const std::size_t voxels = a.t1->GetLargestPossibleRegion().GetNumberOfPixels();
  const float *     w = a.p[White]->GetBufferPointer();
  const float *     g = a.p[Gray]->GetBufferPointer();
  const float *     c = a.p[Csf]->GetBufferPointer();
  if (a.mask.IsNull())
  {
    a.mask = NewImageOnGrid<LabelImageType>(a.t1);
    for (std::size_t n = 0; n < voxels; ++n)
    {
      a.mask->GetBufferPointer()[n] = (double(w[n]) + g[n] + c[n]) > 0.5 ? 1 : 0;
    }
  }
  const unsigned char * m = a.mask->GetBufferPointer();
  double                total = 0.0;
  std::size_t           inside = 0;
  double                largest = 0.0;
  for (std::size_t n = 0; n < voxels; ++n)
  {
    const double s = double(w[n]) + g[n] + c[n];
    largest = std::max(largest, s);
    if (m[n] != 0)
    {
      total += s;
      ++inside;
    }
  }
  const double mean = inside > 0 ? total / static_cast<double>(inside) : 0.0;
  if (largest > 1.1 || mean < 0.8)
  {
    std::ostringstream reason;
    reason << "the tissue maps do not add up to about 1 (largest sum " << largest << ", mean in the brain " << mean
           << ")";
    Refuse(in.tissue[0] + ", " + in.tissue[1] + ", " + in.tissue[2], reason.str());
  }
}

void
ReadLabelMap(const ImportInputs & in, Anatomy & a)
{
  FloatImageType::Pointer labels = OntoGrid(ReadScalarVolume(in.labels), a.t1, true);
  std::map<int, int>      classOf;
  for (const std::string & item : SplitList(in.labelMap))
  {
    const std::size_t eq = item.find('=');
    int               label = 0;
    std::size_t       used = 0;
    try
    {
      label = std::stoi(item.substr(0, eq), &used);
    }
    catch (const std::exception &)
    {
      used = std::string::npos;
    }
    if (eq == std::string::npos || used != eq)
    {
      throw std::invalid_argument("option --label-map: \"" + item + "\" is not label=tissue");
    }
    classOf[label] = TissueOfName("--label-map", item.substr(eq + 1));
  }
  if (classOf.empty())
  {
    throw std::invalid_argument("option --label-map is needed with --labels");
  }
  for (int t = White; t <= Csf; ++t)
  {
    a.p[t] = ZeroImage(a.t1);
  }
  const std::size_t voxels = a.t1->GetLargestPossibleRegion().GetNumberOfPixels();
  const float *     l = labels->GetBufferPointer();
  for (std::size_t n = 0; n < voxels; ++n)
  {
    const auto it = classOf.find(static_cast<int>(std::lround(l[n])));
    if (it != classOf.end())
    {
      a.p[it->second]->GetBufferPointer()[n] = 1.0f;
    }
  }
  if (a.mask.IsNull())
  {
    a.mask = NewImageOnGrid<LabelImageType>(a.t1);
    for (std::size_t n = 0; n < voxels; ++n)
    {
      a.mask->GetBufferPointer()[n] =
        (a.p[White]->GetBufferPointer()[n] + a.p[Gray]->GetBufferPointer()[n] + a.p[Csf]->GetBufferPointer()[n]) > 0.5f;
    }
  }
  if (CountInside(a.mask) == 0)
  {
    Refuse(in.labels, "no voxel carries a label of --label-map");
  }
}

// Inside the mask the three tissues add up to 1 (a voxel with none is fluid);
// outside they are 0.
void
NormalizeTissues(Anatomy & a)
{
  const std::size_t     voxels = a.t1->GetLargestPossibleRegion().GetNumberOfPixels();
  const unsigned char * m = a.mask->GetBufferPointer();
  float *               w = a.p[White]->GetBufferPointer();
  float *               g = a.p[Gray]->GetBufferPointer();
  float *               c = a.p[Csf]->GetBufferPointer();
  for (std::size_t n = 0; n < voxels; ++n)
  {
    const double s = double(std::max(w[n], 0.0f)) + std::max(g[n], 0.0f) + std::max(c[n], 0.0f);
    if (m[n] == 0)
    {
      w[n] = g[n] = c[n] = 0.0f;
    }
    else if (s <= 1e-6)
    {
      w[n] = g[n] = 0.0f;
      c[n] = 1.0f;
    }
    else
    {
      w[n] = static_cast<float>(std::max(w[n], 0.0f) / s);
      g[n] = static_cast<float>(std::max(g[n], 0.0f) / s);
      c[n] = static_cast<float>(std::max(c[n], 0.0f) / s);
    }
  }
}

// Physical x of the midline: the mask's centroid.
double
MidlineX(const Anatomy & a, const Geometry & geometry)
{
  const std::size_t     voxels = a.t1->GetLargestPossibleRegion().GetNumberOfPixels();
  const unsigned char * m = a.mask->GetBufferPointer();
  double                sum = 0.0;
  std::size_t           count = 0;
  double                p[3];
  for (std::size_t n = 0; n < voxels; ++n)
  {
    if (m[n] != 0)
    {
      geometry.Point(n, p);
      sum += p[0];
      ++count;
    }
  }
  return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

// The falx: the fluid of the midline fissure between the hemispheres, above
// the corpus callosum, fading out over kFalxHalfWidth on either side. It
// takes its share from the fluid only, so brain tissue at the midline (the
// callosum, the brainstem) never becomes dura.
void
DeriveFalx(Anatomy & a, const Geometry & geometry, double midline)
{
  const std::size_t voxels = a.t1->GetLargestPossibleRegion().GetNumberOfPixels();
  a.p[Dura] = ZeroImage(a.t1);
  const float * w = a.p[White]->GetBufferPointer();
  float *       c = a.p[Csf]->GetBufferPointer();
  float *       d = a.p[Dura]->GetBufferPointer();
  // The top of the callosum per millimetre of y, from the white matter within
  // a voxel of the midline.
  double lowY = std::numeric_limits<double>::max();
  double highY = -lowY;
  double p[3];
  for (std::size_t n = 0; n < voxels; ++n)
  {
    if (a.mask->GetBufferPointer()[n] != 0)
    {
      geometry.Point(n, p);
      lowY = std::min(lowY, p[1]);
      highY = std::max(highY, p[1]);
    }
  }
  if (!(highY >= lowY))
  {
    return;
  }
  const int           bins = static_cast<int>(highY - lowY) + 1;
  std::vector<double> top(bins, -std::numeric_limits<double>::max());
  for (std::size_t n = 0; n < voxels; ++n)
  {
    if (w[n] > 0.5f)
    {
      geometry.Point(n, p);
      if (std::abs(p[0] - midline) < 1.0)
      {
        double & t = top[static_cast<int>(p[1] - lowY)];
        t = std::max(t, p[2]);
      }
    }
  }
  // In front of and behind the callosum the falx reaches a little lower.
  double lowestTop = std::numeric_limits<double>::max();
  for (const double t : top)
  {
    if (t > -std::numeric_limits<double>::max())
    {
      lowestTop = std::min(lowestTop, t);
    }
  }
  if (lowestTop == std::numeric_limits<double>::max())
  {
    return;
  }
  for (double & t : top)
  {
    if (t == -std::numeric_limits<double>::max())
    {
      t = lowestTop - 10.0;
    }
  }
  for (std::size_t n = 0; n < voxels; ++n)
  {
    if (c[n] <= 0.0f)
    {
      continue;
    }
    geometry.Point(n, p);
    const double offset = std::abs(p[0] - midline);
    if (offset >= kFalxHalfWidth + 0.5 || p[2] <= top[static_cast<int>(p[1] - lowY)])
    {
      continue;
    }
    const double weight = std::clamp(1.0 - (offset - 0.5) / kFalxHalfWidth, 0.0, 1.0);
    d[n] = static_cast<float>(weight * c[n]);
    c[n] -= d[n];
  }
}

// The phantom's vessel tree, carried by a per-axis affine map from the
// phantom brain's box onto the subject brain's, clipped to the brain. Vessels
// run in the fluid spaces and take their share from the fluid.
void
DeriveVessels(Anatomy & a, const Geometry & geometry, unsigned int seed)
{
  const std::size_t voxels = a.t1->GetLargestPossibleRegion().GetNumberOfPixels();
  a.p[Vessel] = ZeroImage(a.t1);
  const BrainAnatomyModel model(seed);
  const VesselTree        tree(model);

  // The phantom's intracranial box, sampled at 2 mm over its standard grid.
  double modelLow[3] = { 1e9, 1e9, 1e9 };
  double modelHigh[3] = { -1e9, -1e9, -1e9 };
  for (double z = 0; z <= 180; z += 2.0)
    for (double y = 0; y <= 216; y += 2.0)
      for (double x = 0; x <= 180; x += 2.0)
      {
        if (model.IntracranialDistance({ x, y, z }) < 0.0)
        {
          const double q[3] = { x, y, z };
          for (int k = 0; k < 3; ++k)
          {
            modelLow[k] = std::min(modelLow[k], q[k]);
            modelHigh[k] = std::max(modelHigh[k], q[k]);
          }
        }
      }
  double                low[3] = { 1e9, 1e9, 1e9 };
  double                high[3] = { -1e9, -1e9, -1e9 };
  double                p[3];
  const unsigned char * m = a.mask->GetBufferPointer();
  for (std::size_t n = 0; n < voxels; ++n)
  {
    if (m[n] != 0)
    {
      geometry.Point(n, p);
      for (int k = 0; k < 3; ++k)
      {
        low[k] = std::min(low[k], p[k]);
        high[k] = std::max(high[k], p[k]);
      }
    }
  }
  double scale[3];
  double meanScale = 0.0;
  for (int k = 0; k < 3; ++k)
  {
    scale[k] = (high[k] - low[k]) / std::max(modelHigh[k] - modelLow[k], 1.0);
    meanScale += scale[k] / 3.0;
  }
  auto toSubject = [&](const Vec3 & v)
  {
    const double q[3] = { v.x, v.y, v.z };
    Vec3         r;
    double *     out[3] = { &r.x, &r.y, &r.z };
    for (int k = 0; k < 3; ++k)
    {
      *out[k] = low[k] + (q[k] - modelLow[k]) * scale[k];
    }
    return r;
  };

  const double spacing = std::min({ a.t1->GetSpacing()[0], a.t1->GetSpacing()[1], a.t1->GetSpacing()[2] });
  float *      v = a.p[Vessel]->GetBufferPointer();
  for (const VesselSegment & s : tree.GetSegments())
  {
    const Vec3   sa = toSubject(s.a);
    const Vec3   sb = toSubject(s.b);
    const double ra = s.radiusA * meanScale;
    const double rb = s.radiusB * meanScale;
    const double reach = std::max(ra, rb) + 1.5 * spacing;
    // The segment's box in continuous index space, from its 8 corners.
    double lo[3] = { 1e18, 1e18, 1e18 };
    double hi[3] = { -1e18, -1e18, -1e18 };
    for (int corner = 0; corner < 8; ++corner)
    {
      FloatImageType::PointType q;
      q[0] = ((corner & 1) ? std::max(sa.x, sb.x) + reach : std::min(sa.x, sb.x) - reach);
      q[1] = ((corner & 2) ? std::max(sa.y, sb.y) + reach : std::min(sa.y, sb.y) - reach);
      q[2] = ((corner & 4) ? std::max(sa.z, sb.z) + reach : std::min(sa.z, sb.z) - reach);
      const auto ci = a.t1->TransformPhysicalPointToContinuousIndex<double>(q);
      for (int k = 0; k < 3; ++k)
      {
        lo[k] = std::min(lo[k], ci[k]);
        hi[k] = std::max(hi[k], ci[k]);
      }
    }
    long first[3];
    long last[3];
    bool empty = false;
    for (int k = 0; k < 3; ++k)
    {
      first[k] = std::max(0L, static_cast<long>(std::floor(lo[k])));
      last[k] = std::min(static_cast<long>(geometry.n[k]) - 1, static_cast<long>(std::ceil(hi[k])));
      empty = empty || first[k] > last[k];
    }
    if (empty)
    {
      continue;
    }
    for (long k = first[2]; k <= last[2]; ++k)
      for (long j = first[1]; j <= last[1]; ++j)
        for (long i = first[0]; i <= last[0]; ++i)
        {
          const std::size_t n = (static_cast<std::size_t>(k) * geometry.n[1] + j) * geometry.n[0] + i;
          if (m[n] == 0)
          {
            continue;
          }
          geometry.Point(n, p);
          double       t = 0.0;
          const double distance = SegmentDistance({ p[0], p[1], p[2] }, sa, sb, t);
          const double radius = Mix(ra, rb, t);
          const double effective = std::max(radius, 0.5 * spacing);
          const double area = std::min(1.0, radius * radius / (effective * effective));
          v[n] = std::max(v[n], static_cast<float>(area * Coverage(distance - effective, spacing)));
        }
  }
  float * c = a.p[Csf]->GetBufferPointer();
  for (std::size_t n = 0; n < voxels; ++n)
  {
    v[n] = std::min(v[n], c[n]);
    c[n] -= v[n];
  }
}

// The signed distance (mm, negative inside) to the brain mask's outline.
FloatImageType::Pointer
BrainDistance(const LabelImageType * mask, unsigned int threads)
{
  using DistanceType = itk::SignedMaurerDistanceMapImageFilter<LabelImageType, FloatImageType>;
  auto distance = DistanceType::New();
  distance->SetInput(mask);
  distance->SetBackgroundValue(0);
  distance->SetInsideIsPositive(false);
  distance->SetSquaredDistance(false);
  distance->SetUseImageSpacing(true);
  distance->SetNumberOfWorkUnits(threads);
  distance->Update();
  // The outline lies half a voxel beyond the last voxel centre inside.
  FloatImageType::Pointer out = distance->GetOutput();
  const double            half = 0.5 * mask->GetSpacing()[0];
  float *                 d = out->GetBufferPointer();
  const std::size_t       voxels = out->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t n = 0; n < voxels; ++n)
  {
    d[n] = static_cast<float>(d[n] - half);
  }
  return out;
}

// Mesh nodes on a jittered lattice of the physical axes inside the brain and
// on its outline (lattice points near it pulled onto it along the distance
// gradient), tetrahedralised by BuildTetrahedralMesh on the distance.
vtkSmartPointer<vtkUnstructuredGrid>
BuildMesh(const FloatImageType * distance,
          const LabelImageType * mask,
          const Geometry &       geometry,
          double                 s,
          unsigned int           seed,
          unsigned int           threads)
{
  double                low[3] = { 1e18, 1e18, 1e18 };
  double                high[3] = { -1e18, -1e18, -1e18 };
  double                p[3];
  const unsigned char * m = mask->GetBufferPointer();
  const std::size_t     voxels = mask->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t n = 0; n < voxels; ++n)
  {
    if (m[n] != 0)
    {
      geometry.Point(n, p);
      for (int k = 0; k < 3; ++k)
      {
        low[k] = std::min(low[k], p[k] - s);
        high[k] = std::max(high[k], p[k] + s);
      }
    }
  }
  auto interpolator = itk::LinearInterpolateImageFunction<FloatImageType, double>::New();
  interpolator->SetInputImage(distance);
  auto valueAt = [&](const double q[3], double & value)
  {
    FloatImageType::PointType point;
    point[0] = q[0];
    point[1] = q[1];
    point[2] = q[2];
    if (!interpolator->IsInsideBuffer(point))
    {
      return false;
    }
    value = interpolator->Evaluate(point);
    return true;
  };
  const std::uint32_t key = ProceduralNoise::Hash(seed, 5, 0, 0x6d657368);
  const int           count[3] = { static_cast<int>((high[0] - low[0]) / s) + 1,
                                   static_cast<int>((high[1] - low[1]) / s) + 1,
                                   static_cast<int>((high[2] - low[2]) / s) + 1 };
  auto                interior = vtkSmartPointer<vtkPoints>::New();
  interior->SetDataTypeToDouble();
  auto surface = vtkSmartPointer<vtkPoints>::New();
  surface->SetDataTypeToDouble();
  const double h = 0.5 * distance->GetSpacing()[0];
  for (int k = 0; k < count[2]; ++k)
    for (int j = 0; j < count[1]; ++j)
      for (int i = 0; i < count[0]; ++i)
      {
        const int idx[3] = { i, j, k };
        double    q[3];
        for (int a = 0; a < 3; ++a)
        {
          // A jitter of a fifth of the spacing avoids the degenerate cubes of a
          // regular lattice.
          const double jitter = 0.2 * ProceduralNoise::Signed(ProceduralNoise::Hash(i, j, k, key ^ a));
          q[a] = low[a] + (idx[a] + 0.5 + jitter) * s;
        }
        double d = 0.0;
        if (!valueAt(q, d))
        {
          continue;
        }
        if (d < -0.5 * s)
        {
          interior->InsertNextPoint(q);
        }
        else if (d < 0.5 * s)
        {
          bool ok = true;
          for (int it = 0; it < 3 && ok; ++it)
          {
            double g[3];
            for (int a = 0; a < 3 && ok; ++a)
            {
              double plus[3] = { q[0], q[1], q[2] };
              double minus[3] = { q[0], q[1], q[2] };
              plus[a] += h;
              minus[a] -= h;
              double dp = 0.0;
              double dm = 0.0;
              ok = valueAt(plus, dp) && valueAt(minus, dm);
              g[a] = (dp - dm) / (2.0 * h);
            }
            const double g2 = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
            ok = ok && g2 > 1e-8 && valueAt(q, d);
            if (ok)
            {
              for (int a = 0; a < 3; ++a)
              {
                q[a] -= d / g2 * g[a];
              }
            }
          }
          if (ok && valueAt(q, d))
          {
            surface->InsertNextPoint(q);
          }
        }
      }
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToDouble();
  points->DeepCopy(interior);
  for (vtkIdType n = 0; n < surface->GetNumberOfPoints(); ++n)
  {
    points->InsertNextPoint(surface->GetPoint(n));
  }
  RandomGenerator::GetInstance()->Seed(seed);
  vtkSmartPointer<vtkUnstructuredGrid> mesh = BuildTetrahedralMesh(points, distance, true, threads);
  if (mesh == nullptr || mesh->GetNumberOfCells() == 0)
  {
    throw std::runtime_error("the mesh builder produced no tetrahedra");
  }
  return mesh;
}

// Probability-weighted class means of image (divided by bias when given).
void
ClassMeans(const FloatImageType * image, const Anatomy & a, const float * bias, double mean[4], double fallback[4])
{
  const std::size_t voxels = image->GetLargestPossibleRegion().GetNumberOfPixels();
  const float *     v = image->GetBufferPointer();
  double            sum[4] = {};
  double            weight[4] = {};
  for (std::size_t n = 0; n < voxels; ++n)
  {
    const double value = bias ? v[n] / std::max(bias[n], 1e-6f) : v[n];
    for (int t = 0; t < 4; ++t)
    {
      const double p = a.p[t]->GetBufferPointer()[n];
      sum[t] += p * value;
      weight[t] += p;
    }
  }
  for (int t = 0; t < 4; ++t)
  {
    // Too few voxels for a mean of their own: the adult ratio to white matter.
    mean[t] = weight[t] > 50.0 ? sum[t] / weight[t] : -1.0;
  }
  for (int t = 0; t < 4; ++t)
  {
    if (mean[t] < 0.0)
    {
      mean[t] = mean[White] * fallback[t] / fallback[White];
    }
  }
}

} // namespace

void
DatasetImporter::Report(const std::string & text) const
{
  if (m_Progress)
  {
    m_Progress(text);
  }
}

void
DatasetImporter::Import(const std::string & directory)
{
  const Clock::time_point start = Clock::now();
  const unsigned int      threads = DatasetThreadCount(m_Threads);
  const ImportInputs &    in = m_Inputs;
  if (in.t1.empty())
  {
    throw std::invalid_argument("option --t1 is required");
  }
  if (!in.tissue.empty() && !in.labels.empty())
  {
    throw std::invalid_argument("options --tissue and --labels exclude each other");
  }
  if (!in.mask.empty() && in.skullStripped)
  {
    throw std::invalid_argument("options --mask and --skull-stripped exclude each other");
  }
  if (in.tissue.empty() && in.labels.empty() && in.mask.empty() && !in.skullStripped)
  {
    throw std::invalid_argument("segmenting the T1 needs a brain: give --mask or --skull-stripped");
  }
  if (!in.tractAtlas.empty() && in.tractDirections.empty())
  {
    throw std::invalid_argument("option --tract-atlas needs --tract-directions");
  }

  // Reading and checking: nothing is written before every input passed.
  Clock::time_point step = Clock::now();
  Anatomy           a;
  a.t1 = ReadScalarVolume(in.t1);
  const std::size_t voxels = a.t1->GetLargestPossibleRegion().GetNumberOfPixels();
  if (!in.mask.empty())
  {
    a.mask = MaskOf(OntoGrid(ReadScalarVolume(in.mask), a.t1, true), 0.5f);
    if (CountInside(a.mask) == 0)
    {
      Refuse(in.mask, "the brain mask is empty");
    }
  }
  else if (in.skullStripped)
  {
    a.mask = MaskOf(a.t1, 0.0f);
    if (CountInside(a.mask) == 0)
    {
      Refuse(in.t1, "the skull-stripped T1 holds no brain voxel (nothing above 0)");
    }
  }
  if (!in.t2.empty())
  {
    a.t2 = OntoGrid(ReadScalarVolume(in.t2), a.t1, false);
  }
  if (!in.flair.empty())
  {
    a.flair = OntoGrid(ReadScalarVolume(in.flair), a.t1, false);
  }
  if (!in.dti.empty())
  {
    a.dti = ReadTensorVolumes(in.dti, in.dtiOrder);
    for (auto & e : a.dti)
    {
      e = OntoGrid(e, a.t1, false);
    }
  }
  TractDirectionTable table;
  if (!in.tractDirections.empty())
  {
    table = TractDirectionTable::Load(in.tractDirections);
  }
  if (!in.tractAtlas.empty())
  {
    a.tracts = OntoGrid(ReadScalarVolume(in.tractAtlas), a.t1, true);
  }
  if (!in.tissue.empty())
  {
    ReadTissueMaps(in, a);
  }
  else if (!in.labels.empty())
  {
    ReadLabelMap(in, a);
  }
  this->Report("inputs read" + ElapsedText(step));

  step = Clock::now();
  if (in.tissue.empty() && in.labels.empty())
  {
    TissueSegmenter segmenter;
    segmenter.SetNumberOfThreads(threads);
    segmenter.Segment(a.t1, a.mask);
    a.p[White] = segmenter.GetProbability(TissueSegmenter::White);
    a.p[Gray] = segmenter.GetProbability(TissueSegmenter::Gray);
    a.p[Csf] = segmenter.GetProbability(TissueSegmenter::Csf);
    a.bias = segmenter.GetBiasField();
    std::ostringstream message;
    message << "segmentation: fluid, grey and white matter at " << std::lround(segmenter.GetMean(TissueSegmenter::Csf))
            << ", " << std::lround(segmenter.GetMean(TissueSegmenter::Gray)) << " and "
            << std::lround(segmenter.GetMean(TissueSegmenter::White)) << " (sd "
            << std::lround(segmenter.GetSigma(TissueSegmenter::Csf)) << ", "
            << std::lround(segmenter.GetSigma(TissueSegmenter::Gray)) << ", "
            << std::lround(segmenter.GetSigma(TissueSegmenter::White)) << ")" << ElapsedText(step);
    this->Report(message.str());
  }
  NormalizeTissues(a);
  // Measured tensors leave the atlas unused: no time is spent on it.
  if (a.tracts && in.alignTractAtlas && in.dti.empty())
  {
    step = Clock::now();
    AtlasAligner aligner;
    aligner.SetNumberOfThreads(threads);
    a.tracts = aligner.Align(a.tracts, a.p[White]);
    std::ostringstream message;
    message << "tract atlas aligned to the white matter: shifted by (" << std::fixed << std::setprecision(1)
            << aligner.GetShift()[0] << ", " << aligner.GetShift()[1] << ", " << aligner.GetShift()[2]
            << ") mm, then bent; displacement " << aligner.GetMeanDisplacement() << " mm on average, "
            << aligner.GetLargestDisplacement() << " mm at most" << ElapsedText(step);
    this->Report(message.str());
  }
  m_TractAtlas = a.tracts;
  step = Clock::now();
  const Geometry geometry(a.t1);
  const double   midline = MidlineX(a, geometry);
  DeriveFalx(a, geometry, midline);
  DeriveVessels(a, geometry, m_Seed);
  this->Report("falx and vessels" + ElapsedText(step));

  // From here on files are written.
  const std::string root = AbsolutePath(directory);
  MakeDirectories(root);
  MakeDirectories(root + "/textures");
  std::remove((root + "/params.xml").c_str());
  PrepareImageWriting();
  BackgroundWriter writer(std::max(1u, std::min(4u, threads / 2)), 3);
  auto             submit = [&writer](const std::string & fileName, auto image)
  { writer.Submit([fileName, image] { WritePhantomImage(fileName, image.GetPointer()); }); };

  // Labels and quantised probability maps.
  step = Clock::now();
  LabelImageType::Pointer labels = NewImageOnGrid<LabelImageType>(a.t1);
  {
    std::array<LabelImageType::Pointer, TissueCount> q;
    for (auto & image : q)
    {
      image = NewImageOnGrid<LabelImageType>(a.t1);
    }
    const unsigned char * m = a.mask->GetBufferPointer();
    for (std::size_t n = 0; n < voxels; ++n)
    {
      float         p[TissueCount];
      unsigned char u[TissueCount];
      for (int t = 0; t < TissueCount; ++t)
      {
        p[t] = a.p[t]->GetBufferPointer()[n];
      }
      Quantize(p, u);
      int best = White;
      for (int t = Gray; t <= Dura; ++t)
      {
        best = u[t] > u[best] ? t : best;
      }
      for (int t = 0; t < TissueCount; ++t)
      {
        q[t]->GetBufferPointer()[n] = u[t];
      }
      labels->GetBufferPointer()[n] = m[n] == 0 ? 0 : (u[best] == 0 ? 3 : static_cast<unsigned char>(best + 1));
    }
    submit(root + "/labels.mha", labels);
    for (int t = 0; t < TissueCount; ++t)
    {
      submit(root + "/" + kProbabilityFiles[t], q[t]);
    }
  }

  // Tensors.
  {
    TensorImageType::Pointer tensors;
    if (!in.dti.empty())
    {
      tensors = NewImageOnGrid<TensorImageType>(a.t1);
      const unsigned char * m = a.mask->GetBufferPointer();
      for (std::size_t n = 0; n < voxels; ++n)
      {
        for (unsigned int b = 0; b < 6; ++b)
        {
          tensors->GetBufferPointer()[n].SetElement(b, m[n] ? a.dti[b]->GetBufferPointer()[n] : 0.0f);
        }
      }
    }
    else
    {
      TensorSynthesizer synthesizer;
      synthesizer.SetNumberOfThreads(threads);
      if (a.tracts)
      {
        synthesizer.SetTractAtlas(a.tracts, &table, midline);
      }
      const FloatImageType * maps[5] = { a.p[0], a.p[1], a.p[2], a.p[3], a.p[4] };
      tensors = synthesizer.Synthesize(maps);
    }
    writer.Submit([tensors, root] { WriteDatasetTensors(root + "/dti.mha", tensors); });
  }
  this->Report("labels, maps and tensors" + ElapsedText(step));

  // Mesh.
  step = Clock::now();
  {
    FloatImageType::Pointer              distance = BrainDistance(a.mask, threads);
    vtkSmartPointer<vtkUnstructuredGrid> mesh = BuildMesh(distance, a.mask, geometry, m_MeshSpacing, m_Seed, threads);
    writer.Submit([mesh, root] { PhantomMeshBuilder::Write(mesh, root + "/mesh.vtk"); });
    std::ostringstream message;
    message << "mesh of " << mesh->GetNumberOfPoints() << " nodes and " << mesh->GetNumberOfCells() << " tetrahedra"
            << ElapsedText(step);
    this->Report(message.str());
  }

  // Textures. A class texture is t_k = (b mu_k + r) / w_k, with b the bias
  // field, mu_k the class mean and r = (I - b sum_k p_k mu_k) / sum_k p_k the
  // residual of the scan I: the simulator's sum_k p_k w_k t_k then gives I
  // back wherever the anatomy is undeformed, and a tissue moved elsewhere
  // keeps its contrast.
  step = Clock::now();
  std::map<std::string, double> whiteLevel;
  {
    const std::string textures = root + "/textures/";
    // White matter at the run's written scale, per texture set.
    const float * bias = a.bias ? a.bias->GetBufferPointer() : nullptr;
    auto          makeSet = [&](const FloatImageType * image,
                       const double           fallback[5],
                       const double           weights[5],
                       const std::string &    prefix,
                       bool                   withGad)
    {
      double mu[4];
      double ratios[4] = { fallback[0], fallback[1], fallback[2], fallback[3] };
      ClassMeans(image, a, image == a.t1 ? bias : nullptr, mu, ratios);
      const double  scale = kTextureScale / std::max({ mu[0], mu[1], mu[2], 1e-6 });
      const double  tumour = mu[White] * fallback[4] / fallback[0];
      const float * v = image->GetBufferPointer();
      // The run rescales each image to 0..4095 by its maximum, which the
      // undeformed composite shares with the scan.
      {
        double sum = 0.0;
        double weight = 0.0;
        for (std::size_t n = 0; n < voxels; ++n)
        {
          const double p = a.p[White]->GetBufferPointer()[n];
          sum += p * v[n];
          weight += p;
        }
        whiteLevel[prefix] =
          4095.0 * (weight > 0.0 ? sum / weight : 0.0) / std::max(*std::max_element(v, v + voxels), 1e-6f);
      }
      const float *      b = image == a.t1 ? bias : nullptr;
      std::vector<float> residual(voxels, 0.0f);
      // A residual beyond the brightest class is an outlier of the segmentation.
      const double limit = std::max({ mu[0], mu[1], mu[2] });
      for (std::size_t n = 0; n < voxels; ++n)
      {
        double brain = 0.0;
        double expected = 0.0;
        for (int t = 0; t < 4; ++t)
        {
          const double p = a.p[t]->GetBufferPointer()[n];
          brain += p;
          expected += p * mu[t];
        }
        const double bn = b ? b[n] : 1.0;
        residual[n] =
          brain > 0.05 ? static_cast<float>(std::clamp((v[n] - bn * expected) / brain, -limit * bn, limit * bn)) : 0.0f;
      }
      auto texture = [&](double mean, double weight)
      {
        auto             out = NewImageOnGrid<UShortPhantomImageType>(a.t1);
        unsigned short * o = out->GetBufferPointer();
        for (std::size_t n = 0; n < voxels; ++n)
        {
          const double bn = b ? b[n] : 1.0;
          o[n] = static_cast<unsigned short>(
            std::lround(std::clamp(scale * (bn * mean + residual[n]) / weight, 0.0, 65535.0)));
        }
        return out;
      };
      for (int c = 0; c < 4; ++c)
      {
        submit(textures + prefix + std::to_string(c + 1) + ".mha", texture(mu[c], weights[c]));
      }
      submit(textures + prefix + "5.mha", texture(tumour, weights[4]));
      if (withGad)
      {
        submit(textures + "gad_6.mha", texture(mu[White] * kGad6 / fallback[0], kWeightGad6));
      }
      // The head outside the brain, and the part of boundary voxels the
      // brain tissues leave.
      auto             background = NewImageOnGrid<UShortPhantomImageType>(a.t1);
      unsigned short * o = background->GetBufferPointer();
      for (std::size_t n = 0; n < voxels; ++n)
      {
        double brain = 0.0;
        for (int t = 0; t < 4; ++t)
        {
          brain += a.p[t]->GetBufferPointer()[n];
        }
        o[n] = static_cast<unsigned short>(
          std::lround(std::clamp(scale * std::max(v[n], 0.0f) * std::max(1.0 - brain, 0.0), 0.0, 65535.0)));
      }
      return background;
    };
    submit(textures + "t1_bg.mha", makeSet(a.t1, kT1, kWeightT1, "t1_", true));

    // Without a real T2 or FLAIR, the T1's structure with the adult contrast
    // of the other sequence: each class at its adult ratio to white matter,
    // carrying the scan's bias field; outside the brain the T1 at the ratio
    // of fatty head tissue.
    auto synthetic = [&](const double contrast[5]) -> FloatImageType::Pointer
    {
      double mu[4];
      double t1ratios[4] = { kT1[0], kT1[1], kT1[2], kT1[3] };
      ClassMeans(a.t1, a, nullptr, mu, t1ratios);
      FloatImageType::Pointer image = NewImageOnGrid<FloatImageType>(a.t1);
      float *                 o = image->GetBufferPointer();
      const float *           v = a.t1->GetBufferPointer();
      for (std::size_t n = 0; n < voxels; ++n)
      {
        double brain = 0.0;
        double value = 0.0;
        double t1 = 0.0;
        for (int t = 0; t < 4; ++t)
        {
          const double p = a.p[t]->GetBufferPointer()[n];
          brain += p;
          value += p * contrast[t] / contrast[0] * mu[White];
          t1 += p * mu[t];
        }
        const double bn = a.bias ? a.bias->GetBufferPointer()[n] : 1.0;
        // A damped share of the T1's own fine structure keeps the texture.
        const double relative = t1 > 0.0 ? std::clamp(v[n] / (bn * t1) - 1.0, -0.2, 0.2) : 0.0;
        o[n] = static_cast<float>(bn * value * (1.0 + 0.5 * relative) + std::max(1.0 - brain, 0.0) * 0.65 * v[n]);
      }
      return image;
    };
    FloatImageType::Pointer t2 = a.t2 ? a.t2 : synthetic(kT2);
    submit(textures + "t2_bg.mha", makeSet(t2, kT2, kWeightT2, "t2_", false));
    t2 = nullptr;
    a.t2 = nullptr;
    FloatImageType::Pointer flair = a.flair ? a.flair : synthetic(kFLAIR);
    makeSet(flair, kFLAIR, kWeightFLAIR, "flair_", false);
  }
  this->Report("textures" + ElapsedText(step));

  // The default seed: 10 mm in left frontal white matter, at the white matter
  // voxel nearest to a point 25 mm left, 35 mm anterior and 15 mm above the
  // brain's centre.
  const std::string seedFile = root + "/seed.mha";
  {
    double      centre[3] = { 0, 0, 0 };
    std::size_t count = 0;
    double      p[3];
    for (std::size_t n = 0; n < voxels; ++n)
    {
      if (labels->GetBufferPointer()[n] != 0)
      {
        geometry.Point(n, p);
        for (int k = 0; k < 3; ++k)
          centre[k] += p[k];
        ++count;
      }
    }
    for (int k = 0; k < 3; ++k)
      centre[k] /= static_cast<double>(std::max<std::size_t>(count, 1));
    const double target[3] = { centre[0] + 25.0, centre[1] - 35.0, centre[2] + 15.0 };
    double       best = std::numeric_limits<double>::max();
    double       chosen[3] = { target[0], target[1], target[2] };
    for (std::size_t n = 0; n < voxels; ++n)
    {
      if (a.p[White]->GetBufferPointer()[n] > 0.9f)
      {
        geometry.Point(n, p);
        const double d2 = (p[0] - target[0]) * (p[0] - target[0]) + (p[1] - target[1]) * (p[1] - target[1]) +
                          (p[2] - target[2]) * (p[2] - target[2]);
        if (d2 < best)
        {
          best = d2;
          std::copy(p, p + 3, chosen);
        }
      }
    }
    SeedImageBuilder seedBuilder;
    seedBuilder.SetCentre(chosen[0], chosen[1], chosen[2]);
    seedBuilder.SetRadii(10.0, 10.0, 10.0);
    submit(seedFile, seedBuilder.Build(labels));
  }

  step = Clock::now();
  writer.Wait();
  this->Report("files written" + ElapsedText(step));

  // The parameter file comes last: its presence marks a complete dataset. Its
  // settings are those of the phantom's, so that the same job runs on both.
  std::string name = m_DatasetName;
  if (name.empty())
  {
    const std::size_t slash = root.find_last_of('/');
    name = root.substr(slash == std::string::npos ? 0 : slash + 1);
  }
  // The scans already carry their own inhomogeneity and noise: the run adds
  // no bias field, and noise only to the images made here rather than
  // measured (T1Gad, and T2 or FLAIR without a real one), at the main job's
  // signal-to-noise ratio against the import's white-matter level.
  const bool realT2 = !in.t2.empty();
  const bool realFLAIR = !in.flair.empty();
  auto       adjust = [&](ZuvazAzoulationParameters & p)
  {
    p.SetGadMaxBiasDegree(0);
    p.SetT1MaxBiasDegree(0);
    p.SetT2MaxBiasDegree(0);
    p.SetFLAIRMaxBiasDegree(0);
    auto noise = [&](int sequence, const std::string & prefix)
    { return kMainJobNoiseStddev[sequence] / kMainJobWhiteLevel[sequence] * whiteLevel[prefix]; };
    // T1Gad: white matter at the phantom's ratio to T1.
    p.SetGadNoiseStddev(kMainJobNoiseStddev[0] / kMainJobWhiteLevel[1] * whiteLevel["t1_"]);
    p.SetT1NoiseStddev(0.0);
    p.SetT2NoiseStddev(realT2 ? 0.0 : noise(2, "t2_"));
    p.SetFLAIRNoiseStddev(realFLAIR ? 0.0 : noise(3, "flair_"));
  };
  WriteDatasetParameters(root, name, m_RunOutputDirectory, seedFile, adjust);
  this->Report("done" + ElapsedText(start));
}

} // namespace vexa
