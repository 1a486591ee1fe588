#pragma once
// Runs outside programs from argument vectors, never through a shell, so no
// outside text can change what is run. Every run has a time limit and an
// output cap; a run that overstays is killed with its whole process group.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian {

struct RunOptions {
  // argv[0] is searched in PATH unless it holds a '/'.
  std::vector<std::string> argv;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Bytes kept of each stream; the rest is read and dropped so the child
  // never blocks on a full pipe.
  size_t outputCap = 1 << 20;
  // Standard error joins standard output (as "combined output").
  bool mergeStderr = false;
  std::optional<std::string> input;
};

struct RunResult {
  int exitCode = -1;     // valid when !signaled
  bool signaled = false;
  int signal = 0;
  bool truncated = false;
  std::string output;
  std::string errorOutput;  // empty when mergeStderr

  bool Succeeded() const { return !signaled && exitCode == 0; }
  // "exit status 3" or "signal: killed"; ok() when it succeeded.
  Status ExitError() const;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Fails only when the program cannot be started or overstays its time
  // limit; a non-zero exit is reported in the result (see ExitError).
  virtual Result<RunResult> Run(const RunOptions& options) = 0;
  // Starts a program in a process group of its own with no terminal and
  // standard streams on /dev/null, and does not wait for it. The child is
  // reaped in the background so it never lingers as a zombie.
  virtual Result<pid_t> StartDetached(const std::vector<std::string>& argv) = 0;
};

class ProcessRunnerImpl : public ProcessRunner {
 public:
  // toolRoot: prefixed to absolute program paths (/sbin/reboot becomes
  // <toolRoot>/sbin/reboot), so tests can put recording fakes in their place.
  explicit ProcessRunnerImpl(std::string toolRoot = "");

  Result<RunResult> Run(const RunOptions& options) override;
  Result<pid_t> StartDetached(const std::vector<std::string>& argv) override;

 private:
  std::vector<std::string> resolve(const std::vector<std::string>& argv) const;
  std::string toolRoot_;
};

}  // namespace zorian
