#pragma once
// VimbrelClientImpl: the cloud client over the one libcurl wrapper.
//
// Every request gets a device token of its own: a header {"alg", "exp"}
// (the expiry five minutes ahead stands in the header) and the claims
// {"sn"}, signed by the device identity (ES256, R||S) or, in legacy mode,
// with HMAC-SHA512 under the legacy key. Neither token, user token nor key
// is ever written to the log or into an error.
//
// Time limits: the HTTP client is made with HttpOptions() (connect 10 s,
// JSON calls 60 s, transfers below 1 kB/s for 60 s abort, redirects only
// within the cloud's origin); archive transfers get 15 minutes and at most
// kMaxArchiveBytes. The client keeps no state that changes after
// construction: any number of threads may call it at once.
//
// Cloud backups travel sealed: each upload or fetch downloads the cloud's
// P-256 backup key anew, agrees on an AES-256 key with it through the
// device identity's ECDH (the shared point's x), and seals the backup
// container with AES-256-GCM under a fresh 12-byte nonce. The envelope's
// "backup" is base64 of nonce || ciphertext || tag; its "crc" the CRC-32 of
// the container. Envelopes are capped at kMaxBackupEnvelopeBytes both ways.
// Neither the shared key, the nonce nor the plaintext is logged.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/internal/identity/authorization_device.h"
#include "core/internal/service/vimbrel_client.h"
#include "core/pkg/crypto/ecdsa.h"
#include "core/pkg/crypto/random.h"
#include "core/pkg/httpclient/http_client.h"

namespace zorian::service::cloud {

class VimbrelClientImpl final : public VimbrelClient {
 public:
  static constexpr std::chrono::seconds kTokenLifetime{300};
  static constexpr std::chrono::milliseconds kJsonTimeout{std::chrono::seconds(60)};
  static constexpr std::chrono::milliseconds kTransferTimeout{std::chrono::minutes(15)};
  static constexpr size_t kMaxArchiveBytes = 256u * 1024 * 1024;
  // The largest backup envelope sent or read: base64 of a container as
  // large as the backup decoder accepts.
  static constexpr size_t kMaxBackupEnvelopeBytes = 192u * 1024 * 1024;

  struct Options {
    // The base address; every path is appended to it.
    std::string vimbrelURL;
    // The gateway's serial number, read once from the identity at start.
    std::string serialNumber;
    bool legacyMode = false;
    // The HMAC key of legacy mode (the decrypted configuration value).
    std::string legacyKey;
    // Where downloads are written; empty: the system's directory for
    // temporary files.
    std::string tempDirectory;
    // The largest archive a download keeps.
    size_t maxArchiveBytes = kMaxArchiveBytes;
    // The clock of the token's expiry; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
    // The nonces of backup uploads; null: the system's secure source.
    std::shared_ptr<crypto::RandomSource> random;
  };

  // The limits of the cloud's HTTP client; `caFile` names the trusted CAs
  // (empty: the system store).
  static httpclient::ClientOptions HttpOptions(std::string caFile = {});

  // `http` (made with HttpOptions) and `device` must outlive the client.
  VimbrelClientImpl(httpclient::Client& http, hardwareauth::AuthorizationDevice& device,
                    Options options);

  Result<model::ActivationState> ActivateZorian() override;
  Result<VimbrelTemplateStateMap> FetchAllTemplateStates() override;
  Result<std::unique_ptr<DownloadedArchive>> FetchModeratedTemplatesArchive(
      const std::string& userToken) override;
  Result<VimbrelTemplateStateMap> FetchMyTemplateStates(const std::string& userToken) override;
  Result<std::unique_ptr<DownloadedArchive>> FetchMyTemplatesArchive(
      const std::string& userToken) override;
  Result<std::unique_ptr<DownloadedArchive>> FetchStarterPackArchive() override;
  Result<std::unique_ptr<DownloadedArchive>> FetchUpdateArchive(std::optional<Time> until,
                                                                std::optional<Time> since) override;
  Result<TimezoneData> GetTimeZoneData() override;
  Result<std::vector<protomodel::BackupBase>> GetBackupList() override;
  Result<protomodel::BackupEntry> FetchBackup(const std::string& uuid) override;
  Status UploadBackup(const protomodel::BackupEntry& entry) override;
  Status RegisterZorianFirmwareUpdate(const model::FirmwareUpdateLog& entry) override;
  Result<VimbrelAuthToken> SignIn(const std::string& email, const std::string& password) override;
  Status UploadTemplate(const std::string& userToken, std::istream& archive) override;
  Status UploadTemplatesStatesChanges(
      const std::vector<model::TemplateStateChange>& changes) override;

  // The device token of one request.
  Result<std::string> createZorianToken();
  // The cloud's public key for backups, fetched anew on each call.
  Result<crypto::EcPublicKey> getVimbrelBackupPublicKey();

 private:
  enum class Accept { None, Json };
  // A request to base + path with a fresh device token.
  Result<httpclient::Request> newRequest(std::string method, const std::string& path,
                                         Accept accept);
  // On status 200 the body in a new temporary file named prefix + random
  // suffix; any other status is `statusError`'s error.
  Result<std::unique_ptr<DownloadedArchive>> download(
      httpclient::Request request, const std::string& prefix,
      const std::function<Error(const httpclient::Response&)>& statusError);

  // The AES-256 key agreed with the cloud's backup key.
  Result<std::string> backupKey();

  httpclient::Client& http_;
  hardwareauth::AuthorizationDevice& device_;
  Options options_;
};

}  // namespace zorian::service::cloud
