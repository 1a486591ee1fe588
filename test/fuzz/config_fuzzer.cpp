// Fuzzes the configuration loader: the main file and the override file
// (separated by a NUL byte) are parsed, merged and read into the whole
// configuration record, as a daemon does at start-up.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/pkg/config/config_tree.h"
#include "core/pkg/config/configuration_provider.h"
#include "test/fuzz/fuzz_support.h"

namespace {

using namespace zorian;

// Opens every encrypted value to its own text.
class EchoDecrypter : public config::SecretDecrypter {
 public:
  Result<std::string> Decrypt(std::string_view hex) const override { return std::string(hex); }
};

const std::string& Directory() {
  static const std::string* dir = [] {
    // The process ID keeps fuzzing processes that run side by side from overwriting each other's
    // files.
    auto path = std::filesystem::temp_directory_path() /
                ("zorian-config-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return new std::string(path.string());
  }();
  return *dir;
}

void WriteFile(const std::string& path, std::string_view content) {
  // Truncation matters because the same paths are reused for each input; a shorter one would
  // otherwise keep the tail of the last.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) std::abort();
}

void Load(std::string_view main, std::string_view override) {
  auto base = config::ParseConfigYaml(main, "main");
  auto over = config::ParseConfigYaml(override, "override");
  if (base && over) {
    // Merging changes the base tree in memory only. The files below are written from the raw
    // texts, so the provider parses and merges them afresh.
    config::MergeConfig(*base, *over);
    (void)config::FindConfigNode(*base, {"logging", "level"});
  }

  WriteFile(Directory() + "/zorian_config.yaml", main);
  WriteFile(Directory() + "/zorian_config_override.yaml", override);
  config::ProviderOptions options;
  options.searchDirectories = {Directory() + "/"};
  // An environment without variables keeps the result dependent on the input alone, so a finding
  // can be replayed elsewhere.
  options.lookupEnv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  options.decrypter = std::make_shared<EchoDecrypter>();
  options.log = [](log::Level, std::string_view) {};
  (void)config::ConfigurationProvider(std::move(options)).Load();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  // Part() has to run before Rest(), which takes all that is left. The bytes "a: 1", NUL, "a: 2"
  // give main "a: 1" and override "a: 2"; without a NUL everything is main and the override is
  // empty.
  std::string_view main = input.Part();
  std::string_view override = input.Rest();
  fuzz::OnWorkerStack([&] { Load(main, override); });
  return 0;
}
