#pragma once
// One update of the gateway's own package: point the package manager at the
// channel's repository, repair installs that an earlier run left half done,
// refresh the package lists and install the newest "zorian" package. Nothing
// is kept between runs but the source list, which every run rewrites whole.
//
// The package tools run one after another through the process runner, each
// with a time limit of its own; one that overstays is killed with its
// process group and fails its step. "/bin/bash" is started by its path,
// "dpkg" and "apt-get" by name from PATH.

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "core/pkg/errors/error.h"
#include "core/pkg/process/process_runner.h"

namespace zorian::updater {

// The update channels, in the order the command line names them.
inline constexpr std::array<std::string_view, 5> kRepos = {"release", "develop", "nightly",
                                                           "staging", "cecert"};

// The failure of an update step: Err is the failure (its text is the
// failure's text), Trace the output of the package command that failed,
// empty for failures before the package commands.
struct UpdateError {
  Error Err;
  std::string Trace;
};

// A failed update: an UpdateError, or a plain Error for a channel without a
// repository.
using UpdateFailure = std::variant<Error, UpdateError>;

// The text of a failure, whichever kind.
const Error& FailureError(const UpdateFailure& failure);

// How long each package command may run. Counting and refreshing take
// seconds to minutes; repairing and installing unpack packages and run
// their scripts, which on the board can take many minutes.
struct StepLimits {
  std::chrono::milliseconds count = std::chrono::minutes(2);
  std::chrono::milliseconds refresh = std::chrono::minutes(10);
  std::chrono::milliseconds repair = std::chrono::minutes(30);
  std::chrono::milliseconds install = std::chrono::minutes(30);
};

struct UpdaterSettings {
  // The APT source list the updater owns ("/etc/apt/sources.list.d/zorian.list").
  std::string sourceListPath;
  // Host name of the maker's package server.
  std::string packageServer;
  StepLimits limits;
};

// The source-list line of a channel: its repository on the package server,
// with the channel's name as the suite. Fails with "invalid repository: %v"
// for a word that is no channel.
Result<std::string> RepositorySource(const std::string& packageServer, const std::string& repo);

class Updater {
 public:
  // repo: the channel to install from. settings and runner outlive the
  // updater.
  Updater(std::string repo, const UpdaterSettings& settings, ProcessRunner& runner);

  const std::string& Repo() const { return repo_; }

  // Runs the whole update and gives the trace: a blank and the output of the
  // refresh, then a blank and the output of the install.
  tl::expected<std::string, UpdateFailure> RunUpdate();

 private:
  Result<std::string> getRepositorySource() const;
  Status writeSourceList(const std::string& line) const;
  Result<bool> checkDPKGNeedFix();
  Status fixDPKG();
  // Runs a package command with its standard output and error together;
  // fails also on a non-zero exit status, with the output collected so far.
  tl::expected<std::string, UpdateError> runPackageCommand(std::vector<std::string> argv,
                                                           std::chrono::milliseconds limit,
                                                           std::string_view failure);

  std::string repo_;
  const UpdaterSettings& settings_;
  ProcessRunner& runner_;
};

}  // namespace zorian::updater
