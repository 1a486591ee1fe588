/*
 * Starts programs with posix_spawnp and collects their output and exit state. Each way of starting
 * first settles argv[0] through resolve, unless Run is told to bypass it, then sets up signals,
 * process group and streams in a SpawnAttributes and calls spawn. Run feeds and drains pipes until
 * both streams end or the time limit passes, then reaps the child itself. StartDetached leaves the
 * reaping to a background thread, and Start leaves it to a ChildProcessImpl, whose mutex keeps
 * Kill and reaping apart.
 */
#include "core/pkg/process/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/pkg/utils/files.h"

extern char** environ;

namespace zorian {
namespace {

using utils::UniqueFd;

// Gives the read end first and the write end second. Close-on-exec keeps the parent's ends out of
// the child; the copies made by dup2 lose that flag and survive as its standard streams.
Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failf("error creating pipe: {}", std::strerror(errno));
  return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

// Owns both spawn structures for the length of one start, so that early returns through TRY
// release them too.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// A new process group, default signal handling and an empty signal mask, so
// the child neither inherits our blocked signals nor our handlers.
void ownGroupDefaultSignals(SpawnAttributes& sa) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Group 0 means a new group whose id is the child's own pid, which is why the kills below can
  // address -pid.
  posix_spawnattr_setpgroup(sa.attr(), 0);
  posix_spawnattr_setsigmask(sa.attr(), &none);
  // Ignored signals would otherwise stay ignored across exec, such as the SIGPIPE that Run
  // ignores.
  posix_spawnattr_setsigdefault(sa.attr(), &all);
  posix_spawnattr_setflags(sa.attr(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

Result<pid_t> spawn(const std::vector<std::string>& argv, SpawnAttributes& sa) {
  if (argv.empty() || argv[0].empty()) return fail("no program to run");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to the caller's strings, which outlive the call; the cast only satisfies
  // the C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], sa.actions(), sa.attr(), args.data(), environ);
  // posix_spawnp returns the error number and does not report it through errno.
  if (rc != 0) return failf("exec: \"{}\": {}", argv[0], std::strerror(rc));
  return pid;
}

// The program directories of a Debian root's PATH, in its order: where a
// bare name is looked up below a tool root.
constexpr const char* kProgramDirectories[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                               "/usr/bin",        "/sbin",          "/bin"};

// The check for a regular file matters because directories usually carry the execute bit too and
// would pass access alone.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Keeps the head of the stream. With a cap of 100 and a first read of 8192 bytes, 100 are kept and
// truncated is set; later reads find no room. Output that fills the cap exactly does not count as
// truncated.
void appendCapped(std::string& out, const char* data, size_t n, size_t cap, bool& truncated) {
  size_t room = out.size() < cap ? cap - out.size() : 0;
  if (n > room) truncated = true;
  out.append(data, std::min(n, room));
}

void nullStreams(SpawnAttributes& sa) {
  posix_spawn_file_actions_addopen(sa.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(sa.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(sa.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
}

// mu_ guards reaped_ and status_; Wait blocks outside it (waitid with
// WNOWAIT) and reaps under it, so Kill sees either a live or zombie child
// (its id still reserved) or reaped_ set.
class ChildProcessImpl final : public ChildProcess {
 public:
  explicit ChildProcessImpl(pid_t pid) : pid_(pid) {}
  ~ChildProcessImpl() override {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    // The thread takes a copy of the pid, as the object is gone while it waits. Detaching it keeps
    // the destructor from blocking on a child that is still running.
    std::thread([pid = pid_] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }

  pid_t Pid() const override { return pid_; }

  RunResult Wait() override {
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie, so its pid cannot be reused before the lock is
    // taken. On a repeated call there is no child left, waitid fails at once and the stored result
    // is returned.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    // Two threads may both get past waitid; only the first one reaps.
    if (!reaped_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      if (WIFSIGNALED(status)) {
        result_.signaled = true;
        result_.signal = WTERMSIG(status);
      } else {
        result_.exitCode = WEXITSTATUS(status);
      }
    }
    return result_;
  }

  Status Kill() override {
    std::lock_guard lock(mu_);
    if (reaped_) return fail("os: process already finished");
    // Tries the whole group first and falls back to the child alone if the group cannot be
    // signalled.
    if (::kill(-pid_, SIGKILL) != 0 && ::kill(pid_, SIGKILL) != 0) {
      return failf("kill {}: {}", pid_, std::strerror(errno));
    }
    return ok();
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
  RunResult result_;
};

}  // namespace

Status RunResult::ExitError() const {
  if (signaled) {
    // Spelled out because strsignal's wording, such as "Killed", differs in case from the text
    // callers get here.
    if (signal == SIGKILL) return fail("signal: killed");
    return failf("signal: {}", strsignal(signal));
  }
  if (exitCode != 0) return failf("exit status {}", exitCode);
  return ok();
}

// Trailing slashes go because Resolve appends parts that begin with one: "/tmp/root/" and
// "/sbin/reboot" give "/tmp/root/sbin/reboot".
ProcessRunnerImpl::ProcessRunnerImpl(std::string toolRoot) : toolRoot_(std::move(toolRoot)) {
  while (!toolRoot_.empty() && toolRoot_.back() == '/') toolRoot_.pop_back();
}

// An absolute path is only mapped, not checked, so a missing file shows up as a failed spawn. A
// bare name is looked up here and fails here.
Result<std::string> ProcessRunnerImpl::Resolve(const std::string& program) const {
  if (program.empty()) return fail("no program to run");
  if (toolRoot_.empty()) return program;
  if (program[0] == '/') {
    // Made lexically normal first: a leading "/.." stays at the root.
    return toolRoot_ + std::filesystem::path(program).lexically_normal().string();
  }
  if (program.find('/') != std::string::npos) {
    return failf("exec: \"{}\": neither a program name nor an absolute path", program);
  }
  for (const char* dir : kProgramDirectories) {
    std::string candidate = toolRoot_ + dir + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
  }
  return failf("exec: \"{}\": executable file not found in {}", program, toolRoot_);
}

// Replaces argv[0] alone, so the program also sees the resolved path as its own name; the
// arguments pass unchanged.
Result<std::vector<std::string>> ProcessRunnerImpl::resolve(
    const std::vector<std::string>& argv) const {
  if (argv.empty()) return fail("no program to run");
  std::vector<std::string> out = argv;
  out[0] = TRY(Resolve(argv[0]));
  return out;
}

Result<RunResult> ProcessRunnerImpl::Run(const RunOptions& options) {
  auto argv = options.bypassToolRoot ? options.argv : TRY(resolve(options.argv));
  auto [outRead, outWrite] = TRY(makePipe());
  auto [errRead, errWrite] = TRY(makePipe());
  auto [inRead, inWrite] = TRY(makePipe());

  SpawnAttributes sa;
  ownGroupDefaultSignals(sa);
  posix_spawn_file_actions_adddup2(sa.actions(), inRead.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(sa.actions(), outWrite.get(), STDOUT_FILENO);
  // When merged, both streams share one pipe, which keeps the order in which the child wrote. The
  // error pipe then has no writer after the resets below and ends at once.
  posix_spawn_file_actions_adddup2(
      sa.actions(), options.mergeStderr ? outWrite.get() : errWrite.get(), STDERR_FILENO);
  pid_t pid = TRY(spawn(argv, sa));
  // The parent must drop its copies of the child's ends. While it held a write end open, the
  // matching read end would never report the end of the stream.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();

  if (options.input) {
    // Small inputs only (commands' answers to prompts); a child that does not
    // read them must not block us, so the write end is non-blocking.
    ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] auto n = ::write(inWrite.get(), options.input->data(), options.input->size());
  }
  // Closing the write end gives the child its end of input, without which a program like cat would
  // wait for more.
  inWrite.reset();

  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool timedOut = false;
  std::array<pollfd, 2> fds{pollfd{outRead.get(), POLLIN, 0}, pollfd{errRead.get(), POLLIN, 0}};
  std::array<char, 8192> buf;
  int open = 2;
  while (open > 0) {
    // The limit covers the whole run, so each poll gets only what remains of it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    int rc = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      // A closed pipe may report POLLHUP without POLLIN, and the read of 0 bytes that follows is
      // what marks the stream as ended.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        appendCapped(i == 0 ? result.output : result.errorOutput, buf.data(),
                     static_cast<size_t>(n), options.outputCap, result.truncated);
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // The child is not reaped yet, so its pid, and with it the group id, cannot have passed to
  // another process.
  if (timedOut) ::kill(-pid, SIGKILL);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    return failf("{}: timed out after {} ms", argv[0], options.timeout.count());
  }
  if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  } else {
    result.exitCode = WEXITSTATUS(status);
  }
  return result;
}

Result<pid_t> ProcessRunnerImpl::StartDetached(const std::vector<std::string>& argv) {
  auto resolved = TRY(resolve(argv));
  SpawnAttributes sa;
  ownGroupDefaultSignals(sa);
  nullStreams(sa);
  pid_t pid = TRY(spawn(resolved, sa));
  // Without a waitpid the ended child would stay a zombie for as long as this process lives.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

Result<std::unique_ptr<ChildProcess>> ProcessRunnerImpl::Start(
    const std::vector<std::string>& argv) {
  auto resolved = TRY(resolve(argv));
  SpawnAttributes sa;
  ownGroupDefaultSignals(sa);
  nullStreams(sa);
  pid_t pid = TRY(spawn(resolved, sa));
  return std::unique_ptr<ChildProcess>(std::make_unique<ChildProcessImpl>(pid));
}

}  // namespace zorian
