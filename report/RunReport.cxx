/*
 * Reads the volumes of a finished run back and turns them into a preview picture and an HTML page
 * of volumes, measurements, stage times and parameters. WriteRunReport drives everything: it
 * checks that the needed files exist, queues most volumes in VolumeReads, loads them in parallel
 * and then takes them one at a time. The plain truth volume is the reference grid, and volumes are
 * checked against its size before they are walked together. The tumour's centroid picks the
 * slices, which Canvas samples into fixed panels through small colour functions. The picture is
 * put in place before the page that shows it is written.
 */
#include "report/RunReport.h"

#include "common/ImageIO.h"
#include "common/ParallelFor.h"
#include "params/ParametersXML.h"
#include "params/ZuvazAzoulationParameters.h"
#include "report/RunDirectory.h"
#include "report/TextFile.h"

#include <itkImageFileWriter.h>
#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkPNGImageIO.h>
#include <itkRGBPixel.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace vexa
{

namespace
{

using RGB = itk::RGBPixel<unsigned char>;
using PreviewImageType = itk::Image<RGB, 2>;
using IndexType = LabelImageType::IndexType;

// The picture is six panels across and five down with a gap around each, so it is 6 * 160 + 7 * 2
// = 974 pixels wide and 5 * 160 + 6 * 2 = 812 high. The canvas and the page's image width both
// follow these constants, but the rows and columns passed to Draw and the page's caption are
// written out, so a new layout has to change those as well.
constexpr unsigned int PanelSize = 160;
constexpr unsigned int Gap = 2;
constexpr unsigned int Columns = 6;
constexpr unsigned int Rows = 5;
// The share of its maximum from which the written infiltration counts as
// reached tissue.
constexpr double InfiltrationFraction = 0.1;

// The region colours of the usual segmentation viewers' tables: core red,
// edema green, enhancing yellow.
RGB
Colour(unsigned char r, unsigned char g, unsigned char b)
{
  RGB c;
  c.Set(r, g, b);
  return c;
}
// Indexed by the TumourRegion value. The swatches in the page's caption repeat these colours as
// hex text (255, 40, 40 is #ff2828), so a colour has to be changed in both places.
const RGB RegionColours[4] = { Colour(0, 0, 0), Colour(255, 40, 40), Colour(40, 220, 40), Colour(255, 230, 0) };

// Works one character at a time, so the ampersand of an entity it has just added is not escaped
// again: "a<b & c" becomes "a&lt;b &amp; c". Apostrophes pass through, so an attribute holding
// escaped text must be in double quotes.
std::string
Escape(const std::string & text)
{
  std::string out;
  for (char c : text)
  {
    switch (c)
    {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// With std::fixed the precision counts digits after the point; without it, 1234.5 at two digits
// would print as 1.2e+03. Fixed(12.345, 1) gives "12.3".
std::string
Fixed(double value, int digits)
{
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << value;
  return s.str();
}

// The paired iterators and raw buffer loops below walk two volumes with one index, so equal sizes
// are their precondition. Only the number of voxels along each axis is compared, not spacing,
// origin or direction.
template<typename TImage>
void
CheckSameGrid(const TImage * image, const LabelImageType * reference, const std::string & name)
{
  if (image->GetLargestPossibleRegion().GetSize() != reference->GetLargestPossibleRegion().GetSize())
  {
    throw std::runtime_error(name + " is not on the grid of the run's truth");
  }
}

// The window of a volume's display: 0 to a high percentile of its non-zero
// values, so that a few bright voxels do not darken the slices.
float
DisplayMaximum(const FloatImageType * image)
{
  // The buffer is walked as one flat array, since the order of the voxels does not matter for a
  // maximum or a histogram.
  const float *     values = image->GetBufferPointer();
  const std::size_t n = image->GetLargestPossibleRegion().GetNumberOfPixels();
  float             largest = 0.0f;
  for (std::size_t k = 0; k < n; ++k)
  {
    // std::max keeps its first argument when the comparison fails, so a NaN voxel leaves the
    // running maximum as it is.
    largest = std::max(largest, values[k]);
  }
  if (!(largest > 0.0f))
  {
    // A volume without positive values still needs a window that Grey can divide by; with 1 its
    // zeros come out black.
    return 1.0f;
  }
  // A histogram is fine enough for a display window and needs no copy.
  constexpr unsigned int   Bins = 4096;
  std::vector<std::size_t> histogram(Bins, 0);
  std::size_t              positive = 0;
  for (std::size_t k = 0; k < n; ++k)
  {
    if (values[k] > 0.0f)
    {
      // Scaling by Bins - 1 puts the largest value itself into the last bin, 4095, and the clamp
      // guards the array against rounding. Zero and negative voxels are left out, so a large empty
      // background does not pull the percentile down.
      const auto bin = static_cast<unsigned int>(values[k] / largest * (Bins - 1));
      ++histogram[std::min(bin, Bins - 1)];
      ++positive;
    }
  }
  // With 1000 positive voxels the target is 995, so the window ends at the bin that holds the
  // 995th smallest and at most the few brightest voxels saturate.
  const double wanted = 0.995 * static_cast<double>(positive);
  std::size_t  seen = 0;
  for (unsigned int bin = 0; bin < Bins; ++bin)
  {
    seen += histogram[bin];
    if (static_cast<double>(seen) >= wanted)
    {
      // The upper edge of the bin is returned, so the values counted in it still fit the window.
      // For the last bin this lies slightly above the largest value, by the factor 4096 / 4095.
      return largest * static_cast<float>(bin + 1) / static_cast<float>(Bins - 1);
    }
  }
  return largest;
}

// One of the three planes through a voxel, sampled onto a square panel with
// the physical aspect kept: axial (x across, y down), coronal (x across,
// z up) and sagittal (y across, z up).
struct Plane
{
  // Both are axis numbers of the grid, 0 for x, 1 for y and 2 for z; the axis named by neither
  // stays at the centre voxel.
  unsigned int across;
  unsigned int down;
  // Picture rows run downwards while z runs upwards, so planes with z on the vertical axis are
  // mirrored to put the top of the head at the top of the panel.
  bool         flipDown;
};
const Plane Planes[3] = { { 0, 1, false }, { 0, 2, true }, { 1, 2, true } };

// The preview picture as a grid of panels on a dark background. Draw touches only the pixels that
// fall on its plane, so panels never drawn and the margins beside a narrow plane keep the
// background colour.
class Canvas
{
public:
  Canvas()
  {
    // The whole picture is allocated and filled here, so Draw can be called for the panels in any
    // order and Write at any time.
    m_Image = PreviewImageType::New();
    PreviewImageType::SizeType size;
    size[0] = Columns * PanelSize + (Columns + 1) * Gap;
    size[1] = Rows * PanelSize + (Rows + 1) * Gap;
    m_Image->SetRegions(size);
    m_Image->Allocate();
    RGB background;
    background.Set(24, 24, 24);
    m_Image->FillBuffer(background);
  }

  // Draws a plane of a grid through centre into panel (row, column); pixel
  // gives the colour of a voxel index.
  template<typename TPixel>
  void
  Draw(unsigned int           row,
       unsigned int           column,
       const LabelImageType * grid,
       const IndexType &      centre,
       unsigned int           plane,
       TPixel                 pixel)
  {
    // The truth grid gives size and spacing for every panel, so pixel must look up volumes of that
    // same size. Indices are built from zero, which assumes that the grid's region starts at index
    // zero.
    const auto & size = grid->GetLargestPossibleRegion().GetSize();
    const auto & spacing = grid->GetSpacing();
    double       extent = 0.0;
    for (unsigned int d = 0; d < 3; ++d)
    {
      // The longest physical side of the whole volume, not of the plane, sets the scale, so all
      // three planes show the same number of millimetres per pixel and can be compared. A 240 x
      // 240 x 155 grid of 1 mm voxels has an extent of 240 mm, which makes 1.5 mm per pixel.
      extent = std::max(extent, static_cast<double>(size[d]) * spacing[d]);
    }
    const double       millimetresPerPixel = extent / PanelSize;
    const Plane &      p = Planes[plane];
    const unsigned int x0 = Gap + column * (PanelSize + Gap);
    const unsigned int y0 = Gap + row * (PanelSize + Gap);
    // Centre the plane in its panel.
    const double offsetAcross = 0.5 * (extent - static_cast<double>(size[p.across]) * spacing[p.across]);
    // Half of the unused length goes to either side. In the example the coronal plane is 155 mm
    // high, so the offset is 0.5 * (240 - 155) = 42.5 mm.
    const double offsetDown = 0.5 * (extent - static_cast<double>(size[p.down]) * spacing[p.down]);
    for (unsigned int v = 0; v < PanelSize; ++v)
    {
      // The centre of the pixel is sampled, in mm from the edge of the plane. In the example, row
      // 27 lies at 41.25 - 42.5, outside, and row 28 at 42.75 - 42.5 = 0.25 mm, the first one
      // drawn.
      const double along = (v + 0.5) * millimetresPerPixel - offsetDown;
      if (along < 0.0 || along >= static_cast<double>(size[p.down]) * spacing[p.down])
      {
        continue;
      }
      // Truncation picks the voxel whose extent contains the sample. The value is not negative
      // here because such rows were skipped above; a negative one would be truncated towards voxel
      // 0.
      long down = static_cast<long>(along / spacing[p.down]);
      if (p.flipDown)
      {
        // The size is cast to signed before the subtraction. Of 155 slices, slice 0 becomes 154,
        // so the first row drawn shows the top slice.
        down = static_cast<long>(size[p.down]) - 1 - down;
      }
      for (unsigned int u = 0; u < PanelSize; ++u)
      {
        const double across = (u + 0.5) * millimetresPerPixel - offsetAcross;
        if (across < 0.0 || across >= static_cast<double>(size[p.across]) * spacing[p.across])
        {
          continue;
        }
        // Starting from the centre keeps the coordinate perpendicular to the plane; the other two
        // are replaced.
        IndexType index = centre;
        index[p.across] = static_cast<long>(across / spacing[p.across]);
        index[p.down] = down;
        PreviewImageType::IndexType at;
        at[0] = x0 + u;
        at[1] = y0 + v;
        m_Image->SetPixel(at, pixel(index));
      }
    }
  }

  // The PNG writer is set explicitly, so the format does not depend on how the file name ends.
  // Update does the writing and raises an ITK exception when it fails.
  void
  Write(const std::string & fileName) const
  {
    auto writer = itk::ImageFileWriter<PreviewImageType>::New();
    writer->SetImageIO(itk::PNGImageIO::New());
    writer->SetInput(m_Image);
    writer->SetFileName(fileName);
    writer->Update();
  }

private:
  PreviewImageType::Pointer m_Image;
};

// Maps 0 to maximum onto black to white and clamps what lies outside. The maximum must not be
// zero, which DisplayMaximum ensures. Adding 0.5 rounds to the nearest level, and the top value,
// 255.5, still truncates to 255.
RGB
Grey(float value, float maximum)
{
  const float g = std::min(std::max(value / maximum, 0.0f), 1.0f);
  const auto  level = static_cast<unsigned char>(255.0f * g + 0.5f);
  RGB         c;
  c.Set(level, level, level);
  return c;
}

// One third anatomy and two thirds region colour, so the slice stays visible below the overlay.
// Grey 90 under the core colour gives (90 + 510) / 3 = 200 for red and (90 + 80) / 3 = 56 for
// green and blue. Background and values beyond the region colours leave the base unchanged, which
// also keeps the table lookup in range.
RGB
Blend(const RGB & base, unsigned char region)
{
  if (region == 0 || region > 3)
  {
    return base;
  }
  RGB c;
  for (unsigned int k = 0; k < 3; ++k)
  {
    c[k] = static_cast<unsigned char>((base[k] + 2 * RegionColours[region][k]) / 3);
  }
  return c;
}

// Black through red and yellow to white.
RGB
Hot(float value, float maximum)
{
  // Each third of the range raises one channel: red first, then green, then blue. At half the
  // maximum, 3t is 1.5, so red is full at 255, green is at 127 and blue is still 0. A maximum of
  // zero gives black instead of a division by zero.
  const float t = maximum > 0.0f ? std::min(std::max(value / maximum, 0.0f), 1.0f) : 0.0f;
  RGB         c;
  c.Set(static_cast<unsigned char>(255.0f * std::min(1.0f, 3.0f * t)),
        static_cast<unsigned char>(255.0f * std::min(1.0f, std::max(0.0f, 3.0f * t - 1.0f))),
        static_cast<unsigned char>(255.0f * std::min(1.0f, std::max(0.0f, 3.0f * t - 2.0f))));
  return c;
}

// Averages the voxel indices of the tumour, taken as the union of both truths: core or enhancing
// in the regions, or label 5 or 8 in the enhanced truth. Edema does not count, as it may spread
// far to one side. Both volumes must have the same size, because only the first iterator is tested
// for the end.
IndexType
TumourCentroid(const LabelImageType * regions, const LabelImageType * enhancedTruth)
{
  std::array<double, 3>                         sum = { 0.0, 0.0, 0.0 };
  double                                        count = 0.0;
  itk::ImageRegionConstIterator<LabelImageType> r(regions, regions->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<LabelImageType> e(enhancedTruth, enhancedTruth->GetLargestPossibleRegion());
  for (; !r.IsAtEnd(); ++r, ++e)
  {
    const unsigned char label = e.Get();
    // The conditions are joined in one test, so a voxel that is tumour in both volumes is counted
    // once.
    if (r.Get() == RegionCore || r.Get() == RegionEnhancing || label == 5 || label == 8)
    {
      for (unsigned int d = 0; d < 3; ++d)
      {
        sum[d] += static_cast<double>(r.GetIndex()[d]);
      }
      count += 1.0;
    }
  }
  IndexType    centre;
  const auto & size = regions->GetLargestPossibleRegion().GetSize();
  for (unsigned int d = 0; d < 3; ++d)
  {
    // A mean of valid indices lies between the smallest and largest of them, so the rounded centre
    // is a voxel of the grid, though for a curved tumour not necessarily one inside it. Without
    // tumour the middle of the grid is used, so the preview can still be drawn.
    centre[d] = count > 0.0 ? static_cast<long>(std::lround(sum[d] / count)) : static_cast<long>(size[d] / 2);
  }
  return centre;
}

// The field covers every voxel, while the figures leave out background and tumour. The field can
// therefore hold larger displacements than maximum.
struct Displacement
{
  DisplacementFieldType::Pointer total; // forward tissue displacement, mm
  double                         maximum = 0.0;
  double                         mean = 0.0;
  double                         falxMaximum = 0.0;
  // The x component, without its sign, at the voxel that gives falxMaximum, not the largest
  // lateral shift found anywhere. A displacement of (3, 4, 0) there gives 5 mm and 3 mm lateral.
  double                         falxLateral = 0.0;
  // Tells a falx that did not move from labels that contain no falx; falxMaximum is 0 in both
  // cases.
  bool                           falxFound = false;
};

// Decompressing the twenty or so volumes the report reads back is most of
// its time, and one volume inflates on one thread only: all of them are read
// together first, so the serial drawing that follows only takes them. A read
// that failed raises when its volume is taken, in the order the drawing asks.
class VolumeReads
{
public:
  // The kind is part of the key: a file queued as Float is not found by TakeLabel, because only
  // the pointer that matches the kind is filled.
  enum Kind
  {
    Float,
    Label,
    Field
  };

  // Only notes the file; nothing is opened yet. Files have to be added before ReadAll, because a
  // slot added later would be found by the Take methods with its pointer still null.
  void
  Add(const std::string & file, Kind kind)
  {
    Slot slot;
    slot.file = file;
    slot.kind = kind;
    m_Slots.push_back(std::move(slot));
  }

  // Reads every added file, largest first so that the two displacement
  // fields do not end up last on one worker.
  void
  ReadAll(unsigned int threads)
  {
    // The slots change places here, which is harmless because they are looked up by file and kind.
    // No pointer to a slot may be kept across this sort.
    std::stable_sort(m_Slots.begin(),
                     m_Slots.end(),
                     [](const Slot & a, const Slot & b) { return FileSize(a.file) > FileSize(b.file); });
    // The workers ignore the range they are given and draw slot numbers from this shared counter
    // until it runs out, so one busy with a large file does not hold up small ones. Each number is
    // handed out once, so no two workers write to the same slot.
    std::atomic<std::size_t> next{ 0 };
    const std::size_t        count = m_Slots.size();
    // Not more workers than files and at least one, even when nothing was added or the thread
    // count is zero.
    ParallelFor(
      std::min<unsigned int>(std::max(1u, threads), static_cast<unsigned int>(std::max<std::size_t>(count, 1))),
      0,
      count,
      [&](std::size_t, std::size_t, unsigned int)
      {
        for (std::size_t k = next++; k < count; k = next++)
        {
          Slot & slot = m_Slots[k];
          try
          {
            switch (slot.kind)
            {
              case Float:
                slot.floatImage = ReadFloatImage(slot.file);
                break;
              case Label:
                slot.labelImage = ReadLabelImage(slot.file);
                break;
              case Field:
                slot.field = ReadDisplacementField(slot.file);
                break;
            }
          }
          catch (...)
          {
            // The exception is kept with its slot rather than leaving the worker, so one bad file
            // does not stop the others from being read. Find raises it in the calling thread.
            slot.error = std::current_exception();
          }
        }
      });
  }

  // The volume read ahead, handed over so that it leaves memory with its
  // last user; a file not read ahead is read now.
  FloatImageType::Pointer
  TakeFloat(const std::string & file)
  {
    Slot * slot = this->Find(file, Float);
    // Moving empties the slot's smart pointer, so the caller owns the volume and its memory goes
    // when the caller drops it. A copy would keep every volume alive until the reads object is
    // destroyed.
    return slot ? std::move(slot->floatImage) : ReadFloatImage(file);
  }
  LabelImageType::Pointer
  TakeLabel(const std::string & file)
  {
    Slot * slot = this->Find(file, Label);
    return slot ? std::move(slot->labelImage) : ReadLabelImage(file);
  }
  DisplacementFieldType::Pointer
  TakeField(const std::string & file)
  {
    Slot * slot = this->Find(file, Field);
    return slot ? std::move(slot->field) : ReadDisplacementField(file);
  }

private:
  // After ReadAll a slot holds either the one pointer that matches its kind or the error that its
  // read raised.
  struct Slot
  {
    std::string                    file;
    Kind                           kind = Float;
    bool                           taken = false;
    FloatImageType::Pointer        floatImage;
    LabelImageType::Pointer        labelImage;
    DisplacementFieldType::Pointer field;
    std::exception_ptr             error;
  };

  // A file whose size cannot be read counts as empty and sorts to the end; the real error then
  // comes from the attempt to read it.
  static std::uintmax_t
  FileSize(const std::string & file)
  {
    std::error_code      ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    return ec ? 0 : size;
  }

  // The first unclaimed slot of the file; each is taken once.
  Slot *
  Find(const std::string & file, Kind kind)
  {
    for (Slot & slot : m_Slots)
    {
      if (slot.file == file && slot.kind == kind && !slot.taken)
      {
        // Marked before the error is raised, so asking again for a file that failed reads it from
        // disk instead of repeating the stored error.
        slot.taken = true;
        if (slot.error)
        {
          std::rethrow_exception(slot.error);
        }
        return &slot;
      }
    }
    // Null tells the Take methods to read the file themselves. This happens for a file that was
    // never added and for one taken before, whose volume has already been moved out.
    return nullptr;
  }

  // ReadAll is the only method that reorders it. Find returns pointers into it, so nothing may be
  // added while such a pointer is in use.
  std::vector<Slot> m_Slots;
};

// The forward displacement of tissue through both deformations: the mass
// effect's u1 at a point, then the body forces' u2 where the point went.
Displacement
MeasureDisplacement(const RunDirectory & run, const LabelImageType * tissue, VolumeReads & reads)
{
  DisplacementFieldType::Pointer first = reads.TakeField(run.File("_def1_inverse.mha"));
  DisplacementFieldType::Pointer second = reads.TakeField(run.File("_def2_inverse.mha"));
  // Both fields must match the tissue in size, because the loop below uses one voxel offset for
  // the first field, the labels and the output, and one set of bounds for the second field.
  CheckSameGrid(first.GetPointer(), tissue, run.File("_def1_inverse.mha"));
  CheckSameGrid(second.GetPointer(), tissue, run.File("_def2_inverse.mha"));

  Displacement result;
  result.total = DisplacementFieldType::New();
  result.total->CopyInformation(first);
  result.total->SetRegions(first->GetLargestPossibleRegion());
  result.total->Allocate();

  // One partial result per slice, joined in slice order: the same figures
  // for any thread count.
  struct Partial
  {
    double maximum = 0.0;
    double sum = 0.0;
    double count = 0.0;
    double falxMaximum = 0.0;
    double falxLateral = 0.0;
    bool   falxFound = false;
  };
  // Adding floating point numbers in another order can change the last digits. Sums are therefore
  // kept per slice and not per thread, whose share of the slices depends on the thread count.
  const auto                size = first->GetLargestPossibleRegion().GetSize();
  const std::size_t         sliceVoxels = size[0] * size[1];
  std::vector<Partial>      partials(size[2]);
  itk::Matrix<double, 3, 3> toPoint = first->GetDirection();
  itk::Matrix<double, 3, 3> secondToPoint = second->GetDirection();
  for (unsigned int r = 0; r < 3; ++r)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      // Scaling each column of the direction matrix by the spacing of its axis gives the matrix
      // from voxel index to mm. The inverse for the second field leads back from mm to that
      // field's voxels.
      toPoint[r][c] *= first->GetSpacing()[c];
      secondToPoint[r][c] *= second->GetSpacing()[c];
    }
  }
  const vnl_matrix_fixed<double, 3, 3> toIndex = secondToPoint.GetInverse();
  const auto                           origin = first->GetOrigin();
  const auto                           secondOrigin = second->GetOrigin();
  const auto *                         u1 = first->GetBufferPointer();
  const auto *                         u2 = second->GetBufferPointer();
  const unsigned char *                labels = tissue->GetBufferPointer();
  auto *                               out = result.total->GetBufferPointer();
  ParallelFor(ResolveThreadCount(0),
              0,
              size[2],
              [&](std::size_t zBegin, std::size_t zEnd, unsigned int)
              {
                for (std::size_t z = zBegin; z < zEnd; ++z)
                {
                  // A slice belongs to one worker, so its partial result and its part of the
                  // output are written without locks.
                  Partial & partial = partials[z];
                  for (std::size_t y = 0; y < size[1]; ++y)
                  {
                    for (std::size_t x = 0; x < size[0]; ++x)
                    {
                      // The position in the flat buffer, where x runs fastest, then y, then z.
                      const std::size_t                k = z * sliceVoxels + y * size[0] + x;
                      const double                     index[3] = { double(x), double(y), double(z) };
                      DisplacementFieldType::PixelType u = u1[k];
                      double                           moved[3];
                      for (unsigned int r = 0; r < 3; ++r)
                      {
                        // Origin, the voxel's position and u1 together give the point in mm to
                        // which the first deformation carries the tissue. The second field's
                        // origin is then taken off, ready for the inverse matrix.
                        double p = origin[r] + u[r];
                        for (unsigned int c = 0; c < 3; ++c)
                        {
                          p += toPoint[r][c] * index[c];
                        }
                        moved[r] = p - secondOrigin[r];
                      }
                      long at[3];
                      bool inside = true;
                      for (unsigned int r = 0; r < 3; ++r)
                      {
                        double i = 0.0;
                        for (unsigned int c = 0; c < 3; ++c)
                        {
                          i += toIndex(r, c) * moved[c];
                        }
                        // The second field is read at the nearest voxel, without interpolation.
                        // With 1 mm voxels and aligned axes, tissue at x = 10 with a u1 of 2.4 mm
                        // arrives at 12.4, so u2 is taken from voxel 12.
                        at[r] = std::lround(i);
                        inside = inside && at[r] >= 0 && at[r] < static_cast<long>(size[r]);
                      }
                      // Tissue carried off the grid has no second displacement to look up and
                      // keeps u1 alone. The test also protects the buffer access below.
                      if (inside)
                      {
                        u += u2[static_cast<std::size_t>(at[2]) * sliceVoxels +
                                static_cast<std::size_t>(at[1]) * size[0] + static_cast<std::size_t>(at[0])];
                      }
                      // Stored before the labels are tested, so the field is filled for background
                      // and tumour too and the preview can show it everywhere.
                      out[k] = u;
                      const unsigned char l = labels[k];
                      // Background and tumour stay out of the figures. The caller has marked the
                      // seed as 5 in the labels before, so it is left out as well.
                      if (l == 0 || l == 5)
                      {
                        continue;
                      }
                      const double magnitude = u.GetNorm();
                      partial.maximum = std::max(partial.maximum, magnitude);
                      partial.sum += magnitude;
                      partial.count += 1.0;
                      // Equality counts, so a falx voxel with zero displacement still sets
                      // falxFound. Among equal magnitudes the later voxel wins, and the join below
                      // follows the same rule from slice to slice.
                      if (l == 4 && magnitude >= partial.falxMaximum)
                      {
                        partial.falxFound = true;
                        partial.falxMaximum = magnitude;
                        partial.falxLateral = std::fabs(u[0]);
                      }
                    }
                  }
                }
              });
  double sum = 0.0;
  double count = 0.0;
  for (const Partial & partial : partials)
  {
    result.maximum = std::max(result.maximum, partial.maximum);
    sum += partial.sum;
    count += partial.count;
    if (partial.falxFound && partial.falxMaximum >= result.falxMaximum)
    {
      result.falxFound = true;
      result.falxMaximum = partial.falxMaximum;
      result.falxLateral = partial.falxLateral;
    }
  }
  // Labels with nothing but background and tumour give a mean of 0 instead of a division by zero.
  result.mean = count > 0.0 ? sum / count : 0.0;
  return result;
}

// The farthest distance, in mm, from the enhancing tumour (or the core when
// nothing enhances) at which the infiltration still reaches its threshold.
double
InfiltrationReach(const LabelImageType * regions, const FloatImageType * infiltration, bool & fromEnhancing)
{
  const auto              region = regions->GetLargestPossibleRegion();
  // A mask with 1 in the tumour part to measure from and 0 elsewhere. Allocate leaves its voxels
  // unset, and the loop further down writes every one of them.
  LabelImageType::Pointer rim = LabelImageType::New();
  rim->CopyInformation(regions);
  rim->SetRegions(region);
  rim->Allocate();
  bool anyEnhancing = false;
  bool anyTumour = false;
  for (itk::ImageRegionConstIterator<LabelImageType> it(regions, region); !it.IsAtEnd(); ++it)
  {
    anyEnhancing = anyEnhancing || it.Get() == RegionEnhancing;
    anyTumour = anyTumour || it.Get() == RegionEnhancing || it.Get() == RegionCore;
  }
  // Set before the early return, so the caller's caption has a valid flag even when there is no
  // tumour.
  fromEnhancing = anyEnhancing;
  if (!anyTumour)
  {
    // An empty mask has no border from which a distance could be measured.
    return 0.0;
  }
  {
    itk::ImageRegionConstIterator<LabelImageType> in(regions, region);
    itk::ImageRegionIterator<LabelImageType>      out(rim, region);
    for (; !in.IsAtEnd(); ++in, ++out)
    {
      const unsigned char r = in.Get();
      out.Set((anyEnhancing ? r == RegionEnhancing : r == RegionCore) ? 1 : 0);
    }
  }
  using DistanceFilter = itk::SignedMaurerDistanceMapImageFilter<LabelImageType, FloatImageType>;
  auto distance = DistanceFilter::New();
  distance->SetInput(rim);
  // Spacing makes the distances mm instead of voxels, and turning squaring off makes them plain
  // lengths. With inside not positive, voxels in the mask get negative values and those outside
  // positive ones.
  distance->SetUseImageSpacing(true);
  distance->SetSquaredDistance(false);
  distance->SetInsideIsPositive(false);
  distance->Update();

  float maximum = 0.0f;
  for (itk::ImageRegionConstIterator<FloatImageType> it(infiltration, region); !it.IsAtEnd(); ++it)
  {
    maximum = std::max(maximum, it.Get());
  }
  const float                                   threshold = static_cast<float>(InfiltrationFraction * maximum);
  double                                        reach = 0.0;
  itk::ImageRegionConstIterator<FloatImageType> inf(infiltration, region);
  itk::ImageRegionConstIterator<FloatImageType> dist(distance->GetOutput(), region);
  for (; !inf.IsAtEnd(); ++inf, ++dist)
  {
    // Without the test for a positive maximum, an all-zero map would have a threshold of 0, every
    // voxel would pass and the reach would be the farthest corner of the grid.
    if (maximum > 0.0f && inf.Get() >= threshold)
    {
      // The reach starts at 0, so the negative distances inside the tumour never count. With a
      // maximum of 0.8 the threshold is 0.08, and the farthest voxel at or above it decides.
      reach = std::max(reach, static_cast<double>(dist.Get()));
    }
  }
  return reach;
}

// The probability maps and T1 textures the healthy T1 is composed from, in
// pairs, then the background.
std::vector<std::string>
HealthyT1Files(const std::string & inputDirectory, bool background)
{
  const std::string maps[4] = { "p_white.mha", "p_gray.mha", "p_csf.mha", "p_dura.mha" };
  std::string       dir = inputDirectory;
  if (!dir.empty() && dir.back() != '/')
  {
    dir += '/';
  }
  std::vector<std::string> files;
  for (unsigned int i = 0; i < 4; ++i)
  {
    // HealthyT1 relies on this order: the map of tissue i at 2 * i, its texture at 2 * i + 1 and
    // the background, if wanted, last. Texture numbers start at 1, so p_white.mha is paired with
    // t1_1.mha. An empty directory stays empty and gives relative paths.
    files.push_back(dir + maps[i]);
    files.push_back(dir + "textures/t1_" + std::to_string(i + 1) + ".mha");
  }
  if (background)
  {
    files.push_back(dir + "textures/t1_bg.mha");
  }
  return files;
}

// The healthy brain's T1 as the synthesis composes it, from the input
// dataset the run's parameter copy names, without noise or bias; null when
// the dataset is not at hand.
FloatImageType::Pointer
HealthyT1(const std::vector<std::string> & files,
          bool                             background,
          const LabelImageType *           grid,
          VolumeReads &                    reads,
          std::string &                    why)
{
  // One weight per tissue in the order of the maps: white, gray, csf, dura.
  const float weights[4] = { 1.2f, 1.0f, 0.8f, 0.9f };
  for (const std::string & f : files)
  {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(f, ec))
    {
      // Only the first missing file is reported. The text is left alone on success, so the caller
      // should read it only when the result is null.
      why = f + " is not at hand";
      return nullptr;
    }
  }
  FloatImageType::Pointer t1 = FloatImageType::New();
  t1->CopyInformation(grid);
  t1->SetRegions(grid->GetLargestPossibleRegion());
  t1->Allocate();
  t1->FillBuffer(0.0f);
  for (unsigned int i = 0; i < 4; ++i)
  {
    // Both volumes are released at the end of each round, so at most one map and one texture are
    // held here besides the sum.
    FloatImageType::Pointer p = reads.TakeFloat(files[2 * i]);
    FloatImageType::Pointer t = reads.TakeFloat(files[2 * i + 1]);
    CheckSameGrid(p.GetPointer(), grid, files[2 * i]);
    CheckSameGrid(t.GetPointer(), grid, files[2 * i + 1]);
    const float *     pb = p->GetBufferPointer();
    const float *     tb = t->GetBufferPointer();
    float *           out = t1->GetBufferPointer();
    const std::size_t n = t1->GetLargestPossibleRegion().GetNumberOfPixels();
    for (std::size_t k = 0; k < n; ++k)
    {
      // The maps run from 0 to 255, so dividing gives the tissue's share of the voxel. A white
      // value of 204 with texture 100 adds 0.8 * 1.2 * 100 = 96, and a gray value of 51 with
      // texture 80 adds 0.2 * 1.0 * 80 = 16, which makes 112.
      out[k] += pb[k] / 255.0f * weights[i] * tb[k];
    }
  }
  if (background)
  {
    FloatImageType::Pointer bg = reads.TakeFloat(files.back());
    CheckSameGrid(bg.GetPointer(), grid, files.back());
    const float *     b = bg->GetBufferPointer();
    float *           out = t1->GetBufferPointer();
    const std::size_t n = t1->GetLargestPossibleRegion().GetNumberOfPixels();
    for (std::size_t k = 0; k < n; ++k)
    {
      // The background is added as it is, without a map or a weight.
      out[k] += b[k];
    }
  }
  return t1;
}

// The run's total time as its last log line gives it.
std::string
LoggedTotal(const RunDirectory & run)
{
  // A log that cannot be opened ends the loop at once and gives an empty string, which the page
  // shows as "not logged".
  std::ifstream     log(run.GetPath() + "/kelvane_" + run.GetName() + ".log");
  const std::string marker = "All simulation processes took ";
  std::string       line;
  std::string       total;
  while (std::getline(log, line))
  {
    if (line.compare(0, marker.size(), marker) == 0)
    {
      // Each match replaces the one before, so the last one counts if the log holds several. Only
      // the text after the marker is kept, with its unit.
      total = line.substr(marker.size());
    }
  }
  return total;
}

// Name and value are escaped here, so callers pass plain text; text escaped beforehand would show
// its entities. The class goes in as it stands, and null leaves the attribute out.
void
Row(std::ostringstream & html, const std::string & name, const std::string & value, const char * cls = nullptr)
{
  html << "<tr" << (cls ? std::string(" class=\"") + cls + "\"" : std::string()) << "><th>" << Escape(name)
       << "</th><td>" << Escape(value) << "</td></tr>\n";
}

} // namespace

// Writes <name>_preview.png and <name>_report.html into the run's directory. It raises when a
// needed file is missing, a volume cannot be read or has another size, the parameter copy does not
// parse, or the picture cannot be put in place. Parameters and the healthy dataset are optional:
// without them the page says what is missing.
void
WriteRunReport(const std::string & runDirectory, const std::string & datasetName, const StageTimes & stageTimes)
{
  const RunDirectory       run(runDirectory, datasetName);
  const std::string        modalities[4] = { "_T1.mha", "_T1Gad.mha", "_T2.mha", "_FLAIR.mha" };
  const char *             modalityNames[4] = { "T1", "T1Gad", "T2", "FLAIR" };
  std::vector<std::string> needed(modalities, modalities + 4);
  for (const char * s : { "_discrete_truth.mha",
                          "_discrete_enh_truth.mha",
                          "_infil.mha",
                          "_def1_inverse.mha",
                          "_def2_inverse.mha",
                          "_warped_labels1.mha" })
  {
    needed.push_back(s);
  }
  // Checked before anything is decompressed, so an incomplete run fails quickly with the name of
  // the missing file.
  run.Require(needed);
  run.Require(RegionTruthSources(run));

  // The parameter copy names the input dataset and the thread count; a copy
  // that does not parse stops the report where the copy is needed, after the
  // truth files had their say, as when it was read there.
  ZuvazAzoulationParameters::Pointer parameters;
  std::exception_ptr                 parametersError;
  if (run.Has(".xml"))
  {
    try
    {
      parameters = ReadParametersXML(run.File(".xml").c_str());
    }
    catch (...)
    {
      parametersError = std::current_exception();
    }
  }
  std::string inputDirectory;
  if (parameters.IsNotNull())
  {
    inputDirectory = parameters->GetInputDirectory();
    if (!inputDirectory.empty() && inputDirectory.back() != '/')
    {
      inputDirectory += '/';
    }
  }
  auto isFile = [](const std::string & f)
  {
    std::error_code ec;
    return std::filesystem::is_regular_file(f, ec);
  };
  // Decided once and used both for queueing and for taking, so the label volume read ahead is the
  // one asked for later.
  const bool               healthyLabels = parameters.IsNotNull() && isFile(inputDirectory + "labels.mha");
  std::vector<std::string> healthyFiles;
  if (parameters.IsNotNull())
  {
    healthyFiles = HealthyT1Files(parameters->GetInputDirectory(), parameters->GetDrawBackground());
  }

  VolumeReads reads;
  for (const char * s : { "_discrete_truth.mha", "_discrete_enh_truth.mha" })
  {
    reads.Add(run.File(s), VolumeReads::Label);
  }
  // The healthy labels are preferred; the run's own warped labels stand in when the dataset is not
  // there.
  reads.Add(healthyLabels ? inputDirectory + "labels.mha" : run.File("_warped_labels1.mha"), VolumeReads::Label);
  if (run.Has("_seed.mha"))
  {
    reads.Add(run.File("_seed.mha"), VolumeReads::Label);
  }
  // Queued only when the set is complete, since HealthyT1 gives up on the first missing file and
  // the others would be read for nothing. Without parameters the list is empty; all_of is then
  // true and the loop adds nothing.
  if (std::all_of(healthyFiles.begin(), healthyFiles.end(), isFile))
  {
    for (const std::string & f : healthyFiles)
    {
      reads.Add(f, VolumeReads::Float);
    }
  }
  for (const char * s : { "_def1_inverse.mha", "_def2_inverse.mha" })
  {
    reads.Add(run.File(s), VolumeReads::Field);
  }
  reads.Add(run.File("_infil.mha"), VolumeReads::Float);
  for (const std::string & m : modalities)
  {
    reads.Add(run.File(m), VolumeReads::Float);
  }
  // A file that fails here does not raise yet; its error appears at the matching Take call below.
  reads.ReadAll(parameters.IsNotNull() ? ResolveThreadCount(*parameters) : ResolveThreadCount(0));

  LabelImageType::Pointer truth = reads.TakeLabel(run.File("_discrete_truth.mha"));
  LabelImageType::Pointer enhancedTruth = reads.TakeLabel(run.File("_discrete_enh_truth.mha"));
  // ReadRegionTruth receives only the run, so it reads its sources itself and not from the volumes
  // loaded above.
  LabelImageType::Pointer regions = ReadRegionTruth(run);
  CheckSameGrid(enhancedTruth.GetPointer(), truth, run.File("_discrete_enh_truth.mha"));
  CheckSameGrid(regions.GetPointer(), truth, "the region truth");
  // Needs both size checks above, because it walks the two volumes in step.
  const IndexType centre = TumourCentroid(regions, enhancedTruth);

  // Parameters: the copy beside the results names the input dataset, whose
  // healthy labels give the tissue the displacement is measured on.
  if (parametersError)
  {
    std::rethrow_exception(parametersError);
  }
  LabelImageType::Pointer tissue;
  // Shown on the page when there is no parameter copy. When there is one but a dataset file is
  // missing, HealthyT1 replaces the text with the name of that file.
  std::string             healthyWhy = "the run's parameter copy " + run.File(".xml") + " is missing";
  FloatImageType::Pointer healthy;
  if (parameters.IsNotNull())
  {
    if (healthyLabels)
    {
      tissue = reads.TakeLabel(inputDirectory + "labels.mha");
      CheckSameGrid(tissue.GetPointer(), truth, inputDirectory + "labels.mha");
    }
    healthy = HealthyT1(healthyFiles, parameters->GetDrawBackground(), truth, reads, healthyWhy);
  }
  if (tissue.IsNull())
  {
    tissue = reads.TakeLabel(run.File("_warped_labels1.mha"));
    CheckSameGrid(tissue.GetPointer(), truth, run.File("_warped_labels1.mha"));
  }
  // The seed is tumour, not tissue that the tumour displaces.
  if (run.Has("_seed.mha"))
  {
    LabelImageType::Pointer seed = reads.TakeLabel(run.File("_seed.mha"));
    CheckSameGrid(seed.GetPointer(), truth, run.File("_seed.mha"));
    itk::ImageRegionConstIterator<LabelImageType> in(seed, seed->GetLargestPossibleRegion());
    itk::ImageRegionIterator<LabelImageType>      out(tissue, tissue->GetLargestPossibleRegion());
    for (; !in.IsAtEnd(); ++in, ++out)
    {
      if (in.Get() != 0)
      {
        // Changes the labels in memory only. This has to happen before MeasureDisplacement, which
        // skips label 5 when it computes the figures.
        out.Set(5);
      }
    }
  }
  const Displacement      displacement = MeasureDisplacement(run, tissue, reads);
  FloatImageType::Pointer infiltration = reads.TakeFloat(run.File("_infil.mha"));
  CheckSameGrid(infiltration.GetPointer(), truth, run.File("_infil.mha"));
  bool         fromEnhancing = false;
  const double reach = InfiltrationReach(regions, infiltration, fromEnhancing);

  // The preview: one row per modality (three planes, then the same with the
  // truth), then the displacement and the healthy and diseased T1.
  Canvas                  canvas;
  FloatImageType::Pointer t1;
  float                   t1Maximum = 1.0f;
  for (unsigned int m = 0; m < 4; ++m)
  {
    // Each volume is dropped at the end of its round except the T1, which is kept for the last
    // row.
    FloatImageType::Pointer image = reads.TakeFloat(run.File(modalities[m]));
    CheckSameGrid(image.GetPointer(), truth, run.File(modalities[m]));
    const float maximum = DisplayMaximum(image);
    for (unsigned int plane = 0; plane < 3; ++plane)
    {
      canvas.Draw(
        m, plane, truth, centre, plane, [&](const IndexType & i) { return Grey(image->GetPixel(i), maximum); });
      canvas.Draw(m,
                  3 + plane,
                  truth,
                  centre,
                  plane,
                  [&](const IndexType & i) { return Blend(Grey(image->GetPixel(i), maximum), regions->GetPixel(i)); });
    }
    if (m == 0)
    {
      t1 = image;
      // The T1 keeps the window of the first row, so it has the same greys in the last row. The
      // healthy T1 gets a window of its own.
      t1Maximum = maximum;
    }
  }
  // This maximum comes from the tissue alone, so tumour or background voxels that moved farther
  // are clamped to white. The lower limit keeps the divisor above zero when nothing moved.
  const float maximumDisplacement = static_cast<float>(std::max(displacement.maximum, 1e-6));
  for (unsigned int plane = 0; plane < 3; ++plane)
  {
    canvas.Draw(4,
                plane,
                truth,
                centre,
                plane,
                [&](const IndexType & i)
                { return Hot(static_cast<float>(displacement.total->GetPixel(i).GetNorm()), maximumDisplacement); });
  }
  if (healthy.IsNotNull())
  {
    const float maximum = DisplayMaximum(healthy);
    // The healthy T1 takes column 3 and the diseased one column 4, so the two axial slices lie
    // side by side. Without a healthy T1 its panel keeps the background colour.
    canvas.Draw(4, 3, truth, centre, 0, [&](const IndexType & i) { return Grey(healthy->GetPixel(i), maximum); });
  }
  canvas.Draw(4, 4, truth, centre, 0, [&](const IndexType & i) { return Grey(t1->GetPixel(i), t1Maximum); });

  const std::string pngName = run.GetName() + "_preview.png";
  const std::string pngPath = run.GetPath() + "/" + pngName;
  // The picture is written under a scratch name in the same directory and then renamed, so a
  // reader does not meet a half-written preview. The process id keeps two reports running at once
  // on one machine from sharing a scratch file.
  const std::string pngScratch = pngPath + ".tmp-" + std::to_string(::getpid()) + ".png";
  try
  {
    canvas.Write(pngScratch);
  }
  catch (...)
  {
    // Removes what a failed write may have left and passes the error on; an earlier preview stays
    // untouched.
    std::remove(pngScratch.c_str());
    throw;
  }
  if (std::rename(pngScratch.c_str(), pngPath.c_str()) != 0)
  {
    std::remove(pngScratch.c_str());
    throw std::runtime_error("cannot write " + pngPath);
  }

  // Volumes of the truth labels and regions.
  const auto &            spacing = truth->GetSpacing();
  // Spacing is in mm and 1000 cubic mm are one mL. Voxels of 1 mm hold 0.001 mL each, so 2000 of
  // them make 2 mL.
  const double            voxelMillilitres = spacing[0] * spacing[1] * spacing[2] / 1000.0;
  // One counter for each value an unsigned char can hold, so any label can serve as index without
  // a range test.
  std::array<double, 256> truthCount{};
  std::array<double, 256> enhancedCount{};
  std::array<double, 256> regionCount{};
  {
    const auto                                    region = truth->GetLargestPossibleRegion();
    itk::ImageRegionConstIterator<LabelImageType> a(truth, region), b(enhancedTruth, region), c(regions, region);
    for (; !a.IsAtEnd(); ++a, ++b, ++c)
    {
      truthCount[a.Get()] += 1.0;
      enhancedCount[b.Get()] += 1.0;
      regionCount[c.Get()] += 1.0;
    }
  }

  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>kelvane run "
       << Escape(run.GetName()) << "</title>\n"
       << "<style>body{font-family:sans-serif;margin:1.5em;background:#fafafa;color:#222}"
          "table{border-collapse:collapse;margin:0.5em 0 1.5em}th,td{border:1px solid #bbb;padding:0.2em "
          "0.6em;text-align:left}th{background:#eee;font-weight:normal}td.n{text-align:right}"
          "img{max-width:100%;image-rendering:pixelated}pre{background:#fff;border:1px solid #bbb;padding:0.6em}"
          ".swatch{display:inline-block;width:1em;height:1em;vertical-align:middle;margin:0 0.3em 0 1em}</style>\n"
       << "</head>\n<body>\n<h1>kelvane run " << Escape(run.GetName()) << "</h1>\n";
  html << "<h2>Preview</h2>\n<p><img src=\"" << Escape(pngName) << "\" alt=\"slices of the run\" width=\""
       << Columns * PanelSize + (Columns + 1) * Gap << "\"></p>\n";
  // These are voxel indices counted from 0, while the rows and columns in the text are counted
  // from 1.
  html << "<p>Slices through the tumour's centroid, voxel (" << centre[0] << ", " << centre[1] << ", " << centre[2]
       << "). Rows 1 to 4: ";
  for (unsigned int m = 0; m < 4; ++m)
  {
    html << modalityNames[m] << (m < 3 ? ", " : "");
  }
  // The row, column and colour descriptions are fixed text and have to follow the Draw calls and
  // RegionColours.
  html << ". Columns 1 to 3: axial, coronal, sagittal; columns 4 to 6: the same with the tumour regions"
          "<span class=\"swatch\" style=\"background:#ff2828\"></span>core"
          "<span class=\"swatch\" style=\"background:#28dc28\"></span>edema"
          "<span class=\"swatch\" style=\"background:#ffe600\"></span>enhancing. "
          "Row 5: the tissue displacement's magnitude (black 0 to white "
       << Fixed(displacement.maximum, 2) << " mm) in the three planes, then the axial T1 of the healthy brain "
       << (healthy.IsNotNull() ? std::string("(composed from the input dataset, without noise)")
                               : "(not shown: " + Escape(healthyWhy) + ")")
       << " beside the diseased T1.</p>\n";
  html << "<p>Regions from "
       << Escape(run.Has("_regions.mha")
                   ? run.GetName() + "_regions.mha"
                   : run.GetName() + "_discrete_enh_truth.mha and " + run.GetName() + "_infil.mha")
       << ".</p>\n";

  html << "<h2>Volumes</h2>\n<table>\n<tr><th>Truth label</th><th>mL</th></tr>\n";
  // Indexed by label value, so the order must match the label numbers.
  const char * classNames[9] = { "rest",   "white matter",       "grey matter", "cerebrospinal fluid", "dura",
                                 "tumour", "early infiltration", "vessel",      "enhancing tumour" };
  for (unsigned int label = 1; label <= 7; ++label)
  {
    html << "<tr><th>" << label << " " << classNames[label] << "</th><td class=\"n\">"
         << Fixed(truthCount[label] * voxelMillilitres, 2) << "</td></tr>\n";
  }
  // Label 5 appears twice in the table: above from the plain truth, here from the enhanced truth,
  // which sets the enhancing part apart as label 8.
  html << "<tr><th>5 non-enhancing tumour (enhanced truth)</th><td class=\"n\">"
       << Fixed(enhancedCount[5] * voxelMillilitres, 2) << "</td></tr>\n";
  html << "<tr><th>8 enhancing tumour (enhanced truth)</th><td class=\"n\">"
       << Fixed(enhancedCount[8] * voxelMillilitres, 2) << "</td></tr>\n";
  const char * regionNames[4] = { "", "core", "edema", "enhancing" };
  for (unsigned int r = 1; r <= 3; ++r)
  {
    html << "<tr><th>region " << r << " " << regionNames[r] << "</th><td class=\"n\">"
         << Fixed(regionCount[r] * voxelMillilitres, 2) << "</td></tr>\n";
  }
  html << "</table>\n";

  html << "<h2>Measurements</h2>\n<table>\n";
  Row(html, "maximum tissue displacement", Fixed(displacement.maximum, 2) + " mm");
  Row(html, "mean tissue displacement (brain outside the tumour)", Fixed(displacement.mean, 2) + " mm");
  // Without falx voxels the row says so in words, since 0.00 mm would read as a measured result.
  Row(html,
      "midline shift (largest falx displacement, its lateral part)",
      displacement.falxFound
        ? Fixed(displacement.falxMaximum, 2) + " mm, " + Fixed(displacement.falxLateral, 2) + " mm lateral"
        : std::string("no falx in the labels"));
  Row(html,
      std::string("infiltration reach beyond the ") + (fromEnhancing ? "enhancing rim" : "core (nothing enhances)") +
        " (a tenth of the maximum)",
      Fixed(reach, 1) + " mm");
  html << "</table>\n";

  html << "<h2>Stage times</h2>\n<table>\n";
  for (const auto & stage : stageTimes)
  {
    Row(html, stage.first, Fixed(stage.second, 1) + " s", "time");
  }
  const std::string total = LoggedTotal(run);
  Row(html, "whole run, as logged", total.empty() ? std::string("not logged") : total, "time");
  html << "</table>\n";

  html << "<h2>Parameters</h2>\n";
  if (parameters.IsNotNull())
  {
    std::ostringstream listing;
    // Printed to a string first so that the listing can be escaped before it goes into the page.
    parameters->PrintParameters(listing);
    html << "<pre>" << Escape(listing.str()) << "</pre>\n";
  }
  else
  {
    // Reached only when the run has no parameter copy, since one that failed to parse has already
    // raised. The text is therefore still the one about the missing copy.
    html << "<p>" << Escape(healthyWhy) << "</p>\n";
  }
  html << "</body>\n</html>\n";
  // The page goes out last, when the preview it shows is already in place; an error anywhere
  // before leaves no new page.
  WriteTextFileAtomically(run.GetPath() + "/" + run.GetName() + "_report.html", html.str());
}

} // namespace vexa
