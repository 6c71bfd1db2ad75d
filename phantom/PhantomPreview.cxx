#include "phantom/PhantomPreview.h"

#include "phantom/PhantomIO.h"

#include <vnl/algo/vnl_symmetric_eigensystem.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace vexa
{

namespace
{

// A slice as (column, row) -> voxel index: axial seen from above, coronal
// from the front, sagittal from the left.
struct SliceView
{
  const char * name;
  unsigned int columns;
  unsigned int rows;
};

std::size_t
VoxelOf(const PhantomDataset & data, int view, unsigned int c, unsigned int r)
{
  const std::size_t nx = data.size[0], ny = data.size[1];
  const unsigned    mx = data.size[0] / 2, my = data.size[1] / 2, mz = data.size[2] / 2;
  switch (view)
  {
    case 0: // axial: columns x, rows y (anterior up)
      return (mz * ny + r) * nx + c;
    case 1: // coronal: columns x, rows z (superior up)
      return ((data.size[2] - 1 - r) * ny + my) * nx + c;
    default: // sagittal: columns y (anterior left), rows z
      return ((data.size[2] - 1 - r) * ny + c) * nx + mx;
  }
}

// Coarse grids are enlarged by whole pixels, to at least 400 pixels, so
// that every preset's preview reads at a glance.
unsigned int
Zoom(const SliceView & view)
{
  const unsigned int largest = std::max(view.columns, view.rows);
  return std::max(1u, (400u + largest - 1) / largest);
}

// The slice image of pixel(c, r) for every voxel (c, r) of the view.
template<typename TImage, typename Pixel>
typename TImage::Pointer
MakeSlice(const SliceView & view, Pixel && pixel)
{
  const unsigned int        zoom = Zoom(view);
  auto                      image = TImage::New();
  typename TImage::SizeType size;
  size[0] = view.columns * zoom;
  size[1] = view.rows * zoom;
  image->SetRegions(size);
  image->Allocate();
  auto * out = image->GetBufferPointer();
  for (unsigned r = 0; r < size[1]; ++r)
  {
    for (unsigned c = 0; c < size[0]; ++c)
    {
      *out++ = pixel(c / zoom, r / zoom);
    }
  }
  return image;
}

} // namespace

void
WritePhantomPreview(const PhantomDataset & data, const std::string & directory)
{
  MakeDirectories(directory);
  const SliceView    views[3] = { { "axial", data.size[0], data.size[1] },
                                  { "coronal", data.size[0], data.size[2] },
                                  { "sagittal", data.size[1], data.size[2] } };
  const char * const modalities[PhantomDataset::ModalityCount] = { "t1", "t2", "flair" };
  for (int m = 0; m < PhantomDataset::ModalityCount; ++m)
  {
    const std::vector<float> & brain = data.composite[m];
    const std::vector<float> & background = data.background[m == PhantomDataset::T1 ? 0 : 1];
    for (int v = 0; v < 3; ++v)
    {
      const SliceView &  view = views[v];
      std::vector<float> values(static_cast<std::size_t>(view.columns) * view.rows);
      for (unsigned r = 0, i = 0; r < view.rows; ++r)
      {
        for (unsigned c = 0; c < view.columns; ++c, ++i)
        {
          const std::size_t n = VoxelOf(data, v, c, r);
          values[i] = brain[n] + background[n];
        }
      }
      // Window to the 99.5th percentile, so that a few bright voxels of fluid
      // or fat do not darken the rest.
      std::vector<float> sorted(values);
      const std::size_t  top = sorted.size() * 995 / 1000;
      std::nth_element(sorted.begin(), sorted.begin() + top, sorted.end());
      const double scale = sorted[top] > 0.0f ? 255.0 / sorted[top] : 0.0;
      auto         image =
        MakeSlice<GraySliceType>(view,
                                 [&](unsigned c, unsigned r)
                                 {
                                   const double g = values[static_cast<std::size_t>(r) * view.columns + c] * scale;
                                   return static_cast<unsigned char>(std::lround(std::min(255.0, std::max(0.0, g))));
                                 });
      WritePhantomImage(directory + "/" + modalities[m] + "-" + view.name + ".png", image.GetPointer());
    }
  }
  // Colour FA: red left-right, green front-back, blue up-down.
  const DiffusionTensor * tensors = data.tensors->GetBufferPointer();
  for (int v = 0; v < 3; ++v)
  {
    const SliceView & view = views[v];
    auto              image = MakeSlice<ColourSliceType>(view,
                                            [&](unsigned c, unsigned r)
                                            {
                                              const DiffusionTensor & t = tensors[VoxelOf(data, v, c, r)];
                                              const double            fa = std::min(1.0, FractionalAnisotropy(t));
                                              vnl_matrix_fixed<double, 3, 3> m;
                                              const int index[3][3] = { { 0, 1, 2 }, { 1, 3, 4 }, { 2, 4, 5 } };
                                              for (int a = 0; a < 3; ++a)
                                              {
                                                for (int b = 0; b < 3; ++b)
                                                {
                                                  m(a, b) = t.GetElement(index[a][b]);
                                                }
                                              }
                                              const vnl_symmetric_eigensystem<double> eigen(m.as_ref());
                                              itk::RGBPixel<unsigned char>            pixel;
                                              for (int a = 0; a < 3; ++a)
                                              {
                                                pixel[a] = static_cast<unsigned char>(
                                                  std::lround(255.0 * fa * std::abs(eigen.V(a, 2))));
                                              }
                                              return pixel;
                                            });
    WritePhantomImage(directory + "/fa-" + std::string(view.name) + ".png", image.GetPointer());
  }
}

} // namespace vexa
