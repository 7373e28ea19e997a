// Runs a program (usually the built tolvane) with arguments, environment and
// standard input, and captures its standard output, standard error and status.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gate.h"

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

// A point in a run's captured standard output that a test acts on: once the
// output holds `text`, the reading end is closed when `close_output` is set (as
// a reader that goes away would: later writes fail), and then `reached` opens.
struct OutputMark {
  std::string text;
  std::shared_ptr<Gate> reached = std::make_shared<Gate>();
  bool close_output = false;
};

struct ProcessOptions {
  std::optional<std::string> stdin_data;  // nullopt: standard input on /dev/null
  // Environment: starts from a clean, minimal one (PATH only) plus these.
  std::map<std::string, std::string> env;
  bool inherit_env = false;
  std::string cwd;  // empty: this process's working directory
  int stdin_fd = -1;   // when set, standard input comes from there (stdin_data is then ignored)
  int stdout_fd = -1;  // when set, standard output goes there instead of being captured
  double timeout_seconds = 60;  // the child and its process group are killed after this long
  std::optional<OutputMark> mark;  // only with standard output captured
};

// The child runs in a process group of its own (see process_group.h), which
// is killed once the child has ended: nothing it started outlives the run.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// The built tolvane binary.
ProcessResult run_tolvane(const std::vector<std::string>& args, const ProcessOptions& options = {});

// A fresh temporary directory, removed with its contents when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory and returns its full path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
