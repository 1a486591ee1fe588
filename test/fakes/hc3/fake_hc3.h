#pragma once
// FakeHC3: a Fibaro HC3 controller for tests and for the simulated gateway,
// on port 80 of a loopback address of its own. HC3 fakes take the addresses
// 127.0.3.1 to 127.0.3.254 (the first whose port 80 is free, unless one is
// named), apart from the HC2 fakes' range, so that each test process gets a
// controller of its own and the gateway tells controllers apart by address
// as it does on a LAN. Binding port 80 needs root, as the tests run.
//
// It serves the REST calls the gateway makes, each with Basic
// authorization (401 otherwise): identity and location, sections, rooms,
// quick apps (created, read, deleted), global variables, the properties and
// view values a quick app is given, and device icons (listed, uploaded as a
// multipart form, fetched by their double-slash path). Every request is
// recorded; faults (a status and body for a method and path) are injected
// ahead of the normal handling.
//
// A created quick app runs its main code in Lua (QuickAppRuntime), so
// Press and MoveSlider call the very method the gateway bound to the
// control, and its request reaches the gateway from this controller's
// address.
//
// Threads: requests run on the HTTP server's workers; the state is guarded
// by mu_, which is never held while a quick app's Lua code runs.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pkg/errors/error.h"
#include "core/pkg/httpserver/http_types.h"
#include "core/pkg/httpserver/server.h"
#include "test/fakes/hc3/quick_app_runtime.h"

namespace zorian::testing {

struct FakeHC3Options {
  // "": the first of 127.0.3.1..127.0.3.254 whose port 80 is free.
  std::string address;
  uint16_t port = 80;
  std::string username = "hc3-admin";
  std::string password = "hc3-test-password";
};

struct FakeHC3Request {
  std::string method;
  std::string target;  // path and query as received
  std::string body;
  std::string contentType;
  std::string authorization;
  std::string fibaroVersion;  // X-Fibaro-Version
};

struct FakeHC3Fault {
  int status = 500;
  std::string body;
  // 0: every matching request; otherwise only that many.
  int times = 0;
};

class FakeHC3 {
 public:
  explicit FakeHC3(FakeHC3Options options = {});
  ~FakeHC3();
  FakeHC3(const FakeHC3&) = delete;
  FakeHC3& operator=(const FakeHC3&) = delete;

  const std::string& Address() const { return address_; }
  const FakeHC3Options& Options() const { return options_; }

  // What GET /api/settings/info and /api/settings/location answer; the
  // section and room lists (JSON texts).
  void SetInfo(nlohmann::json info);
  void SetLocation(nlohmann::json location);
  void SetSections(nlohmann::json sections);
  void SetRooms(nlohmann::json rooms);

  // Answers requests of `method` to `path` (the path as received, without
  // the query) with the fault instead of handling them.
  void Inject(const std::string& method, const std::string& path, FakeHC3Fault fault);
  void ClearFaults();

  std::vector<FakeHC3Request> Requests() const;
  std::vector<FakeHC3Request> Requests(const std::string& method, const std::string& path) const;

  // Quick apps.
  std::vector<int> QuickAppIDs() const;
  // The record as it was created; null when there is no such quick app.
  nlohmann::json QuickApp(int id) const;
  // An error of the quick app's Lua code at creation ("" when it started).
  std::string StartError(int id) const;
  nlohmann::json Property(int id, const std::string& name) const;
  nlohmann::json ViewValue(int id, const std::string& component, const std::string& property) const;
  std::vector<std::string> DebugLines(int id) const;
  // A user releases the button / moves the slider to `value`: runs the
  // method bound to it, as the controller does, and the requests it sends.
  Status Press(int id, const std::string& button);
  Status MoveSlider(int id, const std::string& slider, double value);

  // Global variables: value text, or nullopt when absent.
  std::optional<std::string> GlobalVariable(const std::string& name) const;
  void SetGlobalVariable(const std::string& name, const std::string& value);

  // Device icons: adds one with this content, returns its ID.
  int AddIcon(std::string content);
  std::vector<int> IconIDs() const;
  std::optional<std::string> IconContent(int id) const;

 private:
  struct QuickAppState {
    nlohmann::json record;
    std::shared_ptr<QuickAppRuntime> runtime;  // null when the code failed to start
    std::string startError;
  };

  void serve(http::Request& request, http::Response& response);
  std::optional<FakeHC3Fault> takeFault(const std::string& method, const std::string& path);
  void handle(const http::Request& request, const std::string& path, http::Response& response);
  void createQuickApp(const http::Request& request, http::Response& response);
  void uploadIcon(const http::Request& request, http::Response& response);
  std::shared_ptr<QuickAppRuntime> runtime(int id) const;
  Status fire(int id, const std::string& control, const std::string& eventType,
              nlohmann::json values);

  FakeHC3Options options_;
  std::string address_;
  std::string expectedAuthorization_;

  mutable std::mutex mu_;  // guards everything below
  nlohmann::json info_;
  nlohmann::json location_;
  nlohmann::json sections_;
  nlohmann::json rooms_;
  std::vector<FakeHC3Request> requests_;
  std::map<std::string, std::vector<FakeHC3Fault>> faults_;
  std::map<int, QuickAppState> quickApps_;
  int nextDeviceId_ = 100;
  std::map<std::string, std::string> globals_;
  std::map<int, std::string> icons_;
  int nextIconId_ = 1000;

  std::unique_ptr<http::HttpServer> server_;
};

}  // namespace zorian::testing
