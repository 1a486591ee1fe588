/*
 * Moves archives through memory, so a test can build, inspect and compare them without touching
 * the disk. MakeTar turns a list of TarMember into tar bytes, which libarchive hands to AppendTo
 * piece by piece; ReadTar parses such bytes into ReadMember records. Problems in the checked
 * libarchive calls surface as gtest expectations in the running test, not as return values.
 * ScratchDir supplies the place on disk for code that unpacks, and lists what ended up there.
 */
#pragma once
// Test helpers: tar archives built member by member with libarchive, read
// back member by member, and a scratch directory per test.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zorian::service::archives::testsupport {

// The kind decides which fields count: data is written just for File, linkTarget just for Symlink
// and Hardlink, and both are ignored otherwise.
struct TarMember {
  enum Kind { File, Directory, Symlink, Hardlink, CharDevice, Fifo };
  std::string name;
  Kind kind = File;
  std::string data;        // file content
  std::string linkTarget;  // links
  int perm = 0644;
  int64_t mtime = 0;
};

// Write callback for libarchive; client is the std::string given to archive_write_open. The return
// value is the number of bytes consumed, so returning size tells libarchive that nothing is left
// to resend.
inline la_ssize_t AppendTo(struct archive*, void* client, const void* data, size_t size) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// A ustar (or pax, for names ustar cannot hold) archive of the members, in
// the given order.
inline std::string MakeTar(const std::vector<TarMember>& members, bool pax = false) {
  std::string out;
  struct archive* a = archive_write_new();
  pax ? archive_write_set_format_pax_restricted(a) : archive_write_set_format_ustar(a);
  archive_write_add_filter_none(a);
  // Zero turns off output blocking: bytes reach the callback as they are written, not gathered
  // into fixed-size blocks.
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open(a, &out, nullptr, AppendTo, nullptr);
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, m.perm);
    archive_entry_set_mtime(e, m.mtime, 0);
    switch (m.kind) {
      case TarMember::File:
        archive_entry_set_filetype(e, AE_IFREG);
        // The tar header carries the size and precedes the content, so the size must be known
        // before archive_write_header.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        break;
      case TarMember::Directory: archive_entry_set_filetype(e, AE_IFDIR); break;
      case TarMember::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.linkTarget.c_str());
        break;
      case TarMember::Hardlink:
        // A hard link has no file type of its own; the link target set on a regular entry is what
        // makes it one.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.linkTarget.c_str());
        break;
      case TarMember::CharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdevmajor(e, 1);
        archive_entry_set_rdevminor(e, 3);
        break;
      case TarMember::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (m.kind == TarMember::File && !m.data.empty())
      archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive marker through AppendTo, so out is complete only after this
  // call and must still be alive during it.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

struct ReadMember {
  std::string name;
  int type = 0;
  int perm = 0;
  int64_t uid = -1, gid = -1;
  std::string uname, gname;
  int64_t size = 0;
  int64_t mtime = -1;
  std::string data;
};

// Every member of an archive, or a test failure.
inline std::vector<ReadMember> ReadTar(const std::string& bytes) {
  std::vector<ReadMember> out;
  struct archive* a = archive_read_new();
  // No decompression filter is enabled, so the input has to be an uncompressed tar.
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  int r;
  // Any result other than ARCHIVE_OK ends the loop, a warning included; the check after it accepts
  // nothing but a regular end of archive.
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    ReadMember m;
    m.name = archive_entry_pathname(e);
    m.type = archive_entry_filetype(e);
    m.perm = archive_entry_perm(e);
    m.uid = archive_entry_uid(e);
    m.gid = archive_entry_gid(e);
    // The name may be absent, and a std::string cannot be assigned from a null pointer; the field
    // then stays empty.
    if (archive_entry_uname(e)) m.uname = archive_entry_uname(e);
    if (archive_entry_gname(e)) m.gname = archive_entry_gname(e);
    m.size = archive_entry_size(e);
    m.mtime = archive_entry_mtime(e);
    char buf[4096];
    la_ssize_t n;
    // Content arrives in pieces of at most 4096 bytes: a member of 10000 bytes takes reads of
    // 4096, 4096 and 1808, then a 0 that ends the loop.
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      m.data.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(m));
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

// A directory of its own for each test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "archives_test_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy;
    // path_ is taken from that copy afterwards.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    EXPECT_NE(::mkdtemp(buf.data()), nullptr);
    path_ = buf.data();
  }
  ~ScratchDir() {
    // With an error_code, a failed removal is not thrown as a filesystem error out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

  // Relative paths of everything below the directory.
  std::set<std::string> Contents() const {
    // Directories are listed as well as files: a file a/b gives both "a" and "a/b". The set makes
    // the result independent of the iteration order.
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_))
      out.insert(std::filesystem::relative(e.path(), path_).string());
    return out;
  }

 private:
  std::string path_;
};

}  // namespace zorian::service::archives::testsupport
