#ifndef vexa_PhantomFigures_h
#define vexa_PhantomFigures_h

#include "phantom/PhantomDataset.h"

#include <array>
#include <string>
#include <vector>

namespace vexa
{

// The realism figures of a healthy-brain dataset, each comparable with what
// a real adult scan gives at the dataset's resolution.
struct PhantomFigures
{
  // Mean composite intensity ratios in pure tissue (a class at >= 250/255).
  double t1WhiteGray = 0.0;
  double t2WhiteGray = 0.0;
  double t2CsfGray = 0.0;
  double flairCsfGray = 0.0;
  // Overlap coefficient of the pure white and grey T1 histograms: 0 when the
  // peaks are apart, 1 when they coincide.
  double t1Overlap = 0.0;
  // Largest plane-to-plane change of the white, grey or fluid volume over
  // the median change, among the planes holding at least a quarter of the
  // tissue's largest plane volume, per axis (x sagittal, y coronal, z axial planes), and
  // the sagittal white matter figures themselves (mL).
  double jumpRatio[3] = { 0.0, 0.0, 0.0 };
  // The same ratio per axis and tissue (white, grey, fluid).
  double tissueJumpRatio[3][3] = {};
  // Where the largest change lies: the tissue (0 white, 1 grey, 2 fluid)
  // and the position between the two planes (mm).
  int    jumpTissue[3] = { 0, 0, 0 };
  double jumpPlane[3] = { 0.0, 0.0, 0.0 };
  double sagittalWhiteMedianJump = 0.0;
  double sagittalWhiteLargestJump = 0.0;
  // Cortical grey volume over the mean of the white and pial surface areas
  // counted on the label faces (mm), outside the box of the deep nuclei.
  double cortexThickness = 0.0;
  // Fraction of the cortex-to-fluid label faces, a measure of how many
  // sulci stay open as fluid channels.
  double openSulcusFaces = 0.0;
  // FA of pure white matter: the mean, and the fraction above 0.5.
  double whiteFA = 0.0;
  double whiteFAAbove05 = 0.0;
  // Midline sagittal plane: the fraction of its brain voxels labelled dura,
  // and the fraction of dura-holding voxels within 3 mm of the midline that
  // also hold grey matter.
  double midlineDura = 0.0;
  double falxSharedWithGray = 0.0;
  // Tissue volumes (mL).
  double whiteVolume = 0.0;
  double grayVolume = 0.0;
  double csfVolume = 0.0;
};

PhantomFigures
MeasurePhantom(const PhantomDataset & data);

// The white, grey and fluid volume (mL) of each plane across an axis (0
// sagittal, 1 coronal, 2 axial planes).
std::vector<std::array<double, 3>>
PlaneVolumes(const PhantomDataset & data, int axis);

// One line per plane: its position (mm), its white, grey and fluid volumes,
// and each volume's change to the next plane over the median change of that
// tissue, where the change counts towards the jump ratio (else "-"). Shows
// where a seam lies and which tissue makes it.
std::string
FormatPlaneVolumes(const PhantomDataset & data, int axis);

// The figures as "name value" lines.
std::string
FormatPhantomFigures(const PhantomFigures & figures);

} // namespace vexa

#endif
