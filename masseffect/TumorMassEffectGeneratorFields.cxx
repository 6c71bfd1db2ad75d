// The field side of TumorMassEffectGenerator's load steps: the rasterisation
// of its nodal values through warp/, with the generator's mesh, labels and
// threads.
#include "masseffect/TumorMassEffectGenerator.h"

#include "warp/NodalRasterization.h"

namespace vexa
{

FloatImageType::Pointer
TumorMassEffectGenerator::RasterizeConcentration(const VectorType & nodalValues, float variance)
{
  return vexa::RasterizeConcentration(m_SimulationMesh.get(),
                                      m_LabelImage,
                                      nodalValues.data_block(),
                                      nodalValues.size(),
                                      variance,
                                      this->ResolveThreads());
}

} // namespace vexa
