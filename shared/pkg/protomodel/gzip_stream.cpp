/*
 * Packs a string into one gzip member and unpacks one or more joined members, all in memory. Both
 * directions set up a zlib stream, hand it to a guard that ends it on every return, and then loop
 * until zlib reports the end of the stream. Compression grows its output when zlib runs out of
 * room, while decompression goes through a fixed buffer and checks the cap before each append.
 */
#include "shared/pkg/protomodel/gzip_stream.h"

#include <zlib.h>

#include <memory>

namespace zorian::protomodel {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr int kGzipWindow = 15 + 16;  // deflate window of 2^15, gzip wrapping
constexpr int kOsUnknown = 255;

struct DeflateEnd {
  void operator()(z_stream* zs) const { deflateEnd(zs); }
};
struct InflateEnd {
  void operator()(z_stream* zs) const { inflateEnd(zs); }
};

Error zlibError(const z_stream& zs, int code, const char* fallback) {
  if (zs.msg) return Error(zs.msg);
  if (code == Z_MEM_ERROR) return Error("out of memory");
  return Error(fallback);
}

}  // namespace

Result<std::string> GzipCompress(std::string_view data, const GzipHeader& header) {
  z_stream zs{};
  if (int rc =
          deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    return fail(zlibError(zs, rc, "cannot start deflate"));
  }
  // The guard owns zlib's internal state, not the struct, which lives on the stack. It is made
  // only after a successful start.
  std::unique_ptr<z_stream, DeflateEnd> guard(&zs);

  // zlib keeps pointers to these until the header is written.
  std::string name = header.name;
  std::string comment = header.comment;
  gz_header gz{};
  gz.time = 0;
  gz.os = kOsUnknown;
  gz.name = name.empty() ? Z_NULL : reinterpret_cast<Bytef*>(name.data());
  gz.comment = comment.empty() ? Z_NULL : reinterpret_cast<Bytef*>(comment.data());
  if (int rc = deflateSetHeader(&zs, &gz); rc != Z_OK) {
    return fail(zlibError(zs, rc, "cannot set gzip header"));
  }

  std::string out;
  // The 2 makes room for the zero byte that ends each header text.
  out.resize(deflateBound(&zs, data.size()) + name.size() + comment.size() + 2);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  for (;;) {
    int rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(zlibError(zs, rc, "deflate failed"));
    // The bound was too small after all: give the stream more room.
    size_t used = out.size() - zs.avail_out;
    out.resize(out.size() + kChunk);
    // resize may move the string's storage, so the output pointer is set anew behind the bytes
    // already written.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(out.size() - used);
  }
  out.resize(out.size() - zs.avail_out);
  return out;
}

tl::expected<std::string, GzipFailure> GzipDecompress(std::string_view data, size_t maxBytes) {
  auto failure = [](bool inHeader, Error error) {
    return tl::unexpected<GzipFailure>(GzipFailure{inHeader, std::move(error)});
  };
  z_stream zs{};
  if (int rc = inflateInit2(&zs, kGzipWindow); rc != Z_OK) {
    return failure(true, zlibError(zs, rc, "cannot start inflate"));
  }
  std::unique_ptr<z_stream, InflateEnd> guard(&zs);
  gz_header gz{};
  // zlib sets gz.done to 1 once a gzip header has been read completely; the error cases below rely
  // on it to tell header from body.
  inflateGetHeader(&zs, &gz);

  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  bool firstMember = true;
  std::string out;
  // On the heap: restores run on request tasks with small stacks.
  auto buffer = std::make_unique<char[]>(kChunk);
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer.get());
    zs.avail_out = kChunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = kChunk - zs.avail_out;
    // Subtracting cannot wrap, because out never grows past maxBytes. With a cap of 299999 and
    // 262144 bytes stored, 37855 more are allowed, so a chunk of 37856 fails.
    if (produced > maxBytes - out.size()) {
      return failure(false, errorf("decompressed backup larger than {} bytes", maxBytes));
    }
    out.append(buffer.get(), produced);
    bool headerRead = gz.done == 1;
    switch (rc) {
      case Z_OK: continue;
      case Z_STREAM_END:
        if (zs.avail_in == 0) return out;
        // Another member follows, as in a concatenation of gzip files.
        firstMember = false;
        // The reset makes zlib forget the header struct, so it is cleared and registered again;
        // otherwise done would still describe the previous member.
        inflateReset(&zs);
        gz = gz_header{};
        inflateGetHeader(&zs, &gz);
        continue;
      case Z_BUF_ERROR:
        if (produced > 0) continue;
        // No input left and no progress means the data stopped early. Plain "EOF" is kept for
        // input without a single byte.
        if (zs.avail_in == 0) {
          bool nothingRead = firstMember && zs.total_in == 0;
          return failure(firstMember && !headerRead, Error(nothingRead ? "EOF" : "unexpected EOF"));
        }
        return failure(firstMember && !headerRead, zlibError(zs, rc, "inflate made no progress"));
      case Z_DATA_ERROR:
        // A bad header behind a complete member is not a header failure to the caller, since the
        // data did begin as gzip; firstMember is false by then.
        if (!headerRead) return failure(firstMember, Error("invalid header"));
        return failure(false, zlibError(zs, rc, "corrupt input"));
      default: return failure(firstMember && !headerRead, zlibError(zs, rc, "inflate failed"));
    }
  }
}

}  // namespace zorian::protomodel
