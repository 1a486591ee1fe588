#include "core/pkg/httpserver/connection_admission.h"

#include "core/pkg/httpserver/http_types.h"

namespace zorian::http {

bool ConnectionAdmission::Shared(const std::string& peerAddress) const {
  return !(limits_.loopbackExempt && IsLoopbackAddress(peerAddress));
}

ConnectionAdmission::Verdict ConnectionAdmission::Admit(const std::string& peerAddress) {
  std::lock_guard lock(mutex_);
  if (total_ >= limits_.maxConnections) return Verdict::kServerFull;
  if (Shared(peerAddress)) {
    size_t& held = perPeer_[peerAddress];
    if (held >= limits_.maxPerPeer) {
      if (held == 0) perPeer_.erase(peerAddress);
      return Verdict::kPeerFull;
    }
    ++held;
  }
  ++total_;
  return Verdict::kAdmitted;
}

void ConnectionAdmission::Release(const std::string& peerAddress) {
  std::lock_guard lock(mutex_);
  --total_;
  if (!Shared(peerAddress)) return;
  auto it = perPeer_.find(peerAddress);
  // Addresses that hold nothing are dropped, so the map stays as small as
  // the set of connected hosts.
  if (it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
}

}  // namespace zorian::http
