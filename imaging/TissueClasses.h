#ifndef vexa_TissueClasses_h
#define vexa_TissueClasses_h

namespace vexa
{

// The healthy anatomical maps of the dataset, in the order they are read.
enum AnatomicalMap : unsigned int
{
  WhiteMatterMap = 0,
  GrayMatterMap = 1,
  CSFMap = 2,
  DuraMap = 3,
  VesselMap = 4,
  NumberOfAnatomicalMaps = 5
};

// The class indices of the diseased brain; the truth label of class i is i + 1.
// The four healthy tissues keep the positions of their maps; the vessel map's
// position goes to the tumour, and the vessels move behind the early
// infiltration.
enum TissueClass : unsigned int
{
  WhiteMatterClass = 0,
  GrayMatterClass = 1,
  CSFClass = 2,
  DuraClass = 3,
  TumorClass = 4,
  EarlyInfiltrationClass = 5,
  VesselClass = 6,
  NumberOfTissueClasses = 7
};

// The outputs of the contrast enhancement: the first four classes as they
// came in, then the tumour split in two, then the rest of its inputs.
enum EnhancedClass : unsigned int
{
  NonEnhancingTumorClass = TumorClass,
  EnhancingClass = TumorClass + 1
};

} // namespace vexa

#endif
