#ifndef vexa_TumourTextures_h
#define vexa_TumourTextures_h

#include "phantom/PhantomIO.h"
#include "phantom/PhantomPreset.h"

#include <cstdint>
#include <functional>
#include <string>

namespace vexa
{

// Texture levels of grey matter in T1, T2 and FLAIR: the tumour classes are
// set relative to them, so that they keep their appearance when the healthy
// contrasts change.
struct GreyMatterLevels
{
  double t1;
  double t2;
  double flair;
};

// The textures of the tumour classes, as a glioblastoma looks in the clinic,
// in image intensity relative to grey matter once the class weights of the
// composition are applied:
//   class 5 (tumour, infiltrated tissue): T1 0.9, T2 1.5, FLAIR 1.6;
//   class 6 (core, early infiltration):   T1 0.62, T2 1.7, FLAIR 1.25.
// Each class has one coarse heterogeneity field, which darkens T1 where it
// brightens T2 and FLAIR as water content does, and each texture its own
// independent voxel-scale grain. Hands "t1_5.mha", "t2_5.mha", "flair_5.mha",
// "t1_6.mha", "t2_6.mha" and "flair_6.mha" to submit, one at a time.
void
MakeTumourTextures(const PhantomPreset &                                                             preset,
                   std::uint32_t                                                                     seed,
                   const GreyMatterLevels &                                                          grey,
                   unsigned int                                                                      threads,
                   const std::function<void(const std::string &, UShortPhantomImageType::Pointer)> & submit);

} // namespace vexa

#endif
