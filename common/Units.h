#ifndef vexa_Units_h
#define vexa_Units_h

namespace vexa
{

// The finite-element models work in millimetres and megapascals, so that their
// forces come out in newtons; the parameter file gives moduli in pascals and
// pressures in kilopascals.
constexpr double MegapascalsPerPascal = 1e-6;
constexpr double MegapascalsPerKilopascal = 0.001;

inline double
PascalsToMegapascals(double pascals)
{
  return pascals * MegapascalsPerPascal;
}

inline double
KilopascalsToMegapascals(double kilopascals)
{
  return kilopascals * MegapascalsPerKilopascal;
}

} // namespace vexa

#endif
