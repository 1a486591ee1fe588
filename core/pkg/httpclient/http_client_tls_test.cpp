// TLS verification against a real TLS server (openssl s_server) on loopback
// with a throw-away self-signed certificate: trusted only through the CA-file
// option, refused otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/httpclient/http_client.h"
#include "test/support/closed_port.h"

// POSIX leaves this declaration to the program; handing it to posix_spawnp gives the children the
// test's own environment, PATH included.
extern char** environ;

namespace zorian::httpclient {
namespace {

using namespace std::chrono_literals;

// Runs a command to its end and returns its exit code, or -1 when it can't be started or doesn't
// exit normally, for instance when a signal ends it. Arguments are taken by value because argv
// needs writable char pointers that stay valid until the spawn.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Probes with a bare TCP connect and closes at once, without a TLS handshake, so true only means
// that something listens on the port.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Gives each test its own s_server child with a fresh key and certificate. SetUp starts the server
// only after both certificates exist, and TearDown stops it before deleting them.
class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/tls_" + std::to_string(::getpid());
    ::mkdir(dir_.c_str(), 0700);
    // The skip returns from SetUp, but gtest still calls TearDown, which then finds server_ at 0.
    if (!makeCert("server") || !makeCert("stranger"))
      GTEST_SKIP() << "openssl command not available";
    port_ = zorian::testing::ClosedPort();
    // With -www the server answers a request with a status page over HTTP, which is where the 200
    // in the first test comes from.
    std::vector<std::string> args = {"openssl",
                                     "s_server",
                                     "-quiet",
                                     "-accept",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "-cert",
                                     dir_ + "/server.crt",
                                     "-key",
                                     dir_ + "/server.key",
                                     "-www"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&server_, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    // The child needs time to bind its port, so this polls up to 200 times with 20 ms pauses,
    // about 4 s of sleeping at most.
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(accepts(port_));
  }
  void TearDown() override {
    // A zero pid must not reach kill, which would then signal the test's whole process group. The
    // waitpid reaps the child so that no zombie remains.
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    // rmdir removes only an empty directory, so the files go first.
    for (const char* f : {"server.crt", "server.key", "stranger.crt", "stranger.key"})
      ::unlink((dir_ + "/" + f).c_str());
    ::rmdir(dir_.c_str());
  }

  bool makeCert(const std::string& name) {
    return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-subj", "/CN=localhost", "-addext",
                "subjectAltName=IP:127.0.0.1,DNS:localhost", "-days", "1", "-keyout",
                dir_ + "/" + name + ".key", "-out", dir_ + "/" + name + ".crt"}) == 0;
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

  std::string dir_;
  int port_ = 0;
  pid_t server_ = 0;
};

TEST_F(TlsServer, TrustedThroughTheCAFile) {
  auto res = NewClient({.timeout = 10s, .caFile = dir_ + "/server.crt"})->Do({.url = url()});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->statusCode, 200);
}

TEST_F(TlsServer, UnknownCertificateIsRefused) {
  // The stranger certificate has the same subject and alternative names as the server's and
  // differs in its key, so matching names alone must not be enough for trust.
  struct Case {
    std::string name;
    std::string caFile;
  } cases[] = {{"system store", ""}, {"another CA", dir_ + "/stranger.crt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = NewClient({.timeout = 10s, .caFile = c.caFile})->Do({.url = url()});
    EXPECT_FALSE(res);
  }
}

}  // namespace
}  // namespace zorian::httpclient
