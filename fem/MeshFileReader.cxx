#include "fem/MeshFileReader.h"

#include "common/Exception.h"

#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkIdTypeArray.h>
#include <vtkPoints.h>
#include <vtkUnsignedCharArray.h>
#include <vtkUnstructuredGridReader.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace vexa
{

namespace
{

struct CountedSection
{
  const char * keyword;
  // Bytes that each announced item takes at least, in a binary and in an
  // ASCII file (a number and its separator).
  unsigned long long binaryBytes;
  unsigned long long asciiBytes;
  bool               unique;
};

// POINTS counts points of three coordinates; the other counts are single
// numbers. Both counts of the CELLS line are checked: cells and list size,
// or, in the newer layout, offsets and connectivity.
const CountedSection kSections[] = {
  { "POINTS", 12, 6, true },     { "CELLS", 4, 2, true },      { "CELL_TYPES", 4, 2, true },
  { "POINT_DATA", 1, 2, false }, { "CELL_DATA", 1, 2, false },
};

// Binary legacy files store their integers big-endian.
std::int32_t
BigEndianInt32(const char * data)
{
  const auto * b = reinterpret_cast<const unsigned char *>(data);
  return static_cast<std::int32_t>((std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                                   (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]));
}

// The cell list of files before version 5: per cell a count and that many
// ids, size numbers in all. VTK's reader trusts the counts and writes past
// its buffer when they add up to more.
void
CheckLegacyCellList(const std::string & fileName,
                    const std::string & content,
                    std::size_t         start,
                    bool                binary,
                    long long           cells,
                    long long           size)
{
  std::size_t at = start;
  const auto  next = [&](long long & value)
  {
    if (binary)
    {
      if (at + 4 > content.size())
      {
        return false;
      }
      value = BigEndianInt32(content.data() + at);
      at += 4;
      return true;
    }
    const char * begin = content.c_str() + at;
    char *       end = nullptr;
    value = std::strtoll(begin, &end, 10);
    if (end == begin)
    {
      return false;
    }
    at += static_cast<std::size_t>(end - begin);
    return true;
  };
  long long used = 0;
  for (long long c = 0; c < cells; ++c)
  {
    long long count = 0;
    if (!next(count) || count < 0 || count >= size - used)
    {
      vexaExceptionMacro("Cannot read the mesh " << fileName << ": cell " << c
                                                 << " does not fit the cell list its CELLS line announces");
    }
    for (long long k = 0; k < count; ++k)
    {
      long long id = 0;
      if (!next(id))
      {
        vexaExceptionMacro("Cannot read the mesh " << fileName << ": its cell list ends early");
      }
    }
    used += 1 + count;
  }
  // VTK walks the whole list by its counts, whatever the number of cells.
  if (used != size)
  {
    vexaExceptionMacro("Cannot read the mesh " << fileName << ": its " << cells << " cells take " << used
                                               << " numbers of the " << size << " its CELLS line announces");
  }
}

// Where the grid's sections lie: a leading FIELD section, if any, and the
// end of the cell types.
struct MeshLayout
{
  std::size_t fieldBegin = 0;
  std::size_t fieldEnd = 0;
  std::size_t end = 0;
};

// The file walked section by section as VTK's reader walks it: each keyword
// where the data of the one before end, each block of data within the file
// (in an ASCII file, that many numbers). Where the announced data overlap the
// next keyword, or fall short of it, the reader takes a keyword for data or
// data for a keyword, and dereferences a section it does not have.
MeshLayout
CheckLayout(const std::string & fileName, const std::string & content, std::size_t at, bool legacyCells, bool binary)
{
  const auto fail = [&](const std::string & why)
  { vexaExceptionMacro("Cannot read the mesh " << fileName << ": " << why); };
  const auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  const auto token = [&]
  {
    while (at < content.size() && isBlank(content[at]))
    {
      ++at;
    }
    const std::size_t begin = at;
    while (at < content.size() && !isBlank(content[at]))
    {
      ++at;
    }
    return content.substr(begin, std::min<std::size_t>(at - begin, 64));
  };
  // The words of a section line: in a binary file its data start on the next
  // line, in an ASCII file the words are read one by one.
  const auto sectionLine = [&](std::size_t count)
  {
    std::vector<std::string> words;
    if (binary)
    {
      while (at < content.size() && isBlank(content[at]))
      {
        ++at;
      }
      const std::size_t end = content.find('\n', at);
      if (end == std::string::npos)
      {
        fail("it ends within a section line");
      }
      std::istringstream line(content.substr(at, end - at));
      at = end + 1;
      for (std::string word; words.size() < count && line >> word;)
      {
        words.push_back(word);
      }
    }
    else
    {
      for (std::size_t k = 0; k < count; ++k)
      {
        words.push_back(token());
      }
    }
    words.resize(count);
    return words;
  };
  const auto count = [](const std::string & word)
  {
    char *          end = nullptr;
    const long long n = std::strtoll(word.c_str(), &end, 10);
    return word.empty() || *end != '\0' || n < 0 ? -1ll : n;
  };
  const auto typeBytes = [&](const std::string & type) -> std::size_t
  {
    for (const auto & [name, bytes] :
         std::initializer_list<std::pair<const char *, std::size_t>>{ { "unsigned_char", 1 },
                                                                      { "char", 1 },
                                                                      { "short", 2 },
                                                                      { "unsigned_short", 2 },
                                                                      { "int", 4 },
                                                                      { "unsigned_int", 4 },
                                                                      { "float", 4 },
                                                                      { "vtktypeint32", 4 },
                                                                      { "long", 8 },
                                                                      { "unsigned_long", 8 },
                                                                      { "double", 8 },
                                                                      { "vtkIdType", 8 },
                                                                      { "vtktypeint64", 8 },
                                                                      { "vtktypeuint64", 8 } })
    {
      if (type == name)
      {
        return bytes;
      }
    }
    fail("its data type \"" + type + "\" is not supported");
    return 0;
  };
  const auto skipData = [&](long long items, const std::string & type, const char * what)
  {
    if (items < 0)
    {
      fail(std::string("its ") + what + " line has no count");
    }
    const std::size_t bytes = typeBytes(type);
    if (binary)
    {
      if (static_cast<unsigned long long>(items) > (content.size() - at) / bytes)
      {
        fail(std::string("its ") + what + " data run past the end of the file");
      }
      at += static_cast<std::size_t>(items) * bytes;
      return;
    }
    for (long long k = 0; k < items; ++k)
    {
      const std::string word = token();
      char *            end = nullptr;
      std::strtod(word.c_str(), &end);
      if (word.empty() || *end != '\0')
      {
        fail(std::string("its ") + what + " data hold \"" + word + "\" where number " + std::to_string(k + 1) + " of " +
             std::to_string(items) + " belongs");
      }
    }
  };
  bool       points = false, cells = false, types = false, field = false;
  MeshLayout layout;
  while (!(points && cells && types))
  {
    const std::size_t              start = at;
    const std::vector<std::string> keyword = sectionLine(1);
    at = start;
    if (keyword[0] == "POINTS" && !points)
    {
      const std::vector<std::string> line = sectionLine(3);
      skipData(count(line[1]) < 0 ? -1 : count(line[1]) * 3, line[2], "POINTS");
      points = true;
    }
    else if (keyword[0] == "CELLS" && !cells)
    {
      const std::vector<std::string> line = sectionLine(3);
      if (legacyCells)
      {
        skipData(count(line[2]), "int", "CELLS");
      }
      else
      {
        for (const auto & [name, items] :
             { std::make_pair("OFFSETS", count(line[1])), std::make_pair("CONNECTIVITY", count(line[2])) })
        {
          const std::vector<std::string> array = sectionLine(2);
          if (array[0] != name)
          {
            fail(std::string("its CELLS section has no ") + name + " array where expected");
          }
          skipData(items, array[1], name);
        }
      }
      cells = true;
    }
    else if (keyword[0] == "CELL_TYPES" && cells && !types)
    {
      const long long   items = count(sectionLine(2)[1]);
      const std::size_t first = at;
      skipData(items, "int", "CELL_TYPES");
      // Polyhedra (42) need face lists this reader does not read, and types
      // beyond the linear ones mean nothing to the mesh code.
      std::size_t next = first;
      for (long long k = 0; k < items; ++k)
      {
        long long type = 0;
        if (binary)
        {
          type = BigEndianInt32(content.data() + next + 4 * k);
        }
        else
        {
          char * end = nullptr;
          type = std::strtoll(content.c_str() + next, &end, 10);
          next = static_cast<std::size_t>(end - content.c_str());
        }
        if (type < 1 || type > 41)
        {
          fail("cell " + std::to_string(k) + " has the cell type " + std::to_string(type) +
               ", which is not a linear cell type (1 to 41)");
        }
      }
      types = true;
    }
    else if (keyword[0] == "FIELD" && !points && !field)
    {
      // The grid's own field data, which VTK's writer puts first: passed over.
      layout.fieldBegin = start;
      const long long arrays = count(sectionLine(3)[2]);
      if (arrays < 0)
      {
        fail("its FIELD line has no array count");
      }
      for (long long k = 0; k < arrays; ++k)
      {
        const std::vector<std::string> array = sectionLine(4);
        const long long                components = count(array[1]), tuples = count(array[2]);
        if (components < 0 || tuples < 0 || (components > 0 && tuples > (1ll << 40) / components))
        {
          fail("its FIELD array \"" + array[0] + "\" has no size");
        }
        skipData(components * tuples, array[3], "FIELD");
      }
      layout.fieldEnd = at;
      field = true;
    }
    else
    {
      fail("where a POINTS, CELLS or CELL_TYPES section should start, it has \"" + keyword[0].substr(0, 40) + "\"");
    }
  }
  layout.end = at;
  return layout;
}

MeshLayout
CheckAnnouncedCounts(const std::string & fileName, const std::string & content)
{
  std::istringstream head(content.substr(0, 1024));
  std::string        version, title, format, dataset;
  std::getline(head, version);
  std::getline(head, title);
  std::getline(head, format);
  std::getline(head, dataset);
  const auto trimmed = [](std::string s)
  {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' '))
    {
      s.pop_back();
    }
    return s;
  };
  if (version.rfind("# vtk DataFile Version", 0) != 0)
  {
    vexaExceptionMacro("Cannot read the mesh " << fileName << ": it is not a legacy VTK file");
  }
  format = trimmed(format);
  if (format != "ASCII" && format != "BINARY")
  {
    vexaExceptionMacro("Cannot read the mesh " << fileName << ": its third line is neither ASCII nor BINARY");
  }
  if (trimmed(dataset) != "DATASET UNSTRUCTURED_GRID")
  {
    vexaExceptionMacro("Cannot read the mesh " << fileName << ": it is not an unstructured grid");
  }
  const bool binary = format == "BINARY";
  // Version 5 files list cells as offsets and connectivity, older ones as
  // counts followed by ids.
  int major = 0, minor = 0;
  if (std::sscanf(version.c_str() + std::strlen("# vtk DataFile Version"), "%d.%d", &major, &minor) != 2)
  {
    vexaExceptionMacro("Cannot read the mesh " << fileName << ": its version line \"" << trimmed(version)
                                               << "\" has no version number");
  }
  const bool legacyCells = major < 5;
  const auto size = static_cast<unsigned long long>(content.size());
  // VTK's reader takes its keywords as words wherever they stand, so they are
  // looked for as words, not only at line starts.
  const auto            isBlank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  long long             cells = -1;
  std::set<std::string> seen;
  for (std::string::size_type at = 0; at < content.size(); ++at)
  {
    if (at > 0 && !isBlank(content[at - 1]))
    {
      continue;
    }
    for (const CountedSection & section : kSections)
    {
      const std::size_t length = std::strlen(section.keyword);
      if (content.compare(at, length, section.keyword) != 0 || at + length >= content.size() ||
          !isBlank(content[at + length]))
      {
        continue;
      }
      // The reader keeps what one section made and replaces part of it with
      // a second one.
      if (section.unique && !seen.insert(section.keyword).second)
      {
        vexaExceptionMacro("Cannot read the mesh " << fileName << ": it has more than one " << section.keyword
                                                   << " section");
      }
      std::istringstream line(content.substr(at + length, 256));
      long long          counts[2] = { 0, 0 };
      line >> counts[0];
      const bool isCells = std::strcmp(section.keyword, "CELLS") == 0;
      if (isCells)
      {
        line >> counts[1];
      }
      if (!line || counts[0] < 0)
      {
        vexaExceptionMacro("Cannot read the mesh " << fileName << ": its " << section.keyword << " line has no count");
      }
      for (long long count : counts)
      {
        const unsigned long long per = binary ? section.binaryBytes : section.asciiBytes;
        if (count < 0 || static_cast<unsigned long long>(count) > size / per)
        {
          vexaExceptionMacro("Cannot read the mesh " << fileName << ": its " << section.keyword << " line announces "
                                                     << count << " items, more than its " << size << " bytes can hold");
        }
      }
      if (isCells)
      {
        cells = legacyCells ? counts[0] : counts[0] - 1;
        if (legacyCells)
        {
          const std::string::size_type end = content.find('\n', at);
          CheckLegacyCellList(
            fileName, content, end == std::string::npos ? content.size() : end + 1, binary, counts[0], counts[1]);
        }
      }
      else if (std::strcmp(section.keyword, "CELL_TYPES") == 0 && counts[0] != cells)
      {
        vexaExceptionMacro("Cannot read the mesh " << fileName << ": it announces " << counts[0] << " cell types for "
                                                   << (cells < 0 ? 0 : cells) << " cells");
      }
    }
  }
  // VTK's reader takes a grid without cells for a broken one only after
  // dereferencing the cells it does not have.
  if (seen.count("POINTS") == 0 || seen.count("CELLS") == 0 || seen.count("CELL_TYPES") == 0)
  {
    vexaExceptionMacro("Cannot read the mesh " << fileName << ": it lacks a POINTS, CELLS or CELL_TYPES section");
  }
  return CheckLayout(fileName, content, static_cast<std::size_t>(head.tellg()), legacyCells, binary);
}

void
CheckGrid(const std::string & fileName, vtkUnstructuredGrid * mesh)
{
  vtkPoints *     points = mesh->GetPoints();
  const vtkIdType pointCount = points == nullptr ? 0 : points->GetNumberOfPoints();
  for (vtkIdType i = 0; i < pointCount; ++i)
  {
    double p[3];
    points->GetPoint(i, p);
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
    {
      vexaExceptionMacro("Cannot read the mesh " << fileName << ": point " << i << " is (" << p[0] << ", " << p[1]
                                                 << ", " << p[2] << "); every point must be finite");
    }
  }
  vtkCellArray *         cells = mesh->GetCells();
  const vtkIdType        cellCount = cells == nullptr ? 0 : cells->GetNumberOfCells();
  vtkUnsignedCharArray * types = mesh->GetCellTypesArray();
  if (types == nullptr || types->GetNumberOfTuples() != cellCount)
  {
    vexaExceptionMacro("Cannot read the mesh " << fileName << ": it has " << cellCount << " cells and "
                                               << (types == nullptr ? 0 : types->GetNumberOfTuples()) << " cell types");
  }
  if (cellCount == 0)
  {
    return;
  }
  // Offsets that decrease or run past the connectivity would make every walk
  // over the cells read outside it.
  vtkDataArray *  offsets = cells->GetOffsetsArray();
  const vtkIdType connectivity = cells->GetNumberOfConnectivityIds();
  double          previous = 0.0;
  for (vtkIdType c = 0; c <= cellCount; ++c)
  {
    const double offset = offsets->GetTuple1(c);
    if ((c == 0 && offset != 0.0) || offset < previous || offset > static_cast<double>(connectivity))
    {
      vexaExceptionMacro("Cannot read the mesh " << fileName << ": the offset of cell " << c << " is " << offset);
    }
    previous = offset;
  }
  vtkIdType         count = 0;
  const vtkIdType * ids = nullptr;
  for (vtkIdType c = 0; c < cellCount; ++c)
  {
    cells->GetCellAtId(c, count, ids);
    for (vtkIdType k = 0; k < count; ++k)
    {
      if (ids[k] < 0 || ids[k] >= pointCount)
      {
        vexaExceptionMacro("Cannot read the mesh " << fileName << ": cell " << c << " names point " << ids[k] << " of "
                                                   << pointCount);
      }
    }
  }
}

} // namespace

vtkSmartPointer<vtkUnstructuredGrid>
ReadMeshFile(const std::string & fileName)
{
  // Checked here: an empty grid would otherwise surface only deep in the
  // mechanics, far from its cause.
  struct stat info;
  if (::stat(fileName.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
  {
    vexaExceptionMacro("Cannot read the mesh " << fileName << ": no such file");
  }
  if (static_cast<unsigned long long>(info.st_size) > kMaximumMeshFileBytes)
  {
    vexaExceptionMacro("Cannot read the mesh " << fileName << ": it is larger than " << kMaximumMeshFileBytes
                                               << " bytes");
  }
  std::string content;
  {
    std::ifstream in(fileName, std::ios::binary);
    content.resize(static_cast<std::size_t>(info.st_size));
    in.read(&content[0], static_cast<std::streamsize>(content.size()));
    if (!in)
    {
      vexaExceptionMacro("Cannot read the mesh " << fileName << ": reading it failed");
    }
  }
  // The data sections (point, cell and field data) mean nothing to the
  // simulation, and VTK's reader crashes on damaged ones: it gets the grid
  // alone.
  const MeshLayout layout = CheckAnnouncedCounts(fileName, content);
  content = content.substr(0, layout.fieldBegin) + content.substr(layout.fieldEnd, layout.end - layout.fieldEnd);

  auto reader = vtkSmartPointer<vtkUnstructuredGridReader>::New();
  reader->ReadFromInputStringOn();
  reader->SetInputString(content);
  reader->Update();
  vtkSmartPointer<vtkUnstructuredGrid> mesh = reader->GetOutput();
  if (reader->GetErrorCode() != 0 || mesh == nullptr || mesh->GetNumberOfPoints() == 0 || mesh->GetNumberOfCells() == 0)
  {
    vexaExceptionMacro("Cannot read the mesh " << fileName
                                               << ": it is not a VTK unstructured grid with points and cells");
  }
  CheckGrid(fileName, mesh);
  return mesh;
}

} // namespace vexa
