// zorian-fake-cloud: the fake cloud service as a program, for script/server.
//
//   zorian-fake-cloud CHIP_FILE [PORT]
//
// Accepts the device of the simulated chip file, serves on 127.0.0.1:PORT
// (0 or none: a free port) and prints the base address on its first line.
// SIGINT or SIGTERM stops it.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test/fakes/cloud/fake_cloud.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: zorian-fake-cloud CHIP_FILE [PORT]\n");
    return 2;
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  auto options = zorian::testing::DeviceOfChipFile(argv[1]);
  if (!options) {
    std::fprintf(stderr, "zorian-fake-cloud: %s\n", options.error().message().c_str());
    return 1;
  }
  if (argc == 3) options->port = static_cast<uint16_t>(std::atoi(argv[2]));
  zorian::testing::FakeCloud cloud(*options);
  if (auto st = cloud.Start(); !st) {
    std::fprintf(stderr, "zorian-fake-cloud: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", cloud.BaseURL().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stops, &signal);
  cloud.Stop();
  return 0;
}
