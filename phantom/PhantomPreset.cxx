#include "phantom/PhantomPreset.h"

#include <stdexcept>

namespace vexa
{

const std::vector<PhantomPreset> &
GetPhantomPresets()
{
  // The mesh spacing grows with the voxel size so that the coarse presets,
  // meant for tests, also simulate quickly.
  static const std::vector<PhantomPreset> presets = {
    { "standard", { 181, 217, 181 }, 1.0, 4.5, "181x217x181 voxels of 1 mm, for simulations and benchmarks" },
    { "small", { 91, 109, 91 }, 2.0, 6.0, "91x109x91 voxels of 2 mm" },
    { "tiny", { 46, 55, 46 }, 4.0, 9.0, "46x55x46 voxels of 4 mm, for quick tests" },
  };
  return presets;
}

const PhantomPreset &
FindPhantomPreset(const std::string & name)
{
  std::string known;
  for (const PhantomPreset & preset : GetPhantomPresets())
  {
    if (preset.name == name)
    {
      return preset;
    }
    known += (known.empty() ? "" : ", ") + preset.name;
  }
  throw std::invalid_argument("unknown preset \"" + name + "\" (known presets: " + known + ")");
}

} // namespace vexa
