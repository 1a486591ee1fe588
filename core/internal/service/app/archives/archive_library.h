#pragma once
// libarchive, loaded when the first archive is read or written rather than
// when the program starts. The core handles archives rarely (template
// imports and exports, repository updates), and loading libarchive with the
// libraries it needs (libxml2, ICU, acl, bzip2) keeps about 1.2 MiB of an
// idle core resident. The program no longer names it (ldd does not show
// it): an installation provides libarchive13 as a dependency of its own.
//
// Threads: the first call to LoadArchiveLibrary loads the library once
// (std::call_once) for every thread; callers that come meanwhile wait for it
// and all see the same functions, or the same load error. The library stays
// loaded until the process ends.

#include <archive.h>
#include <archive_entry.h>

#include "core/pkg/errors/error.h"

namespace zorian::service::archives {

// Every libarchive function the core calls. A function missing from the
// loaded library fails the load, never a later call.
#define ZORIAN_ARCHIVE_FUNCTIONS(X)    \
  X(archive_entry_filetype)            \
  X(archive_entry_free)                \
  X(archive_entry_hardlink)            \
  X(archive_entry_new)                 \
  X(archive_entry_pathname)            \
  X(archive_entry_perm)                \
  X(archive_entry_set_filetype)        \
  X(archive_entry_set_gid)             \
  X(archive_entry_set_gname)           \
  X(archive_entry_set_mtime)           \
  X(archive_entry_set_pathname)        \
  X(archive_entry_set_perm)            \
  X(archive_entry_set_size)            \
  X(archive_entry_set_uid)             \
  X(archive_entry_set_uname)           \
  X(archive_entry_size)                \
  X(archive_entry_size_is_set)         \
  X(archive_entry_symlink)             \
  X(archive_error_string)              \
  X(archive_read_data)                 \
  X(archive_read_free)                 \
  X(archive_read_new)                  \
  X(archive_read_next_header)          \
  X(archive_read_open)                 \
  X(archive_read_support_format_empty) \
  X(archive_read_support_format_tar)   \
  X(archive_set_error)                 \
  X(archive_write_add_filter_none)     \
  X(archive_write_close)               \
  X(archive_write_data)                \
  X(archive_write_free)                \
  X(archive_write_header)              \
  X(archive_write_new)                 \
  X(archive_write_open)                \
  X(archive_write_set_bytes_per_block) \
  X(archive_write_set_format_ustar)

struct ArchiveLibrary {
#define ZORIAN_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  ZORIAN_ARCHIVE_FUNCTIONS(ZORIAN_ARCHIVE_MEMBER)
#undef ZORIAN_ARCHIVE_MEMBER
};

// The library's functions, loading it at the first call; or why it cannot
// be loaded.
Result<const ArchiveLibrary*> LoadArchiveLibrary();

}  // namespace zorian::service::archives
