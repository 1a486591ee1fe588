/*
 * Implements the parts of the request and answer values that need more than a line: reading a body
 * kept on disk, header lookup, joining body pieces, and address and escape parsing. Headers are a
 * plain list searched from the front, so lookups and removals are linear and share one case-blind
 * comparison. The parsers report malformed input through their return value instead of throwing.
 */
#include "core/pkg/httpserver/http_types.h"

#include "core/pkg/httpstatus/status_text.h"
#include "core/pkg/utils/strings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zorian::http {

BodyFile::~BodyFile() {
  if (fd_ >= 0) ::close(fd_);
}

// An offset at or past the end gives an empty text, not an error. With size 10, offset 8 and n 5,
// n is cut to 2.
Result<std::string> BodyFile::Read(uint64_t offset, size_t n) const {
  std::string out;
  if (offset >= size_) return out;
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    // pread leaves the descriptor's own position alone, so holders sharing the file can read
    // different ranges without disturbing each other.
    ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) return failf("error reading request body: {}", std::strerror(errno));
    // The file may be shorter than size_ says; the resize below then trims the unread tail.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  out.resize(done);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return utils::EqualFold(a, b); }

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_)
    if (EqualsIgnoreCase(k, name)) return v;
  return std::nullopt;
}

std::string Headers::Value(std::string_view name) const { return Get(name).value_or(""); }

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

void Headers::Set(std::string_view name, std::string_view value) {
  // Removing first means a replaced field moves to the end of the list.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualsIgnoreCase(e.first, name); });
}

std::string Request::PathParam(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string Request::PeerEndpoint() const {
  // Only IPv6 text contains a colon; brackets keep the port apart, as in "[::1]:80".
  if (peerAddress.find(':') != std::string::npos)
    return "[" + peerAddress + "]:" + std::to_string(peerPort);
  return peerAddress + ":" + std::to_string(peerPort);
}

std::string_view ReasonPhrase(int status) { return StatusText(status); }

BodyPiece Piece(std::shared_ptr<const std::string> text) {
  // The view is taken before the move; it stays valid because moving the pointer leaves the string
  // in place. A null text gives an empty piece.
  std::string_view bytes = text ? std::string_view(*text) : std::string_view();
  return BodyPiece{std::move(text), bytes};
}

size_t Response::BodySize() const {
  size_t size = body.size();
  for (const auto& piece : pieces) size += piece.bytes.size();
  return size;
}

std::string Response::BodyText() const {
  std::string text;
  text.reserve(BodySize());
  text.append(body);
  for (const auto& piece : pieces) text.append(piece.bytes);
  return text;
}

bool IsLoopbackAddress(std::string_view address) {
  // Socket peers may carry a zone ("fe80::1%eth0"); a zone never makes an
  // address loopback, so it is simply part of what fails to parse below.
  std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6.s6_addr, kLoopback, 16) == 0) return true;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" fails here, while "%41" passes and gives 4 * 16 + 1 = 65, 'A'.
    // A '+' is copied unchanged.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace zorian::http
