#ifndef vexa_NodePoint_h
#define vexa_NodePoint_h

#include <itkPoint.h>

namespace vexa
{

// The mesh keeps node coordinates as plain doubles; ITK's interpolators take
// them as points.
inline itk::Point<double, 3>
NodePoint(const double * x)
{
  itk::Point<double, 3> p;
  p[0] = x[0];
  p[1] = x[1];
  p[2] = x[2];
  return p;
}

} // namespace vexa

#endif
