/*
 * Instantiates the connected components filter for label images in and out.
 */
#include "kelvane/ConnectedComponentsFilter.h"
#include "kelvane/ConnectedComponentsFilter.hxx"

namespace vexa
{

template class ConnectedComponentsFilter<LabelImageType, LabelImageType>;

} // namespace vexa
