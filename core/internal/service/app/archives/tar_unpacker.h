#pragma once
// Unpacks an uncompressed tar stream into a directory, member by member, in
// one streaming pass. Only plain files and directories are written; a
// leading "/" of a member name is dropped, so names count from the
// directory; a member with a ".." step and every link or special file is
// refused and ends the unpacking. File modes are masked, sizes and member
// counts are bounded, and compressed input is not recognised, so a
// compression bomb cannot expand.

#include <cstdint>
#include <istream>
#include <string>

#include "core/pkg/errors/error.h"

namespace zorian::service::archives {

enum class MemberNames {
  // The archive holds one top directory of any name, which is dropped.
  DropTopDirectory,
  // Member names are used whole below the target directory.
  Whole,
};

struct UnpackLimits {
  int64_t maxMembers = 50'000;
  int64_t maxMemberBytes = 64ll << 20;
  int64_t maxTotalBytes = 256ll << 20;
};

struct UnpackOptions {
  MemberNames names = MemberNames::Whole;
  // Logged at trace level before each member's name; empty: nothing logged.
  std::string traceMessage;
  UnpackLimits limits;
};

// Files are written only into directories that exist already: a file member
// listed before its directory fails with the file-creation error.
Status UnpackTar(std::istream& in, const std::string& directory, const UnpackOptions& options);

// The member's path below the unpacking directory ("" for the directory
// itself), or the refusal. Exposed for tests.
Result<std::string> MemberTargetPath(const std::string& memberName, MemberNames names);

}  // namespace zorian::service::archives
