#ifndef vexa_CohortLayout_h
#define vexa_CohortLayout_h

#include <string>
#include <vector>

namespace vexa
{

// The files of a cohort directory, in one place for the generator, the
// runners and the status:
//   manifest.csv             every case's sampled values, status and error
//   .samples.csv             the sampled values alone, as generated
//   cases/<id>/params.xml    the case's parameter file; results go to run/
//   cases/<id>/seed.mha
//   cases/<id>/run/          the results, present only once complete
//   cases/<id>/run.tmp/      the results while the case runs
//   cases/<id>/error.txt     why the last attempt failed
//   cases/<id>/history.log   one line per attempt and outcome
//   cases/<id>/.lock         held (flock) by whoever runs the case
class CohortLayout
{
public:
  explicit CohortLayout(std::string directory);

  const std::string &
  Directory() const
  {
    return m_Directory;
  }
  std::string
  Manifest() const
  {
    return m_Directory + "/manifest.csv";
  }
  std::string
  Samples() const
  {
    return m_Directory + "/.samples.csv";
  }
  std::string
  Design() const
  {
    return m_Directory + "/design.json";
  }
  std::string
  CaseDirectory(const std::string & id) const
  {
    return m_Directory + "/cases/" + id;
  }

  // The case names in manifest order, from the samples file; raises
  // std::runtime_error when the directory holds no generated cohort.
  std::vector<std::string>
  ReadCaseIds() const;
  // A case by its 1-based index or its name.
  std::string
  FindCase(const std::string & indexOrId) const;

  enum class State
  {
    Pending,
    Running,
    Complete,
    Failed
  };
  // From the files on disk; Running only when checkRunning and another
  // process holds the case's lock.
  State
  GetState(const std::string & id, bool checkRunning) const;
  std::string
  GetError(const std::string & id) const;

  // Rewrites manifest.csv from the samples and the case states, under a
  // lock, through a temporary file and a rename.
  void
  UpdateManifest() const;

private:
  std::string m_Directory;
};

// A parameter file's text with the element set to the value: its line
// replaced when present, else a line added before the end of the root.
void
SetParameterElement(std::string & xml, const std::string & name, const std::string & value);

std::string
ReadTextFile(const std::string & fileName);
// Writes through a temporary file in the same directory and a rename, so a
// reader sees the old or the new file, never half of one.
void
WriteTextFileAtomically(const std::string & fileName, const std::string & text);

// A field for the manifest: quoted when it holds a comma, a quote or a line
// break.
std::string
CsvField(const std::string & text);

} // namespace vexa

#endif
