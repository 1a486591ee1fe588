/*
 * Tests unpacking, member path resolution and temporary directories against real files. Most
 * unpacking tests build a tar in memory with MakeTar, feed it to UnpackTar through a string
 * stream, and then check the error text, the files left in a scratch directory, or both. Tables
 * hold the cases that differ only in input and outcome, and each row gets its own scratch
 * directory. One test reads an archive made by the system's tar command, so the unpacker is not
 * checked against MakeTar's output alone.
 */
#include "core/internal/service/app/archives/tar_unpacker.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/internal/service/app/archives/archive_test_support.h"
#include "core/internal/service/app/archives/temp_directory.h"
#include "core/pkg/utils/files.h"

namespace zorian::service::archives {
namespace {

using testsupport::MakeTar;
using testsupport::ScratchDir;
using testsupport::TarMember;

// gzip of a tar whose one member is `size` zero bytes: tiny on the wire,
// huge when expanded.
std::string GzipBomb(size_t size) {
  std::string header = MakeTar({{.name = "zeros", .data = ""}});
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  // One 1 MiB block is fed again and again, so the expanded size is never held in memory.
  std::vector<char> zeros(1 << 20, 0);
  std::vector<unsigned char> buf(1 << 16);
  auto pump = [&](const char* data, size_t n, int flush) {
    // next_in may be declared without const, depending on how zlib is built; deflate only reads
    // from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(n);
    // A completely filled output buffer means deflate may have more to give, so the loop runs
    // until some space is left over. By then the input has been consumed as well.
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  // Takes just the first 512 bytes, which is one tar header block, and leaves out whatever MakeTar
  // puts after it.
  pump(header.data(), 512, Z_NO_FLUSH);
  // The size is rounded up to whole blocks of 1 MiB; 64u << 20 takes 64 rounds.
  for (size_t done = 0; done < size; done += zeros.size())
    pump(zeros.data(), zeros.size(), Z_NO_FLUSH);
  // Z_FINISH flushes what deflate still holds and writes the gzip trailer, so it has to come
  // before deflateEnd releases the state.
  pump(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// One row of the table below. The contents are compared after a refusal too, so a failing row
// lists what the members before the refused one left behind.
struct UnpackCase {
  const char* title;
  std::vector<TarMember> members;
  MemberNames names = MemberNames::Whole;
  const char* error = nullptr;          // part of the expected error; null: success
  std::set<std::string> contents = {};  // below the unpacking directory
};

// Checks for each row both the outcome and the exact tree on disk. The second part matters because
// a refusal does not undo earlier members: in the "hard link" row the file f stays although the
// next member is refused.
TEST(UnpackTarTest, SafetyTable) {
  // A row without an error must succeed. Rows with an error give the whole message where it is
  // fixed, and only a part where one check is enough or the scratch path would appear in it.
  const std::vector<UnpackCase> cases = {
      {.title = "plain tree",
       .members = {{.name = "a/", .kind = TarMember::Directory},
                   {.name = "a/b.json", .data = "{}"},
                   {.name = "top.json", .data = "[]"}},
       .contents = {"a", "a/b.json", "top.json"}},
      {.title = "parent step above the root",
       .members = {{.name = "../evil", .data = "x"}},
       .error = "tar member ../evil leaves the archive's directory: refused"},
      {.title = "parent step that stays inside is refused as well",
       .members = {{.name = "a/", .kind = TarMember::Directory}, {.name = "a/../b", .data = "x"}},
       .error = "tar member a/../b leaves the archive's directory: refused",
       .contents = {"a"}},
      {.title = "deep climb",
       .members = {{.name = "a/", .kind = TarMember::Directory},
                   {.name = "a/../../../../tmp/evil", .data = "x"}},
       .error = "leaves the archive's directory",
       .contents = {"a"}},
      {.title = "absolute names count from the directory",
       .members = {{.name = "/", .kind = TarMember::Directory},
                   {.name = "/etc/", .kind = TarMember::Directory},
                   {.name = "/etc/evil", .data = "x"},
                   {.name = "//top.json", .data = "[]"}},
       .contents = {"etc", "etc/evil", "top.json"}},
      {.title = "absolute name that climbs",
       .members = {{.name = "/../evil", .data = "x"}},
       .error = "tar member /../evil leaves the archive's directory: refused"},
      {.title = "root member alone is skipped",
       .members = {{.name = "/", .kind = TarMember::Directory}, {.name = "f", .data = "1"}},
       .contents = {"f"}},
      {.title = "symbolic link",
       .members = {{.name = "link", .kind = TarMember::Symlink, .linkTarget = "/etc"}},
       .error = "tar member link is a link: refused"},
      {.title = "symbolic link then a file through it",
       .members = {{.name = "link", .kind = TarMember::Symlink, .linkTarget = ".."},
                   {.name = "link/evil", .data = "x"}},
       .error = "is a link: refused"},
      {.title = "hard link",
       .members = {{.name = "f", .data = "1"},
                   {.name = "hard", .kind = TarMember::Hardlink, .linkTarget = "/etc/passwd"}},
       .error = "tar member hard is a link: refused",
       .contents = {"f"}},
      {.title = "character device",
       .members = {{.name = "null", .kind = TarMember::CharDevice}},
       .error = "tar member null is neither a file nor a directory: refused"},
      {.title = "fifo",
       .members = {{.name = "pipe", .kind = TarMember::Fifo}},
       .error = "tar member pipe is neither a file nor a directory: refused"},
      {.title = "file before its directory",
       .members = {{.name = "icons/a.png", .data = "png"},
                   {.name = "icons/", .kind = TarMember::Directory}},
       .error = "icons/a.png: No such file or directory"},
      {.title = "directory over an existing file is left alone",
       .members = {{.name = "d", .data = "1"}, {.name = "d/", .kind = TarMember::Directory}},
       .contents = {"d"}},
      {.title = "nested directory creates its parents",
       .members = {{.name = "x/y/z/", .kind = TarMember::Directory}},
       .contents = {"x", "x/y", "x/y/z"}},
      {.title = "top directory dropped",
       .members = {{.name = "bundle/", .kind = TarMember::Directory},
                   {.name = "bundle/template.json", .data = "{}"},
                   {.name = "bundle/icons/", .kind = TarMember::Directory},
                   {.name = "bundle/icons/a.png", .data = "png"}},
       .names = MemberNames::DropTopDirectory,
       .contents = {"template.json", "icons", "icons/a.png"}},
      {.title = "dot as top directory",
       .members = {{.name = "./", .kind = TarMember::Directory},
                   {.name = "./template.json", .data = "{}"}},
       .names = MemberNames::DropTopDirectory,
       .contents = {"template.json"}},
      {.title = "member outside a top directory",
       .members = {{.name = "template.json", .data = "{}"}},
       .names = MemberNames::DropTopDirectory,
       .error = "tar member template.json is not inside a top directory: refused"},
      {.title = "parent step as top directory",
       .members = {{.name = "../template.json", .data = "{}"}},
       .names = MemberNames::DropTopDirectory,
       .error = "leaves the archive's directory"},
      {.title = "absolute name with the top directory dropped",
       .members = {{.name = "/etc/passwd", .data = "x"}},
       .names = MemberNames::DropTopDirectory,
       .contents = {"passwd"}},
      {.title = "absolute name that climbs with the top directory dropped",
       .members = {{.name = "/top/../../passwd", .data = "x"}},
       .names = MemberNames::DropTopDirectory,
       .error = "leaves the archive's directory"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A new directory for each row, so files of one row cannot satisfy or spoil the next.
    ScratchDir scratch;
    // Unpacking one level below the scratch root makes an escape visible: a member that climbed by
    // one step would appear beside "unpack" in the listing.
    const std::string target = scratch.path() + "/unpack";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    std::istringstream in(MakeTar(c.members));
    auto st = UnpackTar(in, target, {.names = c.names});
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // error() is meaningful only after a failure, so this has to be an ASSERT. It also ends the
      // whole test, and the rows after it do not run.
      ASSERT_FALSE(st);
      // A substring match, since the file-creation error begins with the full target path, which
      // depends on the scratch directory.
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
    std::set<std::string> expected = {"unpack"};
    for (const auto& p : c.contents) expected.insert("unpack/" + p);
    // Compares complete sets, so an unexpected extra file fails the row just as a missing one
    // does.
    EXPECT_EQ(scratch.Contents(), expected);
  }
}

// Covers the three effects of the mask: set-id and execute bits are dropped, owner write is added,
// and group write is removed.
TEST(UnpackTarTest, ModesAreMasked) {
  ScratchDir scratch;
  std::istringstream in(MakeTar({{.name = "setuid", .data = "x", .perm = 04777},
                                 {.name = "private", .data = "y", .perm = 0400},
                                 {.name = "group", .data = "z", .perm = 0664}}));
  ASSERT_TRUE(UnpackTar(in, scratch.path(), {}));
  struct Expect {
    const char* name;
    mode_t mode;
  };
  // By the mask (perm & 0644) | 0600, 04777 gives 0644, 0400 gives 0600 and 0664 gives 0644. The
  // unpacker sets modes with fchmod, so the umask of the test process does not change these
  // values.
  for (auto e : {Expect{"setuid", 0644}, Expect{"private", 0600}, Expect{"group", 0644}}) {
    SCOPED_TRACE(e.name);
    struct stat st {};
    ASSERT_EQ(::stat((scratch.path() + "/" + e.name).c_str(), &st), 0);
    // 07777 removes the file type but keeps the set-id and sticky bits, so one that survived would
    // show up here.
    EXPECT_EQ(st.st_mode & 07777, e.mode);
  }
  EXPECT_EQ(utils::ReadFile(scratch.path() + "/setuid").value_or(""), "x");
}

// The old content is longer than the new on purpose. Without truncation the file would read
// "newuch longer old content".
TEST(UnpackTarTest, ExistingFileIsEmptiedAndRewritten) {
  ScratchDir scratch;
  // The temporary stream is destroyed at the end of this statement, so the text is on disk before
  // unpacking starts.
  std::ofstream(scratch.path() + "/f") << "a much longer old content";
  std::istringstream in(MakeTar({{.name = "f", .data = "new"}}));
  ASSERT_TRUE(UnpackTar(in, scratch.path(), {}));
  EXPECT_EQ(utils::ReadFile(scratch.path() + "/f").value_or(""), "new");
}

// Each row lowers a single limit and leaves the others at their defaults, so the error can come
// from that limit alone.
TEST(UnpackTarTest, LimitsTable) {
  struct LimitCase {
    const char* title;
    std::vector<TarMember> members;
    UnpackLimits limits;
    const char* error;
  };
  // The third member breaks a count of 2, and 2000 bytes break a member size of 1000. In the last
  // row each file of 600 bytes is far below the member limit, but together they reach 1200 and
  // break the total of 1000.
  const std::vector<LimitCase> cases = {
      {"member count",
       {{.name = "a", .data = "1"}, {.name = "b", .data = "2"}, {.name = "c", .data = "3"}},
       {.maxMembers = 2},
       "tar archive holds more than 2 members"},
      {"member size",
       {{.name = "big", .data = std::string(2000, 'x')}},
       {.maxMemberBytes = 1000},
       "tar member big is larger than 1000 bytes"},
      {"total size",
       {{.name = "a", .data = std::string(600, 'x')}, {.name = "b", .data = std::string(600, 'x')}},
       {.maxTotalBytes = 1000},
       "tar archive unpacks to more than 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchDir scratch;
    std::istringstream in(MakeTar(c.members));
    auto st = UnpackTar(in, scratch.path(), {.limits = c.limits});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
  }
}

// Feeds streams that end early or are no tar at all. Each must give an error of the right stage,
// except the empty stream, which succeeds.
TEST(UnpackTarTest, BrokenStreamsTable) {
  // One header block of 512 bytes followed by 5000 bytes of data, which the cuts below are
  // measured against.
  std::string good = MakeTar({{.name = "f", .data = std::string(5000, 'x')}});
  struct BrokenCase {
    const char* title;
    std::string bytes;
    const char* error;  // null: success with nothing unpacked
  };
  // Cutting at 512 + 1000 leaves a whole header, so the failure comes while the member's data is
  // read and names the member. Cutting at 300 breaks the header itself, so the error is about the
  // archive. The gzip stream fails the same way because the reader has no decompression filter.
  const std::vector<BrokenCase> cases = {
      {"truncated inside the data", good.substr(0, 512 + 1000), "read tar member f"},
      {"truncated inside the header", good.substr(0, 300), "read tar archive"},
      {"gzip bomb", GzipBomb(64u << 20), "read tar archive"},
      {"not an archive", std::string(2048, 'j'), "read tar archive"},
      {"empty stream", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchDir scratch;
    const std::string target = scratch.path() + "/unpack";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    std::istringstream in(c.bytes);
    auto st = UnpackTar(in, target, {});
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
      // Success must also mean that nothing was created beside the prepared directory.
      EXPECT_EQ(scratch.Contents(), std::set<std::string>{"unpack"});
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
      // Whatever was written stays inside, and a bomb never expands.
      for (const auto& p : scratch.Contents()) EXPECT_EQ(p.rfind("unpack", 0), 0u) << p;
      // The file is created before its data is read, so a cut inside the data can leave a partial
      // one. It may never hold more than the 5000 bytes packed.
      if (std::filesystem::exists(target + "/f")) {
        EXPECT_LE(std::filesystem::file_size(target + "/f"), 5000u);
      }
    }
  }
}

// Needs a tar command on the machine. It also relies on tar listing a directory before its
// content, because the unpacker does not create missing parents for files.
TEST(UnpackTarTest, ArchiveMadeBySystemTar) {
  ScratchDir scratch;
  const std::string src = scratch.path() + "/src";
  std::filesystem::create_directories(src + "/pack/icons");
  // Written through temporaries, so both files are closed and complete before tar reads them.
  std::ofstream(src + "/pack/template.json") << "{\"a\":1}";
  std::ofstream(src + "/pack/icons/i.png") << "PNG";
  const std::string tarPath = scratch.path() + "/pack.tar";
  // With -C the member names start at "pack" instead of the full path, which gives the single top
  // directory that the unpacking drops.
  const std::string cmd = "tar -cf '" + tarPath + "' -C '" + src + "' pack";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  const std::string target = scratch.path() + "/unpack";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  std::ifstream in(tarPath, std::ios::binary);
  auto st = UnpackTar(in, target, {.names = MemberNames::DropTopDirectory});
  ASSERT_TRUE(st) << st.error().message();
  // Found directly below the target, which shows that "pack" was dropped from the path.
  EXPECT_EQ(utils::ReadFile(target + "/template.json").value_or(""), "{\"a\":1}");
  EXPECT_EQ(utils::ReadFile(target + "/icons/i.png").value_or(""), "PNG");
}

// Checks the path rules on their own, without an archive or a disk.
TEST(MemberTargetPathTest, Table) {
  struct PathCase {
    std::string name;
    MemberNames names;
    std::string target;  // "!" : refused
  };
  // The pairs show where the modes differ. "top/" resolves to the directory itself when the top is
  // dropped, while "top" is refused because no slash follows the top step. "/" is the directory
  // under Whole but is refused under DropTopDirectory for the same reason.
  const std::vector<PathCase> cases = {
      {"a/b", MemberNames::Whole, "a/b"},
      {"a//b/./c", MemberNames::Whole, "a/b/c"},
      {"./a/", MemberNames::Whole, "a"},
      {".", MemberNames::Whole, ""},
      {"a/..", MemberNames::Whole, "!"},
      {"..", MemberNames::Whole, "!"},
      {"a/..b", MemberNames::Whole, "a/..b"},
      {"/x", MemberNames::Whole, "x"},
      {"//x/y", MemberNames::Whole, "x/y"},
      {"/", MemberNames::Whole, ""},
      {"/..", MemberNames::Whole, "!"},
      {"/a/../b", MemberNames::Whole, "!"},
      {"", MemberNames::Whole, "!"},
      {"top/", MemberNames::DropTopDirectory, ""},
      {"top/a/b", MemberNames::DropTopDirectory, "a/b"},
      {"top//a", MemberNames::DropTopDirectory, "a"},
      {"top", MemberNames::DropTopDirectory, "!"},
      {"top/../a", MemberNames::DropTopDirectory, "!"},
      {"/top/a", MemberNames::DropTopDirectory, "a"},
      {"/top", MemberNames::DropTopDirectory, "!"},
      {"/", MemberNames::DropTopDirectory, "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MemberTargetPath(c.name, c.names);
    // "!" marks a refusal, since an empty target is already a valid result.
    if (c.target == "!") {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.target);
    }
  }
}

// The inner block limits the lifetime of the TempDirectory, so its destructor has run before the
// last checks.
TEST(TempDirectoryTest, NamedByPrefixAndRemovedWithItsContent) {
  ScratchDir scratch;
  std::string path;
  {
    auto dir = TempDirectory::Create(scratch.path(), "vimbrel_template_");
    ASSERT_TRUE(dir) << dir.error().message();
    // Copied to the outer string because dir is gone when the path is checked again.
    path = dir->path();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(scratch.path()));
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("vimbrel_template_", 0), 0u);
    // Nested content makes the removal recursive; an empty directory would not test that.
    std::filesystem::create_directories(path + "/a/b");
    std::ofstream(path + "/a/b/f") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // The scratch directory must be empty as well, so nothing may be left under another name either.
  EXPECT_TRUE(scratch.Contents().empty());
}

// Create has to report a missing base directory as an error. The test relies on this path not
// existing on the machine.
TEST(TempDirectoryTest, MissingBaseFails) {
  auto dir = TempDirectory::Create("/nonexistent-base-dir", "vimbrel_update_unpacked_");
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().message().find("create temporary directory"), std::string::npos);
}

}  // namespace
}  // namespace zorian::service::archives
