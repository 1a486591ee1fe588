#pragma once
// Which connections a server takes on. At most `maxConnections` at once, and
// one peer address holds at most `maxPerPeer` of them, so that a single host
// of the LAN cannot take every slot and lock the web interface out. The
// gateway's own daemons reach the core on loopback and, when
// `loopbackExempt`, are held to the overall cap only.
//
// Thread-safe: one mutex guards the counts (admissions come from the
// accepting strand, releases from whichever I/O thread ends a connection).

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zorian::http {

class ConnectionAdmission {
 public:
  struct Limits {
    size_t maxConnections = 0;
    size_t maxPerPeer = 0;
    bool loopbackExempt = true;
  };
  enum class Verdict { kAdmitted, kServerFull, kPeerFull };

  explicit ConnectionAdmission(Limits limits) : limits_(limits) {}

  // kAdmitted takes a slot, which Release gives back with the same address;
  // a refused connection holds none.
  Verdict Admit(const std::string& peerAddress);
  void Release(const std::string& peerAddress);

 private:
  bool Shared(const std::string& peerAddress) const;

  const Limits limits_;
  std::mutex mutex_;
  size_t total_ = 0;
  // Connections per peer address, for the addresses held to the share.
  std::unordered_map<std::string, size_t> perPeer_;
};

}  // namespace zorian::http
