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
  // argv[0]: a bare name or an absolute path (see ProcessRunnerImpl's tool
  // root).
  std::vector<std::string> argv;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Bytes kept of each stream; the rest is read and dropped so the child
  // never blocks on a full pipe.
  size_t outputCap = 1 << 20;
  // Standard error joins standard output (as "combined output").
  bool mergeStderr = false;
  std::optional<std::string> input;
  // argv[0] as it stands (absolute path, or a bare name from PATH) even under
  // a tool root. For a shell that runs a fixed script of ours whose own tools
  // are handed to it as arguments, already resolved by the caller.
  bool bypassToolRoot = false;
};

struct RunResult {
  int exitCode = -1;  // valid when !signaled
  bool signaled = false;
  int signal = 0;
  bool truncated = false;
  std::string output;
  std::string errorOutput;  // empty when mergeStderr

  bool Succeeded() const { return !signaled && exitCode == 0; }
  // "exit status 3" or "signal: killed"; ok() when it succeeded.
  Status ExitError() const;
};

// A child started with ProcessRunner::Start, which its owner waits for and
// may kill. The child stays unreaped until Wait has collected it, so a Kill
// never reaches a process that reused its id. Destroying a handle whose child
// was not waited for hands the reaping to a background thread.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual pid_t Pid() const = 0;
  // Blocks until the child ends and gives its exit state (outputs empty).
  // Safe to call from one thread while another calls Kill.
  virtual RunResult Wait() = 0;
  // SIGKILL to the child's process group; fails once the child was reaped.
  virtual Status Kill() = 0;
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
  // Starts a long-running program in a process group of its own with its
  // standard streams on /dev/null; the caller owns the handle.
  virtual Result<std::unique_ptr<ChildProcess>> Start(const std::vector<std::string>& argv) = 0;
};

class ProcessRunnerImpl : public ProcessRunner {
 public:
  // toolRoot: a directory that stands in for the machine's file system for
  // every program this runner starts (the simulated gateway and tests put
  // recording fakes there). An absolute path is taken below it (/sbin/reboot
  // becomes <toolRoot>/sbin/reboot) and a bare name is looked up in the
  // program directories below it (<toolRoot>/usr/local/sbin, usr/local/bin,
  // usr/sbin, usr/bin, sbin, bin), never in PATH. A program that is not
  // there fails to start, so nothing reaches the machine's own tools. ""
  // (the gateway): absolute paths as they stand, bare names from PATH.
  explicit ProcessRunnerImpl(std::string toolRoot = "");

  Result<RunResult> Run(const RunOptions& options) override;
  Result<pid_t> StartDetached(const std::vector<std::string>& argv) override;
  Result<std::unique_ptr<ChildProcess>> Start(const std::vector<std::string>& argv) override;

  // Where a program (argv[0]) would be started from: under a tool root the
  // file inside it, or why there is none.
  Result<std::string> Resolve(const std::string& program) const;

 private:
  Result<std::vector<std::string>> resolve(const std::vector<std::string>& argv) const;
  std::string toolRoot_;
};

}  // namespace zorian
