/*
 * Compiles the one label-image instantiation that the header declares extern.
 */
#include "common/ConnectedComponentsFilter.h"
#include "common/ConnectedComponentsFilter.hxx"

namespace vexa
{

template class ConnectedComponentsFilter<LabelImageType, LabelImageType>;

} // namespace vexa
