// Fuzzes the tar unpacking of template archives: the stream is unpacked
// into a fresh directory (both ways of naming members), and the repository
// documents it holds are decoded, as an import does. Nothing may be
// written outside that directory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/internal/service/app/archives/repository_documents.h"
#include "core/internal/service/app/archives/tar_unpacker.h"
#include "core/internal/service/app/archives/temp_directory.h"
#include "test/fuzz/fuzz_support.h"

namespace {

using namespace zorian;
namespace archives = zorian::service::archives;
namespace fs = std::filesystem;

// Creates this process's own scratch tree once and returns its path. The pid in the name keeps
// parallel fuzzing processes apart: pid 42 gets zorian-tar-fuzz-42. The string is never freed, so
// it stays valid until exit.
const std::string& Base() {
  static const std::string* base = [] {
    auto path = fs::temp_directory_path() / ("zorian-tar-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(path / "unpack");
    return new std::string(path.string());
  }();
  return *base;
}

// Yields an empty string for a file that can't be opened, the same as for an empty one.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The count at the end expects a single entry under unpack, so the directory of each earlier input
// must be gone by the time this one is checked.
void Unpack(uint8_t choice, std::string_view bytes) {
  auto dir = archives::TempDirectory::Create(Base() + "/unpack", "archive-");
  if (!dir) std::abort();
  std::istringstream in{std::string(bytes)};
  archives::UnpackOptions options;
  // Only the lowest bit of the choice counts: 3 drops the top directory, 4 keeps whole names.
  options.names =
      choice % 2 ? archives::MemberNames::DropTopDirectory : archives::MemberNames::Whole;
  // Keeps one input cheap. Four members at the 1 MiB limit already add up to the 4 MiB total.
  options.limits = {.maxMembers = 64, .maxMemberBytes = 1 << 20, .maxTotalBytes = 4 << 20};
  (void)archives::UnpackTar(in, dir->path(), options);

  std::error_code ec;
  // Runs even when unpacking failed, so what a refused archive left behind is decoded too. A walk
  // error ends the loop instead of throwing.
  for (auto it = fs::recursive_directory_iterator(dir->path(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // Only the last path component is compared, so a/b/icons.json is decoded as well.
    std::string name = it->path().filename().string();
    if (name == "icons.json") (void)archives::DecodeRepositoryIcons(ReadFile(it->path()));
    if (name == "vendors.json")
      (void)archives::DecodeRepositoryTemplateVendors(ReadFile(it->path()));
    if (name == "categories.json") (void)archives::DecodeRepositoryCategories(ReadFile(it->path()));
  }
  // Nothing was written beside the unpacking directory.
  auto count = [](const std::string& dir) {
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      (void)entry;
      ++entries;
    }
    return entries;
  };
  // A member that escaped as ../x would be a second entry in unpack, and ../../x a second one
  // beside it; either aborts the run.
  if (count(Base()) != 1 || count(Base() + "/unpack") != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  uint8_t choice = input.Byte();
  std::string_view bytes = input.Rest();
  // The lambda holds references to locals, so it has to finish before this function returns.
  fuzz::OnWorkerStack([&] { Unpack(choice, bytes); });
  return 0;
}
