#ifndef vexa_PhantomPreset_h
#define vexa_PhantomPreset_h

#include <string>
#include <vector>

namespace vexa
{

// A grid for the phantom. Every preset spans the same physical box from the
// origin (0..180 x 0..216 x 0..180 mm), so that the anatomy is the same in
// millimetres and only the voxel size changes.
struct PhantomPreset
{
  std::string  name;
  unsigned int size[3];
  double       spacing;
  // Distance between the interior nodes of the finite-element mesh (mm).
  double      meshSpacing;
  std::string description;
};

// All presets, finest first.
const std::vector<PhantomPreset> &
GetPhantomPresets();

// The preset of that name; raises std::invalid_argument naming the known
// ones otherwise.
const PhantomPreset &
FindPhantomPreset(const std::string & name);

} // namespace vexa

#endif
