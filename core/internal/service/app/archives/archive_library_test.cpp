// libarchive is loaded at the first archive read or write, from whichever
// thread comes first, and not before: this program does not link it. Each
// test runs in a process of its own, so the first use here is the process's
// first.

#include <dlfcn.h>

#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/internal/service/app/archives/tar_unpacker.h"
#include "core/internal/service/app/archives/tar_writer.h"
#include "core/internal/service/app/archives/temp_directory.h"

namespace zorian::service::archives {
namespace {

bool libarchiveLoaded() {
  void* handle = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

// Writes a tar of one member named after the thread and unpacks it; "" when
// the member came back whole, else what went wrong.
std::string roundTrip(int thread) {
  const std::string name = "member-" + std::to_string(thread);
  const std::string content = "content of " + name;
  auto writer = TarWriter::Create();
  if (!writer) return "create: " + writer.error().message();
  if (auto st = writer->WriteGeneratedHeader(name, static_cast<int64_t>(content.size())); !st)
    return "header: " + st.error().message();
  if (auto st = writer->WriteData(content); !st) return "data: " + st.error().message();
  if (auto st = writer->Close(); !st) return "close: " + st.error().message();

  auto dir = TempDirectory::Create("", "archive_library_test");
  if (!dir) return "directory: " + dir.error().message();
  std::istringstream in(writer->TakeBuffer());
  if (auto st = UnpackTar(in, dir->path(), {}); !st) return "unpack: " + st.error().message();
  std::ifstream file(dir->path() + "/" + name);
  std::stringstream back;
  back << file.rdbuf();
  return back.str() == content ? "" : "unpacked " + back.str();
}

// Opens an empty stream as an archive: valid, and the reader's way in.
std::string readEmpty() {
  auto dir = TempDirectory::Create("", "archive_library_test");
  if (!dir) return "directory: " + dir.error().message();
  std::istringstream in("");
  auto st = UnpackTar(in, dir->path(), {});
  return st ? "" : "unpack empty: " + st.error().message();
}

TEST(ArchiveLibrary, LoadedAtTheFirstReadOrWriteFromAnyThread) {
  ASSERT_FALSE(libarchiveLoaded()) << "loaded before any archive was touched";

  // Half of the threads come in through the reader, half through the
  // writer, all released at once.
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (i % 2 == 0) failures[i] = readEmpty();
      if (failures[i].empty()) failures[i] = roundTrip(i);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
  EXPECT_TRUE(libarchiveLoaded());
}

}  // namespace
}  // namespace zorian::service::archives
