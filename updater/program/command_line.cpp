/*
 * Turns the words after the program name into the chosen update channel, or into an error text.
 * One pass keeps the last option value and collects the words it does not know; the checks on them
 * come afterwards, in a fixed order. The error and usage texts take the channels from kRepos, so
 * they follow that list by themselves.
 */
#include "updater/program/command_line.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

#include "updater/update/updater.h"

namespace zorian::updater {
namespace {

constexpr const char* kOptionName = "-r|--repo";

// The option's value when `word` is the option written with "=", else none.
std::optional<std::string> attachedValue(const std::string& word) {
  for (const char* prefix : {"-r=", "--repo="}) {
    std::string_view p(prefix);
    // For "-r=" this is an empty string and not none, so it ends as a bad channel, not as a
    // missing option.
    if (word.starts_with(p)) return word.substr(p.size());
  }
  return std::nullopt;
}

}  // namespace

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "update") return fail("[sub]Command required");
  std::optional<std::string> repo;
  std::vector<std::string> unknown;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (auto value = attachedValue(word)) {
      repo = *value;
    } else if (word == "-r" || word == "--repo") {
      // A following option is no value.
      if (i + 1 >= args.size() || args[i + 1].starts_with("-")) {
        return failf("not enough arguments for {}", kOptionName);
      }
      repo = args[++i];
    } else {
      unknown.push_back(word);
    }
  }
  // A bad channel is reported before unknown words: "update extra -r weekly" names only the
  // channel.
  if (repo && std::find(kRepos.begin(), kRepos.end(), *repo) == kRepos.end()) {
    return failf("bad value for [{}]. Allowed values are [{}]", kOptionName,
                 fmt::join(kRepos, " "));
  }
  if (!repo) return failf("[{}] is required", kOptionName);
  if (!unknown.empty()) return failf("unknown arguments {}", fmt::join(unknown, " "));
  return CommandLine{.repo = *repo};
}

std::string UsageText() {
  return fmt::format(
      "usage: zorian-updater update -r|--repo ({})\n"
      "\n"
      "Updates zoRIAN firmware\n"
      "\n"
      "Commands:\n"
      "  update          update zoRIAN\n"
      "\n"
      "Arguments of update:\n"
      "  -r  --repo      update channel, required; one of: {}",
      fmt::join(kRepos, "|"), fmt::join(kRepos, ", "));
}

}  // namespace zorian::updater
