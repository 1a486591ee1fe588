#pragma once
// FakeHC2: a Fibaro HC2 controller as the gateway sees it, on port 80 of a
// loopback address of its own (core/pkg/httpserver; binding port 80 needs
// root, which the tests have).
//
// REST API: every request needs the Basic authorization of the configured
// account (otherwise 401 with an HTML page, as the HC2 answers). It keeps
// virtual devices (created blank, replaced whole, deleted; read back under
// /api/devices/<id> with their properties), element properties set through
// setProperty, global variables, user icons of virtual devices (uploaded as
// a multipart form, listed, served as PNG), the controller's info, location,
// sections and rooms. Every request is recorded. Faults are set per method
// and path: a status with a body, garbage, or silence until Release().
//
// As an HC2 does when a user presses a button or moves a slider of a virtual
// device, PressButton and MoveSlider (which first sets the slider's property)
// connect from the fake's own address to the device's "ip" and "port" and
// send the element's "msg", then read the answer until the gateway closes.
//
// Addresses: LoopbackAddress(index) is 127.X.Y.Z with Y.Z the low 16 bits of
// the process id and X = 64 + (pid >> 16 & 63) + 64 * index (index 0..2), so
// tests running in parallel (each its own process) never share an address,
// and one test can run up to three controllers (or stand-ins for foreign
// hosts) at once.
//
// Threads: requests run on the server's workers; the state, the record and
// the faults are guarded by one mutex, so a test may change them while the
// fake serves. Press and move run on the caller's thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pkg/errors/error.h"
#include "core/pkg/httpserver/server.h"

namespace zorian::testing {

struct FakeHC2Request {
  std::string method;
  std::string target;  // path and query as received
  std::string authorization;
  std::string contentType;
  std::string body;
};

struct FakeHC2Fault {
  enum class Kind { Status, Garbage, Silence };
  Kind kind = Kind::Status;
  int status = 500;  // Kind::Status: this status with `body`
  std::string body;
};

struct FakeHC2Options {
  std::string address;  // empty: LoopbackAddress(0)
  std::string username = "admin";
  std::string password = "hc2-secret";
};

class FakeHC2 {
 public:
  static std::string LoopbackAddress(int index = 0);

  explicit FakeHC2(FakeHC2Options options = {});
  ~FakeHC2();
  FakeHC2(const FakeHC2&) = delete;
  FakeHC2& operator=(const FakeHC2&) = delete;

  // Binds port 80 of the address and serves.
  Status Start();
  void Stop();
  const std::string& Address() const { return options_.address; }
  const FakeHC2Options& Options() const { return options_; }

  // ---- the controller's state ----
  // The answers of /api/settings/info and /api/settings/location.
  void SetInfo(nlohmann::json info);
  void SetLocation(nlohmann::json location);
  // The answers of /api/sections and /api/rooms (lists as JSON).
  void SetSections(nlohmann::json sections);
  void SetRooms(nlohmann::json rooms);
  // A virtual device as if created before; its record as given (id set).
  void PutDevice(int32_t id, nlohmann::json record);
  // The stored record (as last sent whole), with the properties set since.
  std::optional<nlohmann::json> Device(int32_t id) const;
  std::vector<int32_t> DeviceIDs() const;
  // Sets a device property as setProperty does (value as JSON).
  void SetDeviceProperty(int32_t id, const std::string& name, nlohmann::json value);
  std::map<std::string, std::string> GlobalVariables() const;
  void SetGlobalVariable(const std::string& name, const std::string& value);
  // User icons of virtual devices by ID, and the ID the next upload gets.
  void PutIcon(int32_t id, std::string png);
  std::map<int32_t, std::string> Icons() const;
  void SetNextIconID(int32_t id);
  // Knobs of the icon list: answer uploads with 201 but keep nothing, and
  // list the icons in descending ID order.
  std::atomic<bool> forgetUploads{false};
  std::atomic<bool> listIconsDescending{false};

  // ---- faults and the record ----
  // Every later request of that method and path (as received, before the
  // query) gets the fault instead of its answer.
  void Fail(const std::string& method, const std::string& path, FakeHC2Fault fault);
  void ClearFaults();
  // Ends every silence, now and from now on.
  void Release();
  std::vector<FakeHC2Request> Requests() const;
  std::vector<FakeHC2Request> Requests(const std::string& method, const std::string& path) const;
  void ClearRequests();

  // ---- as a user on the controller's panel ----
  // Sends the msg of the device's element to the device's ip and port from
  // the fake's address; the gateway's answer bytes.
  Result<std::string> PressButton(int32_t deviceID, const std::string& elementName);
  // Sets "ui.<element>.value" to `position`, then sends as PressButton.
  Result<std::string> MoveSlider(int32_t deviceID, const std::string& elementName,
                                 int64_t position);

 private:
  struct Impl;
  FakeHC2Options options_;
  std::unique_ptr<Impl> impl_;
};

// Connects from `fromAddress` to `host`:`port`, sends `text`, ends the
// sending side and reads until the peer closes (at most `timeout`): what a
// controller (or a foreign host) sends to the command server.
Result<std::string> SendFrom(const std::string& fromAddress, const std::string& host, int port,
                             const std::string& text,
                             std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace zorian::testing
