#ifndef vexa_TractDirectionTable_h
#define vexa_TractDirectionTable_h

#include <map>
#include <string>

namespace vexa
{

// The fibre direction of each label of a white-matter tract atlas. A
// direction is an axis in the patient frame of ITK's physical space (x
// towards the left, y posterior, z superior), given for a tract of the left
// hemisphere; the side says how it applies: "L" as given, "R" mirrored
// (x negated), "M" a midline tract taken as given, "B" a label that covers
// both hemispheres, mirrored in voxels right of the midline.
//
// A table file holds one label per line, "label x y z side", with "#"
// starting a comment. The built-in "jhu" table covers the 48 labels of the
// JHU white-matter atlas.
class TractDirectionTable
{
public:
  struct Entry
  {
    double direction[3];
    char   side;
  };

  // "jhu", or the name of a table file; raises std::runtime_error naming
  // the file and line of a malformed entry.
  static TractDirectionTable
  Load(const std::string & nameOrFile);

  const Entry *
  Find(int label) const;

  // The unit direction of label at a voxel on the left (true) or right of
  // the midline; false for a label without an entry.
  bool
  Direction(int label, bool leftOfMidline, double direction[3]) const;

  std::size_t
  GetSize() const
  {
    return m_Entries.size();
  }

private:
  void
  Add(int label, double x, double y, double z, char side);

  std::map<int, Entry> m_Entries;
};

} // namespace vexa

#endif
