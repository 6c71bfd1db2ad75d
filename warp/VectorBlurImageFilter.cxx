/*
 * Instantiates the blur for displacement fields, as the header's extern template expects.
 */
#include "warp/VectorBlurImageFilter.hxx"

namespace vexa
{

template class VectorBlurImageFilter<DisplacementFieldType, DisplacementFieldType>;

} // namespace vexa
