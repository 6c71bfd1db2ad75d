#ifndef vexa_tests_ScratchDirectory_h
#define vexa_tests_ScratchDirectory_h

// Temporary directories for the test programs (header only: this folder
// builds no test program of its own).

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace vexa_test
{

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes (also after a test took its rights).
class ScratchDirectory
{
public:
  explicit ScratchDirectory(const std::string & tag = "test")
  {
    std::string pattern = (std::filesystem::temp_directory_path() / ("kelvane-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
    {
      throw std::runtime_error("cannot create a temporary directory from " + pattern);
    }
    m_Path = pattern;
  }
  ~ScratchDirectory()
  {
    std::error_code ignored;
    std::filesystem::permissions(m_Path, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(m_Path, ignored);
  }
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &
  operator=(const ScratchDirectory &) = delete;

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

// A fresh directory that lasts until the test program ends: for data that a
// whole program shares, such as a phantom generated once.
inline std::string
MakeScratchDirectory(const std::string & tag)
{
  static std::vector<std::unique_ptr<ScratchDirectory>> directories;
  directories.push_back(std::make_unique<ScratchDirectory>(tag));
  return directories.back()->Path();
}

} // namespace vexa_test

#endif
