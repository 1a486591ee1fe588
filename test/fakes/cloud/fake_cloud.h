#pragma once
// FakeCloud: the cloud service's REST API as the gateway's cloud client
// sees it, on a loopback port of core/pkg/httpserver, under the base path
// "/api/v1".
//
// Every request must carry a device token in "X-Device": ES256 under the
// device's public key, with "exp" in its header still ahead and "sn" in its
// claims equal to the device's serial number; with a legacy key set, HS512
// under that key instead. Anything else gets 401 and is recorded as refused.
//
// Each endpoint answers from a script (statuses, bodies, delays; the last
// answer repeats) or, unscripted, as a healthy cloud would: archives built
// with libarchive, an activation, a time zone, accepted uploads. Uploads and
// reports are kept for the test to read.
//
// Backups: the fake has a P-256 key of its own, served as a "PUBLIC KEY"
// block at /backup-pubkey. An uploaded envelope is opened with the ECDH
// secret of that key and the device's key, checked (tag, CRC-32 of the
// plaintext, a readable backup container) and kept; refused ones get 400.
// Kept backups are listed and served sealed again under a fresh nonce.
//
// Threads: requests run on the server's workers; script and record are
// guarded by one mutex. A delayed answer wakes early when the fake stops.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/internal/identity/emulated_auth_device.h"
#include "core/pkg/crypto/ecdsa.h"
#include "core/pkg/errors/error.h"

namespace zorian::http {
class HttpServer;
}

namespace zorian::testing {

struct CloudAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited before the answer is written.
  std::chrono::milliseconds delay{0};
};

struct CloudRequest {
  std::string method;
  std::string path;  // below the base path: "/device/activate"
  std::string query;
  std::string body;
  std::string contentType;
  std::string userToken;  // "X-Api-Token"
  bool tokenAccepted = false;
  std::string refusal;  // why the device token was refused
};

// An upload of a template archive: the form part as it arrived.
struct CloudUpload {
  std::string fieldName;
  std::string fileName;
  std::string contentType;
  std::string data;
  std::string userToken;
};

// A backup the fake keeps: the envelope's summary and the opened container.
struct CloudBackup {
  std::string uuid;
  std::string timestamp;
  std::string firmwareVersion;
  std::string backupSchemaVersion;
  std::string name;
  int64_t instances = 0;
  std::string originSn;
  uint32_t crc = 0;
  std::string container;  // the plaintext: the backup container
  std::string payload;    // nonce || ciphertext || tag as uploaded
};

// One member of a tar archive the fake serves.
struct CloudArchiveMember {
  std::string name;  // a trailing "/" makes a directory
  std::string data;
};

// A ustar archive of the members, in order, built with libarchive.
std::string BuildCloudArchive(const std::vector<CloudArchiveMember>& members);

struct FakeCloudOptions {
  // The device whose tokens are accepted.
  crypto::EcPublicKey devicePublicKey;
  std::string serialNumber;
  // Non-empty: legacy mode, HS512 tokens under this key only.
  std::string legacyKey;
  // 0: an ephemeral port.
  uint16_t port = 0;
  // The account SignIn accepts.
  std::string email = "installer@example.com";
  std::string password = "cloud-password";
};

// The device of a simulated chip file (test/fixtures/secure-element/
// simulated-chip.json): its public key and serial number.
Result<FakeCloudOptions> DeviceOfChipFile(const std::string& path);
// The gateway's side of the same file: the device that signs its tokens.
Result<hardwareauth::EmulatedAuthDevice> SigningDeviceOfChipFile(const std::string& path);

class FakeCloud {
 public:
  static constexpr const char* kBasePath = "/api/v1";
  static constexpr const char* kUserToken = "cloud-user-token";

  explicit FakeCloud(FakeCloudOptions options);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  Status Start();
  void Stop();
  uint16_t Port() const;
  // "http://127.0.0.1:<port>/api/v1"
  std::string BaseURL() const;

  // Answers in turn to method and path ("/device/activate"); the last one
  // repeats.
  void Script(const std::string& method, const std::string& path, std::vector<CloudAnswer> answers);
  // What the unscripted endpoints serve.
  void SetTimeZone(std::string country, std::string language, std::string ip, std::string timezone);
  void SetTemplateStates(std::map<std::string, std::string> states);
  void SetUpdateArchive(std::string bytes);
  void SetStarterArchive(std::string bytes);
  void SetOwnerArchive(std::string bytes);
  void SetModeratorArchive(std::string bytes);

  std::vector<CloudRequest> Requests() const;
  std::vector<CloudRequest> Requests(const std::string& method, const std::string& path) const;
  std::vector<CloudUpload> Uploads() const;
  // Backups kept, oldest first.
  std::vector<CloudBackup> Backups() const;
  // Keeps a backup as if uploaded (a container; crc and payload are made
  // when empty); for backups of another gateway or with a wrong CRC.
  void AddBackup(CloudBackup backup);
  // The key the fake serves for backups.
  const crypto::EcPrivateKey& BackupKey() const;
  // The state changes received, one JSON array text per request.
  std::vector<std::string> StateChangeBodies() const;
  // Waits until `count` requests of that method and path have arrived.
  bool WaitForRequests(const std::string& method, const std::string& path, size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorian::testing
