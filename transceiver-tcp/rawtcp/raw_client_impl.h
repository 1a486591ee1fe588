#pragma once
// RawClient over plain sockets. It holds no connection: every message opens
// its own, so messages of one device may run at the same time. Host names
// are resolved per message; connecting, writing and the one read each have a
// time limit, so a device that is switched off or never answers costs at
// most those limits.

#include <chrono>
#include <string>

#include "transceiver-tcp/rawtcp/raw_client.h"

namespace zorian::tcp {

struct RawClientOptions {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // Counted from the end of the write.
  std::chrono::milliseconds readDeadline{std::chrono::seconds(10)};
  // Also bounds a write that the device does not take.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
};

class RawClientImpl final : public RawClient {
 public:
  // The answer buffer: one read never keeps more.
  static constexpr size_t kAnswerBytes = 1024;

  RawClientImpl(std::string ipAddress, int port, RawClientOptions options = {});

  Result<std::string> SendMessage(const std::string& message) override;

 private:
  const std::string ipAddress_;
  const int port_;
  const RawClientOptions options_;
};

}  // namespace zorian::tcp
