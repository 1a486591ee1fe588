#pragma once
// The updater's command line: the command "update" and the required option
// -r|--repo CHANNEL (also --repo=CHANNEL, -r=CHANNEL), restricted to the
// update channels.

#include <string>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::updater {

struct CommandLine {
  std::string repo;
};

// args: the words after the program name. The errors' texts are the ones
// the program prints after "error parsing arguments: ".
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// The usage text printed after a parse error (no final line break).
std::string UsageText();

}  // namespace zorian::updater
