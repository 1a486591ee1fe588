#pragma once
// One gzip member in memory, written and read with zlib. The writer fixes
// every header byte (modification time 0, operating system "unknown") so
// that equal content gives equal bytes. The reader is capped: a stream that
// would inflate past the cap fails instead of exhausting memory, and it
// tells a bad header apart from a bad stream behind a good header, because
// callers report the two differently.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"

namespace zorian::protomodel {

// Header texts of a new member; empty ones are left out of the header.
struct GzipHeader {
  std::string name;
  std::string comment;
};

// `data` deflated at the default level as one gzip member.
Result<std::string> GzipCompress(std::string_view data, const GzipHeader& header);

// The largest decompressed backup accepted.
inline constexpr size_t kMaxDecompressedBackup = 128u * 1024 * 1024;

// What went wrong while reading a gzip stream.
struct GzipFailure {
  bool inHeader = false;  // the first member's header: "not a gzip stream"
  Error error;
};

// Inflates every member of `data` (name, comment and time are read past).
// Fails when the first header is bad (`inHeader`), or when a stream is
// truncated or corrupt, a CRC or length does not match, bytes after a member
// are not another member, or the output would exceed `maxBytes`.
tl::expected<std::string, GzipFailure> GzipDecompress(std::string_view data,
                                                      size_t maxBytes = kMaxDecompressedBackup);

}  // namespace zorian::protomodel
