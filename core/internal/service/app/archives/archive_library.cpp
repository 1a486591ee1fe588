/*
 * Opens libarchive at run time, resolves the listed functions by name into a table of pointers,
 * and keeps the outcome for later callers.
 */
#include "core/internal/service/app/archives/archive_library.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>

namespace zorian::service::archives {

namespace {

// The library that <archive.h> describes: libarchive 3 has kept this soname.
constexpr const char* kSoname = "libarchive.so.13";

Result<ArchiveLibrary> load() {
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return failf("load {}: {}", kSoname, why ? why : "unknown error");
  }
  ArchiveLibrary lib;
// A missing symbol closes the handle before returning. On success the handle stays open, because
// the pointers in lib lead into the loaded library.
#define ZORIAN_ARCHIVE_RESOLVE(name)                                      \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (lib.name == nullptr) {                                              \
    ::dlclose(handle);                                                    \
    return failf("load {}: function {} missing", kSoname, #name);         \
  }
  ZORIAN_ARCHIVE_FUNCTIONS(ZORIAN_ARCHIVE_RESOLVE)
#undef ZORIAN_ARCHIVE_RESOLVE
  return lib;
}

}  // namespace

Result<const ArchiveLibrary*> LoadArchiveLibrary() {
  static std::once_flag once;
  static std::optional<Result<ArchiveLibrary>> loaded;
  // A returned error is stored as well, so later callers get it without another dlopen.
  std::call_once(once, [] { loaded.emplace(load()); });
  if (!*loaded) return fail(loaded->error());
  return &**loaded;
}

}  // namespace zorian::service::archives
