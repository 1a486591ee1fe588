/*
 * Brings the installed "zorian" package up to date by rewriting the APT source list and then
 * driving dpkg and apt-get through the process runner. RunUpdate fixes the order: channel check,
 * source list, count of half-done packages, repair if there are some, refresh, install. The first
 * step that fails ends the run. The source list has to be written before the refresh, because that
 * is when apt-get reads it. Refresh and install share one helper, which hands their output to the
 * trace on success and to the failure otherwise.
 */
#include "updater/update/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace zorian::updater {
namespace {

// Lists the packages whose status letter (the second column of "dpkg -l")
// is a capital: unpacked, half-installed, half-configured or awaiting
// triggers. grep ends with status 1 when it counts none.
constexpr const char* kCountHalfDone = "dpkg -l | grep -c -E '^[A-Za-z][A-Z]'";

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts the text only if the number fills it whole: from_chars stops at the first character it
// can't use, so "3 x" leaves end short of the text and fails. It skips no blanks either, which is
// why the caller trims grep's "3\n" to "3" first.
Result<long long> parseCount(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return failf("count {:?} is not a decimal integer", std::string(text));
  }
  return value;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than offered, so the loop drops what was taken and offers the
    // rest. A signal that interrupts it before any byte was taken is simply tried again.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace

const Error& FailureError(const UpdateFailure& failure) {
  if (const auto* update = std::get_if<UpdateError>(&failure)) return update->Err;
  return std::get<Error>(failure);
}

Result<std::string> RepositorySource(const std::string& packageServer, const std::string& repo) {
  // Compares whole strings, case included, so a name with extra words or a line break is refused
  // before it can get into the source list.
  if (std::find(kRepos.begin(), kRepos.end(), repo) == kRepos.end()) {
    return failf("invalid repository: {}", repo);
  }
  return fmt::format("deb http://{}:8000/armhf/ {} main", packageServer, repo);
}

Updater::Updater(std::string repo, const UpdaterSettings& settings, ProcessRunner& runner)
    : repo_(std::move(repo)), settings_(settings), runner_(runner) {}

Result<std::string> Updater::getRepositorySource() const {
  return RepositorySource(settings_.packageServer, repo_);
}

Status Updater::writeSourceList(const std::string& line) const {
  const std::string& path = settings_.sourceListPath;
  // O_TRUNC empties an older file, so a shorter line leaves no tail of it. The mode counts only
  // when the file is created, and the umask still cuts it down.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) {
    return fail(
        wrap(errorf("open {}: {}", path, std::strerror(errno)), "cannot open sources.list file"));
  }
  auto written = writeAll(fd, line);
  if (written) written = writeAll(fd, "\n");
  if (!written) {
    ::close(fd);
    // writeAll has already turned errno into text, so the close above can't change the reason
    // reported here.
    return fail(wrap(errorf("write {}: {}", path, written.error().message()),
                     "cannot write sources.list file"));
  }
  // A write error may surface only at close, so the file counts as written only after this
  // succeeds.
  if (::close(fd) != 0) {
    return fail(
        wrap(errorf("close {}: {}", path, std::strerror(errno)), "cannot close sources.list file"));
  }
  return ok();
}

Result<bool> Updater::checkDPKGNeedFix() {
  // Standard output alone: the count, without what dpkg may say on standard
  // error.
  auto run =
      runner_.Run({.argv = {"/bin/bash", "-c", kCountHalfDone}, .timeout = settings_.limits.count});
  if (!run) return fail(wrap(run.error(), "cannot check dpkg if fix is needed"));
  // The pipeline's status is that of grep, its last command. A count of 0 comes with status 1 and
  // returns here, so past this line at least one package matched and the number is parsed only to
  // check that it is one.
  if (!run->Succeeded()) return false;
  auto count = parseCount(trimSpace(run->output));
  if (!count) return fail(wrap(count.error(), "cannot check dpkg if fix is needed"));
  return true;
}

Status Updater::fixDPKG() {
  // dpkg ending with a non-zero status has done what it could; the install
  // that follows says whether that was enough.
  auto run = runner_.Run({.argv = {"dpkg", "--configure", "-a"},
                          .timeout = settings_.limits.repair,
                          .mergeStderr = true});
  if (!run) return fail(wrap(run.error(), "cannot fix dpkg"));
  return ok();
}

tl::expected<std::string, UpdateError> Updater::runPackageCommand(std::vector<std::string> argv,
                                                                  std::chrono::milliseconds limit,
                                                                  std::string_view failure) {
  auto run = runner_.Run({.argv = std::move(argv), .timeout = limit, .mergeStderr = true});
  if (!run) return tl::unexpected(UpdateError{wrap(run.error(), failure), ""});
  // A command that ran but ended non-zero keeps its output for the failure; one that the runner
  // reports as failed, above, has an empty trace.
  if (auto exit = run->ExitError(); !exit) {
    return tl::unexpected(UpdateError{wrap(exit.error(), failure), run->output});
  }
  return std::move(run->output);
}

tl::expected<std::string, UpdateFailure> Updater::RunUpdate() {
  auto updateFailure = [](Error err) {
    return tl::unexpected<UpdateFailure>(UpdateError{std::move(err), ""});
  };
  auto line = getRepositorySource();
  // Stays a plain Error, not an UpdateError, which lets callers tell a wrong channel from a step
  // that failed. Nothing has been written or run yet.
  if (!line) return tl::unexpected<UpdateFailure>(line.error());
  if (auto written = writeSourceList(*line); !written) return updateFailure(written.error());

  auto needFix = checkDPKGNeedFix();
  if (!needFix) return updateFailure(needFix.error());
  if (*needFix) {
    if (auto fixed = fixDPKG(); !fixed) return updateFailure(fixed.error());
  }

  auto refresh = runPackageCommand({"apt-get", "update"}, settings_.limits.refresh,
                                   "cannot update repository cache (apt-get update)");
  if (!refresh) return tl::unexpected<UpdateFailure>(std::move(refresh.error()));
  std::string trace = " " + *refresh;

  auto install =
      runPackageCommand({"apt-get", "--yes", "install", "zorian"}, settings_.limits.install,
                        "cannot update zorian package (apt-get install zorian)");
  // The refresh output gathered in trace is dropped here; the failure carries the output of the
  // install alone.
  if (!install) return tl::unexpected<UpdateFailure>(std::move(install.error()));
  trace += " " + *install;
  return trace;
}

}  // namespace zorian::updater
