/*
 * Loads images from disk, writes float ones, builds blank volumes, and reduces tensors and pairs
 * of images to numbers a check can compare. The float and label readers share one template, while
 * tensors go through DTImageReader. No state is kept between calls, and images are returned as
 * smart pointers, so they outlive the local reader that produced them.
 */
#include "ImportFixtures.h"

#include "common/ImageOnGrid.h"
#include "dti/DTImageReader.h"

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkSymmetricEigenAnalysis.h>

#include <cmath>

namespace vexa
{
namespace import_test
{

namespace
{
template<typename TImage>
typename TImage::Pointer
Read(const std::string & fileName)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(fileName);
  // The output stays empty until Update runs; a file that cannot be read throws here.
  reader->Update();
  return reader->GetOutput();
}
} // namespace

FloatImageType::Pointer
ReadFloat(const std::string & fileName)
{
  return Read<FloatImageType>(fileName);
}

LabelImageType::Pointer
ReadLabels(const std::string & fileName)
{
  return Read<LabelImageType>(fileName);
}

TensorImageType::Pointer
ReadTensors(const std::string & fileName)
{
  auto reader = DTImageReader::New();
  reader->ReadFile(fileName.c_str());
  return reader->GetOutput();
}

void
WriteFloat(const std::string & fileName, const FloatImageType * image)
{
  auto writer = itk::ImageFileWriter<FloatImageType>::New();
  writer->SetFileName(fileName);
  writer->SetInput(image);
  writer->Update();
}

FloatImageType::Pointer
MakeVolume(unsigned int n, double spacing, bool rotated)
{
  auto                     image = FloatImageType::New();
  FloatImageType::SizeType size;
  size.Fill(n);
  image->SetRegions(size);
  FloatImageType::SpacingType s;
  s.Fill(spacing);
  image->SetSpacing(s);
  FloatImageType::PointType origin;
  origin.Fill(0.0);
  if (rotated)
  {
    // Axes permuted and two of them flipped, as scanners write them.
    FloatImageType::DirectionType d;
    d.Fill(0.0);
    // Each column is the physical direction of one index axis: the first runs along +y, the second
    // along -x, the third along -z. With spacing 2, index (1, 0, 0) lies at (37.5, -59, 44).
    d(0, 1) = -1.0;
    d(1, 0) = 1.0;
    d(2, 2) = -1.0;
    image->SetDirection(d);
    origin[0] = 37.5;
    origin[1] = -61.0;
    origin[2] = 44.0;
  }
  image->SetOrigin(origin);
  image->Allocate(true);
  return image;
}

void
PrincipalDirection(const DiffusionTensor & t, double e[3], double & fa)
{
  using MatrixType = itk::Matrix<double, 3, 3>;
  MatrixType m;
  // The six elements are the upper triangle row by row, mirrored here into a full symmetric
  // matrix.
  m(0, 0) = t.GetElement(0);
  m(0, 1) = m(1, 0) = t.GetElement(1);
  m(0, 2) = m(2, 0) = t.GetElement(2);
  m(1, 1) = t.GetElement(3);
  m(1, 2) = m(2, 1) = t.GetElement(4);
  m(2, 2) = t.GetElement(5);
  itk::SymmetricEigenAnalysis<MatrixType, itk::FixedArray<double, 3>, MatrixType> eigen(3);
  eigen.SetOrderEigenValues(true);
  itk::FixedArray<double, 3> values;
  MatrixType                 vectors;
  values.Fill(0.0);
  eigen.ComputeEigenValuesAndVectors(m, values, vectors);
  for (int a = 0; a < 3; ++a)
  {
    // Eigenvalues ascend and eigenvectors are rows, so row 2 belongs to the largest. Its sign is
    // arbitrary, so compare directions up to sign.
    e[a] = vectors(2, a);
  }
  const double md = (values[0] + values[1] + values[2]) / 3.0;
  const double num =
    (values[0] - md) * (values[0] - md) + (values[1] - md) * (values[1] - md) + (values[2] - md) * (values[2] - md);
  const double den = values[0] * values[0] + values[1] * values[1] + values[2] * values[2];
  // Eigenvalues 0, 0, 1 give num 2/3, den 1 and fa 1; three equal ones give 0. A zero tensor would
  // divide 0 by 0.
  fa = den > 0.0 ? std::sqrt(1.5 * num / den) : 0.0;
}

double
Correlation(const float * a, const float * b, const unsigned char * use, std::size_t n)
{
  double      sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i)
  {
    if (use[i] == 0)
    {
      continue;
    }
    sa += a[i];
    sb += b[i];
    saa += double(a[i]) * a[i];
    sbb += double(b[i]) * b[i];
    sab += double(a[i]) * b[i];
    ++count;
  }
  if (count < 2)
  {
    return 0.0;
  }
  const double ma = sa / static_cast<double>(count);
  const double mb = sb / static_cast<double>(count);
  const double cov = sab / static_cast<double>(count) - ma * mb;
  const double va = saa / static_cast<double>(count) - ma * ma;
  const double vb = sbb / static_cast<double>(count) - mb * mb;
  // A constant input has zero variance, which rounding can even turn negative, so 0 is returned
  // instead of an undefined quotient.
  return va > 0.0 && vb > 0.0 ? cov / std::sqrt(va * vb) : 0.0;
}

} // namespace import_test
} // namespace vexa
