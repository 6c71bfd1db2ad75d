#include "tools/import/TractDirectionTable.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vexa
{

void
TractDirectionTable::Add(int label, double x, double y, double z, char side)
{
  const double norm = std::sqrt(x * x + y * y + z * z);
  m_Entries[label] = Entry{ { x / norm, y / norm, z / norm }, side };
}

TractDirectionTable
TractDirectionTable::Load(const std::string & nameOrFile)
{
  TractDirectionTable table;
  if (nameOrFile == "jhu")
  {
    // The main course of each tract through the voxels of its label, for
    // the left hemisphere (x left, y posterior, z superior).
    struct Row
    {
      int    label;
      double x, y, z;
      char   side;
    };
    static const Row rows[] = {
      { 1, 0.6, 0.8, 0.0, 'B' },                                  // middle cerebellar peduncle
      { 2, 1.0, 0.0, 0.0, 'M' },                                  // pontine crossing tract
      { 3, 1.0, 0.0, 0.0, 'M' },                                  // genu of the corpus callosum
      { 4, 1.0, 0.0, 0.0, 'M' },                                  // body of the corpus callosum
      { 5, 1.0, 0.0, 0.0, 'M' },                                  // splenium of the corpus callosum
      { 6, 0.0, 0.7, 0.7, 'M' },                                  // fornix, column and body
      { 7, 0.0, 0.0, 1.0, 'R' },                                  // corticospinal tract
      { 8, 0.0, 0.0, 1.0, 'L' },    { 9, 0.0, 0.0, 1.0, 'R' },    // medial lemniscus
      { 10, 0.0, 0.0, 1.0, 'L' },   { 11, 0.0, 0.5, 0.85, 'R' },  // inferior cerebellar peduncle
      { 12, 0.0, 0.5, 0.85, 'L' },  { 13, 0.0, -0.6, 0.8, 'R' },  // superior cerebellar peduncle
      { 14, 0.0, -0.6, 0.8, 'L' },  { 15, 0.0, -0.4, 0.9, 'R' },  // cerebral peduncle
      { 16, 0.0, -0.4, 0.9, 'L' },  { 17, 0.3, -0.6, 0.75, 'R' }, // anterior limb of the internal capsule
      { 18, 0.3, -0.6, 0.75, 'L' }, { 19, 0.0, 0.0, 1.0, 'R' },   // posterior limb of the internal capsule
      { 20, 0.0, 0.0, 1.0, 'L' },   { 21, 0.4, 0.8, 0.4, 'R' },   // retrolenticular internal capsule
      { 22, 0.4, 0.8, 0.4, 'L' },   { 23, 0.3, -0.6, 0.75, 'R' }, // anterior corona radiata
      { 24, 0.3, -0.6, 0.75, 'L' }, { 25, 0.2, 0.0, 1.0, 'R' },   // superior corona radiata
      { 26, 0.2, 0.0, 1.0, 'L' },   { 27, 0.3, 0.6, 0.75, 'R' },  // posterior corona radiata
      { 28, 0.3, 0.6, 0.75, 'L' },  { 29, 0.2, 1.0, 0.0, 'R' },   // posterior thalamic radiation
      { 30, 0.2, 1.0, 0.0, 'L' },   { 31, 0.0, 1.0, 0.0, 'R' },   // sagittal stratum
      { 32, 0.0, 1.0, 0.0, 'L' },   { 33, 0.0, 0.8, 0.6, 'R' },   // external capsule
      { 34, 0.0, 0.8, 0.6, 'L' },   { 35, 0.0, 1.0, 0.0, 'R' },   // cingulum, cingulate gyrus
      { 36, 0.0, 1.0, 0.0, 'L' },   { 37, 0.0, 0.7, 0.7, 'R' },   // cingulum, hippocampus
      { 38, 0.0, 0.7, 0.7, 'L' },   { 39, 0.3, 0.5, 0.8, 'R' },   // fornix (cres) and stria terminalis
      { 40, 0.3, 0.5, 0.8, 'L' },   { 41, 0.0, 1.0, 0.0, 'R' },   // superior longitudinal fasciculus
      { 42, 0.0, 1.0, 0.0, 'L' },   { 43, 0.0, 1.0, 0.0, 'R' },   // superior fronto-occipital fasciculus
      { 44, 0.0, 1.0, 0.0, 'L' },   { 45, 0.3, -0.9, 0.3, 'R' },  // uncinate fasciculus
      { 46, 0.3, -0.9, 0.3, 'L' },  { 47, 0.3, 0.5, 0.8, 'R' },   // tapetum
      { 48, 0.3, 0.5, 0.8, 'L' },
    };
    for (const Row & r : rows)
    {
      table.Add(r.label, r.x, r.y, r.z, r.side);
    }
    return table;
  }

  std::ifstream in(nameOrFile);
  if (!in)
  {
    throw std::runtime_error(nameOrFile + ": unreadable tract direction table");
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number)
  {
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos)
    {
      line.erase(hash);
    }
    std::istringstream fields(line);
    int                label;
    double             x, y, z;
    std::string        side;
    if (!(fields >> label))
    {
      if (line.find_first_not_of(" \t\r") == std::string::npos)
      {
        continue;
      }
    }
    else if ((fields >> x >> y >> z >> side) && side.size() == 1 &&
             std::string("LRMB").find(side[0]) != std::string::npos && std::isfinite(x + y + z) &&
             x * x + y * y + z * z > 1e-12)
    {
      std::string rest;
      if (!(fields >> rest))
      {
        table.Add(label, x, y, z, side[0]);
        continue;
      }
    }
    throw std::runtime_error(nameOrFile + " line " + std::to_string(number) +
                             ": expected \"label x y z side\" with a non-zero direction and side L, R, M or B");
  }
  if (table.m_Entries.empty())
  {
    throw std::runtime_error(nameOrFile + ": the tract direction table holds no entry");
  }
  return table;
}

const TractDirectionTable::Entry *
TractDirectionTable::Find(int label) const
{
  const auto it = m_Entries.find(label);
  return it == m_Entries.end() ? nullptr : &it->second;
}

bool
TractDirectionTable::Direction(int label, bool leftOfMidline, double direction[3]) const
{
  const Entry * e = this->Find(label);
  if (e == nullptr)
  {
    return false;
  }
  const bool mirror = e->side == 'R' || (e->side == 'B' && !leftOfMidline);
  direction[0] = mirror ? -e->direction[0] : e->direction[0];
  direction[1] = e->direction[1];
  direction[2] = e->direction[2];
  return true;
}

} // namespace vexa
