/*
 * Gives tests a scratch directory and small helpers to write, read and list the files in it. The
 * directory lives as long as its TempDirectory object, so paths built from it must not be used
 * afterwards.
 */
#ifndef vexa_tests_TestFiles_h
#define vexa_tests_TestFiles_h

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace vexa_test
{

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes.
class TempDirectory
{
public:
  TempDirectory()
  {
    std::string  pattern = (std::filesystem::temp_directory_path() / "kelvane-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in pattern itself, so the buffer must be writable. On
    // failure the path stays empty, which tells the destructor that there is nothing to remove.
    const char * made = mkdtemp(pattern.data());
    m_Path = made != nullptr ? made : "";
  }
  ~TempDirectory()
  {
    std::error_code ignored;
    if (!m_Path.empty())
    {
      // A test may have taken away write permission, without which the entries could not be
      // deleted. The error code overloads keep the destructor from throwing.
      std::filesystem::permissions(m_Path, std::filesystem::perms::owner_all, ignored);
      std::filesystem::remove_all(m_Path, ignored);
    }
  }
  TempDirectory(const TempDirectory &) = delete;
  TempDirectory &
  operator=(const TempDirectory &) = delete;

  const std::string &
  Path() const
  {
    return m_Path;
  }
  std::string
  operator/(const std::string & name) const
  {
    return m_Path + "/" + name;
  }

private:
  std::string m_Path;
};

inline void
WriteFile(const std::string & path, const std::string & text)
{
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string
ReadFile(const std::string & path)
{
  // Binary mode keeps line endings as they are. A file that cannot be opened reads as an empty
  // string.
  std::ifstream     in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below root, as paths relative to it ("out", "out/a.xml").
inline std::set<std::string>
ListTree(const std::string & root)
{
  std::set<std::string> entries;
  for (const auto & entry : std::filesystem::recursive_directory_iterator(root))
  {
    entries.insert(std::filesystem::relative(entry.path(), root).string());
  }
  return entries;
}

} // namespace vexa_test

#endif
