/*
 * Answers the agent's system questions by running fixed tools, reading eth0's link-layer address,
 * or sending one HTTP GET. Tools go through run(), which sets a common time limit, and a run
 * without a result becomes an empty text or false. HttpGet first runs dpkg, because the firmware
 * version is part of its User-Agent header.
 */
#include "display/system/utilities.h"

#include <cctype>
#include <sstream>

#include "core/pkg/httpclient/http_client.h"

namespace zorian::display {

namespace {

constexpr auto kToolTimeout = std::chrono::seconds(30);

// The cast matters: isspace is undefined for negative char values, which bytes above 0x7F can be.
std::string trimRight(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// The second blank-separated field of each line that mentions "Version", a
// line each (the package status lists "Version: <version>").
std::string versionFields(const std::string& status) {
  std::istringstream lines(status);
  std::string line, out;
  while (std::getline(lines, line)) {
    if (line.find("Version") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string first, second;
    // A line with a single field leaves second empty and adds just a newline.
    fields >> first >> second;
    out += second + "\n";
  }
  return out;
}

}  // namespace

SystemUtilities::SystemUtilities(ProcessRunner& runner, Network& network, Logger& logger,
                                 UtilitiesSettings settings)
    : runner_(runner), network_(network), logger_(logger), settings_(std::move(settings)) {
  httpclient::ClientOptions options;
  options.timeout = settings_.httpTimeout;
  options.connectTimeout = settings_.httpTimeout;
  // With no redirects allowed, a 302 comes back as an ordinary response with its own body.
  options.maxRedirects = 0;
  options.maxIdleConnections = 1;
  options.maxBodyBytes = 64 * 1024;
  options.caFile = settings_.caFile;
  http_ = httpclient::NewClient(options);
}

// Defined here, where Client is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
SystemUtilities::~SystemUtilities() = default;

Result<RunResult> SystemUtilities::run(std::vector<std::string> argv) {
  return runner_.Run({.argv = std::move(argv), .timeout = kToolTimeout});
}

std::string SystemUtilities::GetSerialNumber() {
  auto mac = network_.GetNetworkInterfaceMac("eth0");
  if (!mac) return "";
  std::string hex;
  for (char c : *mac)
    if (c != ':') hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // B827EB3C4D5E gives 3C4D5E; an address of six digits or fewer is returned whole.
  return hex.size() > 6 ? hex.substr(6, 6) : hex;
}

std::string SystemUtilities::GetUptimeSince() {
  auto result = run({"/usr/bin/uptime", "-s"});
  return result ? trimRight(result->output) : "";
}

std::string SystemUtilities::GetZorianFirmwareVersion() {
  // The package manager's status of "zorian"; nothing on standard output
  // when it is not installed.
  auto result = run({"/usr/bin/dpkg", "-s", "zorian"});
  return result ? trimRight(versionFields(result->output)) : "";
}

bool SystemUtilities::TestInternetAccess(const std::string& host) {
  auto ping = [&] {
    auto result = run({"/bin/ping", "-W 1", "-c 1", host});
    return result && result->Succeeded();
  };
  // The second ping runs only if the first failed to run or exited with an error.
  return ping() || ping();
}

std::optional<std::string> SystemUtilities::GetExternalIp() {
  return HttpGet(settings_.externalIpServiceUrl);
}

std::optional<std::string> SystemUtilities::HttpGet(const std::string& url) {
  httpclient::Request request;
  request.url = url;
  request.headers.emplace_back("User-Agent", "zoRIAN " + GetZorianFirmwareVersion());
  auto response = http_->Do(request);
  if (!response) {
    logger_.LogDebug("HTTP other unknown error: " + response.error().message());
    return std::nullopt;
  }
  // The status code is not looked at, so the body of a 404 is returned like that of a 200.
  return std::move(response->body);
}

void SystemUtilities::Reboot() { (void)run({"/sbin/reboot"}); }

void SystemUtilities::Halt() { (void)run({"/sbin/shutdown", "-h", "now"}); }

}  // namespace zorian::display
