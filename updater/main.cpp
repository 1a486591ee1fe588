// zorian-updater: installs the newest gateway package from an update
// channel ("zorian-updater update -r CHANNEL"); see updater_program.h.

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "updater/program/updater_program.h"

int main(int argc, char** argv) {
  using namespace zorian::updater;
  ProgramSettings settings{
      .syslogSocket = "/dev/log",
      .effectiveUser = ::geteuid(),
      .updater = {.sourceListPath = "/etc/apt/sources.list.d/zorian.list",
                  .packageServer = ZORIAN_PACKAGE_SERVER},
  };
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return RunUpdaterProgram(args, settings, std::cerr);
}
