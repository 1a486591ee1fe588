// zorian-fake-controllers: the controllers of the simulated gateway, for
// script/server: a Fibaro HC2 and a Fibaro HC3 on port 80 of loopback
// addresses of their own (binding port 80 needs root) and the RIRI energy
// service on a loopback port.
//
//   zorian-fake-controllers [RIRI_PORT]
//
// Each account gets a password made at start. Once all three serve, it
// prints one line per controller and then "ready":
//   hc2 <address> <user> <password>
//   hc3 <address> <user> <password>
//   riri <base URL> <user> <password>
// SIGINT or SIGTERM stops it.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/pkg/crypto/hex.h"
#include "core/pkg/crypto/random.h"
#include "test/fakes/hc2/fake_hc2.h"
#include "test/fakes/hc3/fake_hc3.h"
#include "test/fakes/riri/fake_riri.h"

namespace {

std::string Password() {
  zorian::crypto::SecureRandom random;
  auto bytes = random.Bytes(8);
  if (!bytes) {
    std::fprintf(stderr, "zorian-fake-controllers: %s\n", bytes.error().message().c_str());
    std::exit(1);
  }
  return zorian::crypto::HexEncode(*bytes);
}

int Run(int argc, char** argv) {
  using namespace zorian::testing;
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  FakeHC2Options hc2Options;
  hc2Options.password = Password();
  FakeHC2 hc2(hc2Options);
  if (auto st = hc2.Start(); !st) {
    std::fprintf(stderr, "zorian-fake-controllers: HC2: %s\n", st.error().message().c_str());
    return 1;
  }
  FakeHC3Options hc3Options;
  hc3Options.password = Password();
  FakeHC3 hc3(hc3Options);

  FakeRIRI::Options ririOptions;
  if (argc == 2) ririOptions.port = static_cast<uint16_t>(std::atoi(argv[1]));
  FakeRIRI riri(ririOptions);
  const std::string ririUser = "riri";
  const std::string ririPassword = Password();
  riri.AddAccount(ririUser, ririPassword);

  std::printf("hc2 %s %s %s\n", hc2.Address().c_str(), hc2.Options().username.c_str(),
              hc2.Options().password.c_str());
  std::printf("hc3 %s %s %s\n", hc3.Address().c_str(), hc3.Options().username.c_str(),
              hc3.Options().password.c_str());
  std::printf("riri %s %s %s\n", riri.URL().c_str(), ririUser.c_str(), ririPassword.c_str());
  std::printf("ready\n");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stops, &signal);
  riri.Release();
  hc2.Release();
  hc2.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: zorian-fake-controllers [RIRI_PORT]\n");
    return 2;
  }
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    // The HC3 and RIRI fakes throw when they cannot listen.
    std::fprintf(stderr, "zorian-fake-controllers: %s\n", e.what());
    return 1;
  }
}
