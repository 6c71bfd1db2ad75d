/*
 * Reads and writes the files through which the cohort's tools share their state. A case's state is
 * not stored but inferred by GetState from what its directory holds, and UpdateManifest joins
 * these states to the samples, so the manifest can be rebuilt at any time. ReadCaseIds and
 * UpdateManifest take the samples line by line, which relies on CsvField keeping a record on one
 * line. The free functions load, edit and replace whole text files.
 */
#include "tools/cohort/CohortLayout.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vexa
{

namespace fs = std::filesystem;

CohortLayout::CohortLayout(std::string directory)
  : m_Directory(std::move(directory))
{
  // Stops at one character so that the root directory "/" survives.
  while (m_Directory.size() > 1 && m_Directory.back() == '/')
  {
    m_Directory.pop_back();
  }
}

std::vector<std::string>
CohortLayout::ReadCaseIds() const
{
  std::ifstream in(this->Samples());
  if (!in)
  {
    throw std::runtime_error(m_Directory + " holds no cohort (no " + this->Samples() +
                             "; write one with kelvane-cohort DESIGN -o " + m_Directory + ")");
  }
  std::vector<std::string> ids;
  std::string              line;
  std::getline(in, line); // header
  while (std::getline(in, line))
  {
    if (!line.empty())
    {
      // The name is the text before the first comma, or the whole line when there is none.
      ids.push_back(line.substr(0, line.find(',')));
    }
  }
  return ids;
}

std::string
CohortLayout::FindCase(const std::string & indexOrId) const
{
  const std::vector<std::string> ids = this->ReadCaseIds();
  char *                         end = nullptr;
  errno = 0;
  // The text counts as an index only if strtoul consumes all of it without overflow: "12" is the
  // twelfth case, while "case-0012" stops at once and is looked up by name. Empty text also ends
  // at the terminator, hence the separate test for it.
  const unsigned long index = std::strtoul(indexOrId.c_str(), &end, 10);
  if (!indexOrId.empty() && *end == '\0' && errno == 0)
  {
    if (index < 1 || index > ids.size())
    {
      throw std::invalid_argument("case index " + indexOrId + " is not between 1 and " + std::to_string(ids.size()));
    }
    return ids[index - 1];
  }
  for (const std::string & id : ids)
  {
    if (id == indexOrId)
    {
      return id;
    }
  }
  throw std::invalid_argument("no case \"" + indexOrId + "\" in " + m_Directory);
}

CohortLayout::State
CohortLayout::GetState(const std::string & id, bool checkRunning) const
{
  const std::string dir = this->CaseDirectory(id);
  // Tested first, so finished results outweigh an error.txt left by an earlier attempt.
  if (fs::is_directory(dir + "/run"))
  {
    return State::Complete;
  }
  if (checkRunning)
  {
    // Opened without O_CREAT, so asking for the state creates nothing; with no lock file the case
    // is not running. A shared lock that would block means that another holder has it exclusively,
    // and closing the descriptor gives back a lock obtained here.
    const int fd = ::open((dir + "/.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
    {
      const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      ::close(fd);
      if (held)
      {
        return State::Running;
      }
    }
  }
  if (fs::exists(dir + "/error.txt"))
  {
    return State::Failed;
  }
  return State::Pending;
}

std::string
CohortLayout::GetError(const std::string & id) const
{
  std::string text = ReadTextFile(this->CaseDirectory(id) + "/error.txt");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
  {
    text.pop_back();
  }
  return text;
}

void
CohortLayout::UpdateManifest() const
{
  // The lock sits on a file of its own because the manifest is replaced by a rename, and a lock on
  // it would stay with the replaced file.
  const std::string lockFile = m_Directory + "/.manifest.lock";
  const int         fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
  {
    throw std::runtime_error("cannot open " + lockFile + ": " + std::strerror(errno));
  }
  ::flock(fd, LOCK_EX);
  // The lock lasts as long as the descriptor is open, so both the normal path and the handler
  // close it.
  try
  {
    std::istringstream samples(ReadTextFile(this->Samples()));
    std::ostringstream out;
    std::string        line;
    std::getline(samples, line);
    out << line << ",status,error\n";
    while (std::getline(samples, line))
    {
      if (line.empty())
      {
        continue;
      }
      const std::string id = line.substr(0, line.find(','));
      // Locks are not probed, so a case that is running now appears as pending.
      const State       state = this->GetState(id, false);
      out << line << ","
          << (state == State::Complete ? "complete"
              : state == State::Failed ? "failed"
                                       : "pending")
          << "," << (state == State::Failed ? CsvField(this->GetError(id)) : "") << "\n";
    }
    WriteTextFileAtomically(this->Manifest(), out.str());
  }
  catch (...)
  {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

void
SetParameterElement(std::string & xml, const std::string & name, const std::string & value)
{
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  const std::string line = open + value + close;
  // Finds the exact opening tag and replaces the first match up to its closing tag, leaving the
  // text around it alone.
  const std::size_t at = xml.find(open);
  if (at != std::string::npos)
  {
    const std::size_t end = xml.find(close, at);
    if (end != std::string::npos)
    {
      xml.replace(at, end + close.size() - at, line);
      return;
    }
  }
  const std::string root = "</tumor-simulation-parameters>";
  const std::size_t rootAt = xml.rfind(root);
  if (rootAt == std::string::npos)
  {
    throw std::runtime_error("the parameter text has no end of its root element");
  }
  xml.insert(rootAt, line + "\n");
}

std::string
ReadTextFile(const std::string & fileName)
{
  std::ifstream in(fileName, std::ios::binary);
  if (!in)
  {
    throw std::runtime_error("cannot read " + fileName);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void
WriteTextFileAtomically(const std::string & fileName, const std::string & text)
{
  // The process number keeps two processes that write the same file from sharing a temporary one.
  const std::string temporary = fileName + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed before the test so that errors in writing buffered text show up here, before the
    // rename can replace the old file.
    out.flush();
    if (!out)
    {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw std::runtime_error("cannot write " + fileName);
    }
  }
  std::error_code error;
  fs::rename(temporary, fileName, error);
  if (error)
  {
    fs::remove(temporary, error);
    throw std::runtime_error("cannot write " + fileName + ": " + error.message());
  }
}

std::string
CsvField(const std::string & text)
{
  if (text.find_first_of(",\"\n\r") == std::string::npos)
  {
    return text;
  }
  std::string out = "\"";
  for (const char c : text)
  {
    // Quotes are doubled and line breaks become spaces: the text a"b,c is written as "a""b,c".
    out += c == '"' ? std::string("\"\"") : c == '\n' || c == '\r' ? std::string(" ") : std::string(1, c);
  }
  return out + "\"";
}

} // namespace vexa
