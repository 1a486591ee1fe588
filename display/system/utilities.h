#pragma once
// What the display agent asks of the operating system: the serial number
// from the Ethernet address, uptime, the installed firmware version, a
// reachability test, the external address, reboot and halt. Programs run
// through the process runner (under its tool root in simulation and tests);
// the helpers answer an empty text, false or nothing instead of failing.
//
// Used from the agent's single task.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/pkg/process/process_runner.h"
#include "display/log/logger.h"
#include "display/system/network.h"

namespace zorian::httpclient {
class Client;
}

namespace zorian::display {

struct UtilitiesSettings {
  // Answers a GET with the caller's public address as plain text.
  std::string externalIpServiceUrl;
  // The whole of one request, connection included.
  std::chrono::milliseconds httpTimeout{std::chrono::seconds(10)};
  // PEM bundle of trusted CAs; empty: the system store.
  std::string caFile;
};

class SystemUtilities {
 public:
  SystemUtilities(ProcessRunner& runner, Network& network, Logger& logger,
                  UtilitiesSettings settings = {});
  ~SystemUtilities();

  // The last 6 hexadecimal digits of eth0's link-layer address, upper case;
  // empty when eth0 has none.
  std::string GetSerialNumber();
  // When the system came up ("uptime -s"); empty when unknown.
  std::string GetUptimeSince();
  // The installed version of the package "zorian"; empty when not installed.
  std::string GetZorianFirmwareVersion();
  // One ping, and a second when the first gets no answer.
  bool TestInternetAccess(const std::string& host);
  std::optional<std::string> GetExternalIp();
  // One GET without retries or redirects; the body whatever the status;
  // nothing when the request fails (logged at debug level).
  std::optional<std::string> HttpGet(const std::string& url);
  void Reboot();
  void Halt();

 private:
  Result<RunResult> run(std::vector<std::string> argv);

  ProcessRunner& runner_;
  Network& network_;
  Logger& logger_;
  UtilitiesSettings settings_;
  std::unique_ptr<httpclient::Client> http_;
};

}  // namespace zorian::display
