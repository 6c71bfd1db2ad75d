/*
 * Measures a phantom dataset and formats the results as text. MeasurePhantom derives contrast,
 * jumps between neighbouring planes, cortical thickness, white matter anisotropy, the falx at the
 * midline and tissue volumes, block by block; FormatPhantomFigures prints them. PlaneVolumes sums
 * the tissues per plane and CountedChanges picks the plane pairs worth comparing; both serve
 * MeasurePhantom and FormatPlaneVolumes, so the summary and the per-plane table rest on the same
 * numbers. Tissue indices are 0 white, 1 grey, 2 fluid and, where used, 3 dura.
 */
#include "phantom/PhantomFigures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace vexa
{

namespace
{

// Probability out of 255 from which a voxel counts as pure tissue, about 98 %.
constexpr int kPure = 250;

// Works on a copy because nth_element reorders it. An even count gives the upper middle value: 1,
// 2, 3, 4 gives 3. Empty input gives 0, which the callers take as no ratio to report.
double
Median(std::vector<double> v)
{
  if (v.empty())
  {
    return 0.0;
  }
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The plane-to-plane changes of one tissue's volume that count towards its
// jump ratio, and their median.
struct PlaneChanges
{
  std::vector<bool>   counts; // per pair of neighbouring planes
  // Holds only the pairs that passed, so an index into counts does not fit here.
  std::vector<double> counted;
  double              median = 0.0;
};

PlaneChanges
CountedChanges(const std::vector<std::array<double, 3>> & volumes, int tissue)
{
  PlaneChanges c;
  double       largest = 0.0;
  for (const std::array<double, 3> & plane : volumes)
  {
    largest = std::max(largest, plane[tissue]);
  }
  for (std::size_t s = 0; s + 1 < volumes.size(); ++s)
  {
    const double a = volumes[s][tissue];
    const double b = volumes[s + 1][tissue];
    // Only planes well inside the brain: at its ends every tissue rises
    // from nothing within a few planes, which is no seam.
    const bool counts = std::min(a, b) > 0.25 * largest;
    // With a largest plane of 8 mL, a pair of 1.5 and 3 mL is left out, as 1.5 is not above 2. A
    // tissue absent from the grid has no counted pair and a median of 0.
    c.counts.push_back(counts);
    if (counts)
    {
      c.counted.push_back(std::abs(b - a));
    }
  }
  c.median = Median(c.counted);
  return c;
}

} // namespace

std::vector<std::array<double, 3>>
PlaneVolumes(const PhantomDataset & data, int axis)
{
  const unsigned        nx = data.size[0], ny = data.size[1], nz = data.size[2];
  const double          h = data.spacing;
  const double          voxelML = h * h * h / 1000.0;
  const unsigned char * p[3];
  for (int t = 0; t < 3; ++t)
  {
    p[t] = data.probabilities[t]->GetBufferPointer();
  }
  std::vector<std::array<double, 3>> planes(data.size[axis], std::array<double, 3>{ 0.0, 0.0, 0.0 });
  for (unsigned k = 0, i = 0; k < nz; ++k)
  {
    for (unsigned j = 0; j < ny; ++j)
    {
      for (unsigned x = 0; x < nx; ++x, ++i)
      {
        std::array<double, 3> & plane = planes[axis == 0 ? x : axis == 1 ? j : k];
        for (int t = 0; t < 3; ++t)
        {
          // At 1 mm spacing a voxel holds 0.001 mL, so a probability of 255 adds 0.001 and one of
          // 51 adds 0.0002.
          plane[t] += p[t][i] * (voxelML / 255.0);
        }
      }
    }
  }
  return planes;
}

std::string
FormatPlaneVolumes(const PhantomDataset & data, int axis)
{
  const std::vector<std::array<double, 3>> volumes = PlaneVolumes(data, axis);
  PlaneChanges                             changes[3];
  for (int t = 0; t < 3; ++t)
  {
    changes[t] = CountedChanges(volumes, t);
  }
  std::ostringstream out;
  char               text[200];
  out << "# mm white-mL grey-mL fluid-mL, then each one's change to the next plane over its median change\n";
  for (std::size_t s = 0; s < volumes.size(); ++s)
  {
    std::snprintf(text,
                  sizeof(text),
                  "%.1f %.4f %.4f %.4f",
                  static_cast<double>(s) * data.spacing,
                  volumes[s][0],
                  volumes[s][1],
                  volumes[s][2]);
    out << text;
    for (int t = 0; t < 3; ++t)
    {
      // The range test must come first, since counts has one entry fewer than there are planes.
      // The last plane and uncounted pairs get a dash, so that each row keeps the same number of
      // columns.
      if (s + 1 < volumes.size() && changes[t].counts[s] && changes[t].median > 0.0)
      {
        // The sign is kept: a drop of 0.6 mL against a median change of 0.3 mL prints -2.00.
        std::snprintf(text, sizeof(text), " %+.2f", (volumes[s + 1][t] - volumes[s][t]) / changes[t].median);
        out << text;
      }
      else
      {
        out << " -";
      }
    }
    out << '\n';
  }
  return out.str();
}

PhantomFigures
MeasurePhantom(const PhantomDataset & data)
{
  PhantomFigures        f;
  const unsigned        nx = data.size[0], ny = data.size[1], nz = data.size[2];
  const std::size_t     n = data.Voxels();
  const double          h = data.spacing;
  const double          voxelML = h * h * h / 1000.0;
  const unsigned char * p[4];
  for (int t = 0; t < 4; ++t)
  {
    p[t] = data.probabilities[t]->GetBufferPointer();
  }
  const unsigned char * labels = data.labels->GetBufferPointer();

  // Contrast in pure tissue.
  double sum[PhantomDataset::ModalityCount][3] = {};
  double count[3] = {};
  for (std::size_t i = 0; i < n; ++i)
  {
    for (int t = 0; t < 3; ++t)
    {
      if (p[t][i] >= kPure)
      {
        for (int m = 0; m < PhantomDataset::ModalityCount; ++m)
        {
          sum[m][t] += data.composite[m][i];
        }
        count[t] += 1.0;
      }
    }
  }
  // Gives 0 for a tissue without a pure voxel. It reads sum and count by reference, so it holds
  // only after the loop above.
  auto mean = [&](int m, int t) { return count[t] > 0.0 ? sum[m][t] / count[t] : 0.0; };
  f.t1WhiteGray = mean(PhantomDataset::T1, 0) / mean(PhantomDataset::T1, 1);
  f.t2WhiteGray = mean(PhantomDataset::T2, 0) / mean(PhantomDataset::T2, 1);
  f.t2CsfGray = mean(PhantomDataset::T2, 2) / mean(PhantomDataset::T2, 1);
  f.flairCsfGray = mean(PhantomDataset::FLAIR, 2) / mean(PhantomDataset::FLAIR, 1);

  // Histogram overlap of pure white and grey matter in T1, on bins of 1 % of
  // the grey mean.
  {
    const double        bin = 0.01 * mean(PhantomDataset::T1, 1);
    std::vector<double> white(400, 0.0), gray(400, 0.0);
    for (std::size_t i = 0; i < n; ++i)
    {
      // The 400 bins reach four times the grey mean, and values beyond go into the end bins. With
      // a grey mean of 1000 a bin is 10 wide, and 1234 falls into bin 123.
      const int b = std::min(399, std::max(0, static_cast<int>(data.composite[PhantomDataset::T1][i] / bin)));
      if (p[0][i] >= kPure)
      {
        white[b] += 1.0 / count[0];
      }
      else if (p[1][i] >= kPure)
      {
        gray[b] += 1.0 / count[1];
      }
    }
    for (int b = 0; b < 400; ++b)
    {
      // Each histogram sums to 1, so the overlap runs from 0 for separate intensities to 1 for
      // identical ones.
      f.t1Overlap += std::min(white[b], gray[b]);
    }
  }

  for (int a = 0; a < 3; ++a)
  {
    const std::vector<std::array<double, 3>> volumes = PlaneVolumes(data, a);
    for (int t = 0; t < 3; ++t)
    {
      const PlaneChanges changes = CountedChanges(volumes, t);
      const double       median = changes.median;
      const double       worst =
        changes.counted.empty() ? 0.0 : *std::max_element(changes.counted.begin(), changes.counted.end());
      f.tissueJumpRatio[a][t] = median > 0.0 ? worst / median : 0.0;
      if (median > 0.0 && worst / median > f.jumpRatio[a])
      {
        f.jumpRatio[a] = worst / median;
        f.jumpTissue[a] = t;
        for (std::size_t s = 0; s + 1 < volumes.size(); ++s)
        {
          // The exact comparison works because worst came from the same subtraction of the same
          // values. If two pairs tie, the later one stays.
          if (changes.counts[s] && std::abs(volumes[s + 1][t] - volumes[s][t]) == worst)
          {
            // The jump lies between planes s and s + 1: at 1 mm spacing, s = 59 gives 59.5 mm.
            f.jumpPlane[a] = (static_cast<double>(s) + 0.5) * h;
          }
        }
      }
      if (a == 0 && t == 0)
      {
        f.sagittalWhiteMedianJump = median;
        f.sagittalWhiteLargestJump = worst;
      }
    }
  }

  // Cortex: grey volume and label faces, outside the deep nuclei's box
  // around the middle of the grid's brain (the anterior commissure lies at
  // 90, 90, 72 mm).
  {
    // The limits are half-widths, so the box spans 56 to 124 mm in x, 62 to 122 in y and 46 to 94
    // in z.
    auto deep = [&](unsigned x, unsigned y, unsigned z)
    { return std::abs(x * h - 90.0) < 34.0 && std::abs(y * h - 92.0) < 30.0 && std::abs(z * h - 70.0) < 24.0; };
    double    gray = 0.0, whiteFaces = 0.0, pialFaces = 0.0, openFaces = 0.0;
    const int step[3] = { 1, static_cast<int>(nx), static_cast<int>(nx * ny) };
    // Stops one short on each axis so that the neighbour at i + step[a] exists. A face is met
    // once, from its lower voxel.
    for (unsigned k = 0, i = 0; k + 1 < nz; ++k)
    {
      for (unsigned j = 0; j + 1 < ny; ++j)
      {
        for (unsigned x = 0; x + 1 < nx; ++x)
        {
          i = (k * ny + j) * nx + x;
          if (deep(x, j, k))
          {
            continue;
          }
          gray += p[1][i] / 255.0;
          for (int a = 0; a < 3; ++a)
          {
            const unsigned char u = labels[i];
            const unsigned char v = labels[i + step[a]];
            if ((u == 1 && v == 2) || (u == 2 && v == 1))
            {
              whiteFaces += 1.0;
            }
            // Grey against anything but white or grey, background and dura included. The open
            // faces below (label 3) are thus a subset, and their share stays between 0 and 1.
            if ((u == 2 && v != 1 && v != 2) || (v == 2 && u != 1 && u != 2))
            {
              pialFaces += 1.0;
            }
            if ((u == 2 && v == 3) || (u == 3 && v == 2))
            {
              openFaces += 1.0;
            }
          }
        }
      }
    }
    // A surface crosses on average 1.5 voxel faces per unit area.
    const double area = 0.5 * (whiteFaces + pialFaces) * h * h / 1.5;
    // Thickness is grey volume over the mean of the inner and outer surface. At 1 mm, 300000 white
    // and 360000 pial faces give 330000 / 1.5 = 220000 mm2, and 550000 mm3 of grey then make 2.5
    // mm.
    f.cortexThickness = area > 0.0 ? gray * h * h * h / area : 0.0;
    f.openSulcusFaces = pialFaces > 0.0 ? openFaces / pialFaces : 0.0;
  }

  // White matter anisotropy.
  {
    const DiffusionTensor * tensors = data.tensors->GetBufferPointer();
    double                  total = 0.0, above = 0.0, voxels = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
      if (p[0][i] >= kPure)
      {
        const double fa = FractionalAnisotropy(tensors[i]);
        total += fa;
        above += fa > 0.5 ? 1.0 : 0.0;
        voxels += 1.0;
      }
    }
    f.whiteFA = voxels > 0.0 ? total / voxels : 0.0;
    f.whiteFAAbove05 = voxels > 0.0 ? above / voxels : 0.0;
  }

  // The falx at the midline.
  {
    const unsigned mid = nx / 2;
    double         brain = 0.0, dura = 0.0, withDura = 0.0, shared = 0.0;
    // 3 mm in voxels: 3 at 1 mm spacing and 6 at 0.5 mm, so the window is 7 or 13 columns wide.
    const int      reach = static_cast<int>(std::lround(3.0 / h));
    for (unsigned k = 0; k < nz; ++k)
    {
      for (unsigned j = 0; j < ny; ++j)
      {
        const std::size_t row = (static_cast<std::size_t>(k) * ny + j) * nx;
        const std::size_t i = row + mid;
        if (labels[i] != 0)
        {
          brain += 1.0;
          dura += labels[i] == 4 ? 1.0 : 0.0;
        }
        for (int d = -reach; d <= reach; ++d)
        {
          // A negative d wraps in unsigned arithmetic and still lands on the right voxel, as long
          // as mid is at least reach.
          const std::size_t c = row + mid + d;
          // Only the falx between the callosum and the vertex, not the dura of
          // the brain's outline.
          if (p[3][c] > 0 && p[3][c] < kPure && labels[c] != 0 && (p[0][c] + p[1][c] + p[2][c]) > 0 && k * h > 80.0 &&
              k * h < 130.0)
          {
            // Voxels that get here are edges of the falx, part dura and part tissue or fluid. Grey
            // in one of them means that cortex reaches the falx within that voxel.
            withDura += 1.0;
            shared += p[1][c] > 0 ? 1.0 : 0.0;
          }
        }
      }
    }
    f.midlineDura = brain > 0.0 ? dura / brain : 0.0;
    f.falxSharedWithGray = withDura > 0.0 ? shared / withDura : 0.0;
  }

  for (std::size_t i = 0; i < n; ++i)
  {
    // Sums raw 0 to 255 values over the whole grid, mixed voxels included; the factor after the
    // loop turns them into mL.
    f.whiteVolume += p[0][i];
    f.grayVolume += p[1][i];
    f.csfVolume += p[2][i];
  }
  f.whiteVolume *= voxelML / 255.0;
  f.grayVolume *= voxelML / 255.0;
  f.csfVolume *= voxelML / 255.0;
  return f;
}

std::string
FormatPhantomFigures(const PhantomFigures & f)
{
  char               text[400];
  std::ostringstream out;
  auto               line = [&](const char * name, double value)
  {
    std::snprintf(text, sizeof(text), "%s %.3f\n", name, value);
    out << text;
  };
  line("t1-white/gray", f.t1WhiteGray);
  line("t2-white/gray", f.t2WhiteGray);
  line("t2-csf/gray", f.t2CsfGray);
  line("flair-csf/gray", f.flairCsfGray);
  line("t1-overlap", f.t1Overlap);
  // Named after the planes, not the axis they are stacked along: planes along x (a = 0) are
  // sagittal.
  const char * const axes[3] = { "sagittal", "coronal", "axial" };
  for (int a = 0; a < 3; ++a)
  {
    // The position belongs to the tissue with the largest of the three ratios, which is also the
    // leading number.
    std::snprintf(text,
                  sizeof(text),
                  "jump-ratio-%s %.2f (white %.2f, grey %.2f, fluid %.2f; largest at %.1f mm)\n",
                  axes[a],
                  f.jumpRatio[a],
                  f.tissueJumpRatio[a][0],
                  f.tissueJumpRatio[a][1],
                  f.tissueJumpRatio[a][2],
                  f.jumpPlane[a]);
    out << text;
  }
  line("sagittal-white-median-jump-mL", f.sagittalWhiteMedianJump);
  line("sagittal-white-largest-jump-mL", f.sagittalWhiteLargestJump);
  line("cortex-thickness-mm", f.cortexThickness);
  line("open-sulcus-faces", f.openSulcusFaces);
  line("white-FA-mean", f.whiteFA);
  line("white-FA-above-0.5", f.whiteFAAbove05);
  line("midline-dura", f.midlineDura);
  line("falx-shared-with-gray", f.falxSharedWithGray);
  line("white-mL", f.whiteVolume);
  line("gray-mL", f.grayVolume);
  line("csf-mL", f.csfVolume);
  return out.str();
}

} // namespace vexa
