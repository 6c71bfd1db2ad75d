/*
 * Loads a written dataset into memory and offers the anisotropy of a single tensor.
 * ReadPhantomDataset takes the grid from labels.mha, holds the probability maps and tensors
 * against it, then weights the textures by those maps to rebuild each modality's composite; the
 * probabilities must therefore be loaded before the textures. ReadVolume reads the images and
 * turns ITK exceptions into std::runtime_error.
 */
#include "phantom/PhantomDataset.h"

#include "dti/DTImageReader.h"
#include "phantom/PhantomIO.h"

#include <itkImageFileReader.h>

#include <cmath>
#include <stdexcept>

namespace vexa
{

namespace
{

template<typename TImage>
typename TImage::Pointer
ReadVolume(const std::string & fileName)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(fileName);
  try
  {
    // ITK reads the file only here, so a missing or damaged file shows up in this call.
    reader->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    throw std::runtime_error("cannot read " + fileName + ": " + OneLine(e.GetDescription()));
  }
  // The smart pointer returned keeps the image alive after the reader is destroyed.
  return reader->GetOutput();
}

// The simulator's intensity weights of the healthy classes white, grey,
// fluid and dura, per modality.
constexpr double   kWeights[PhantomDataset::ModalityCount][4] = { { 1.2, 1.0, 0.8, 0.9 },
                                                                  { 0.6, 1.0, 1.2, 2.25 },
                                                                  { 1.0, 1.0, 0.7, 0.8 } };
const char * const kPrefixes[PhantomDataset::ModalityCount] = { "t1_", "t2_", "flair_" };

} // namespace

PhantomDataset
ReadPhantomDataset(const std::string & directory)
{
  PhantomDataset data;
  data.labels = ReadVolume<LabelImageType>(directory + "/labels.mha");
  const auto size = data.labels->GetLargestPossibleRegion().GetSize();
  for (unsigned int d = 0; d < 3; ++d)
  {
    data.size[d] = static_cast<unsigned int>(size[d]);
  }
  // One spacing stands for all three axes, so the voxels must be cubic.
  data.spacing = data.labels->GetSpacing()[0];
  const char * const names[4] = { "p_white.mha", "p_gray.mha", "p_csf.mha", "p_dura.mha" };
  for (int t = 0; t < 4; ++t)
  {
    data.probabilities[t] = ReadVolume<LabelImageType>(directory + "/" + names[t]);
    // One voxel index later runs through several buffers at once, so a map of another size would
    // pair up the wrong voxels.
    if (data.probabilities[t]->GetLargestPossibleRegion().GetSize() != size)
    {
      throw std::runtime_error(directory + "/" + names[t] + " lies on another grid than labels.mha");
    }
  }
  auto tensorReader = DTImageReader::New();
  tensorReader->ReadFile((directory + "/dti.mha").c_str());
  data.tensors = tensorReader->GetOutput();
  if (!data.tensors || data.tensors->GetLargestPossibleRegion().GetSize() != size)
  {
    throw std::runtime_error("cannot read " + directory + "/dti.mha on the grid of labels.mha");
  }

  const std::size_t n = data.Voxels();
  for (int m = 0; m < PhantomDataset::ModalityCount; ++m)
  {
    data.composite[m].assign(n, 0.0f);
    for (int t = 0; t < 4; ++t)
    {
      const auto texture =
        ReadVolume<FloatImageType>(directory + "/textures/" + kPrefixes[m] + std::to_string(t + 1) + ".mha");
      const float *         v = texture->GetBufferPointer();
      const unsigned char * p = data.probabilities[t]->GetBufferPointer();
      // Dividing by 255 turns the stored probability into a fraction. A T1 voxel of pure white
      // matter (255) with texture value 1000 gets 1.2 * 1000 = 1200; tissues that share a voxel
      // add their parts.
      const float           w = static_cast<float>(kWeights[m][t] / 255.0);
      for (std::size_t i = 0; i < n; ++i)
      {
        data.composite[m][i] += w * p[i] * v[i];
      }
    }
  }
  const char * const backgrounds[2] = { "t1_bg.mha", "t2_bg.mha" };
  for (int b = 0; b < 2; ++b)
  {
    const auto texture = ReadVolume<FloatImageType>(directory + "/textures/" + backgrounds[b]);
    data.background[b].assign(texture->GetBufferPointer(), texture->GetBufferPointer() + n);
  }
  return data;
}

double
FractionalAnisotropy(const DiffusionTensor & t)
{
  const double xx = t.GetElement(0), xy = t.GetElement(1), xz = t.GetElement(2);
  const double yy = t.GetElement(3), yz = t.GetElement(4), zz = t.GetElement(5);
  // Each off-diagonal element stands twice in the symmetric matrix, hence the factor 2.
  const double norm = xx * xx + yy * yy + zz * zz + 2.0 * (xy * xy + xz * xz + yz * yz);
  if (norm <= 0.0)
  {
    return 0.0;
  }
  const double md = (xx + yy + zz) / 3.0;
  const double deviation = norm - 3.0 * md * md;
  // The diagonal tensor (3, 1, 1) has norm 11, md 5/3 and deviation 2.67, which gives sqrt(0.364)
  // = 0.60. Rounding can push the deviation of an isotropic tensor just below zero; max keeps sqrt
  // from returning NaN then.
  return std::sqrt(1.5 * std::max(deviation, 0.0) / norm);
}

} // namespace vexa
