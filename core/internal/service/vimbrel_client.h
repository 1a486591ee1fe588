#pragma once
// VimbrelClient: the core's client of the cloud service's REST API. Every
// request carries a device token made anew for it; requests on behalf of a
// cloud user carry that user's token as well. Failures are returned with the
// cloud's status and answer; nothing is retried here.
//
// Archive downloads hand back a DownloadedArchive: the file in the system's
// directory for temporary files, open and at its start. It is removed when
// the DownloadedArchive goes, so a download never outlives its use, however
// the caller's processing ends.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/internal/model/records.h"
#include "core/internal/service/errors.h"
#include "core/internal/service/vimbrel_sync_service.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/sharedtypes/time.h"
#include "shared/pkg/protomodel/backup_entry.h"

namespace zorian::service {

// The answer to a cloud sign-in.
struct VimbrelAuthToken {
  int64_t ID = 0;
  std::string Token;
  bool operator==(const VimbrelAuthToken&) const = default;
};

// The cloud's states of templates: template UUID to state ("PENDING",
// "MODERATED", "PUBLISHED", "ARCHIVED", "DELETED", "CHANGE_PENDING",
// "CHANGE_REQUEST", "IN_TRANSLATION", or whatever else the cloud sends).
struct VimbrelTemplateStateMap {
  std::map<std::string, std::string> Templates;
  bool operator==(const VimbrelTemplateStateMap&) const = default;
};

// A downloaded archive, open for reading; the file is removed on destruction.
class DownloadedArchive {
 public:
  explicit DownloadedArchive(std::filesystem::path path)
      : path_(std::move(path)), stream_(std::make_unique<std::ifstream>(path_, std::ios::binary)) {}
  ~DownloadedArchive() {
    stream_.reset();
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
  }
  DownloadedArchive(DownloadedArchive&& other) noexcept
      : path_(std::exchange(other.path_, {})), stream_(std::move(other.stream_)) {}
  DownloadedArchive& operator=(DownloadedArchive&&) = delete;
  DownloadedArchive(const DownloadedArchive&) = delete;
  DownloadedArchive& operator=(const DownloadedArchive&) = delete;

  // Closes and removes the file now, for a caller that reports a failure.
  Status Remove() {
    stream_.reset();
    std::error_code ec;
    std::filesystem::path path = std::exchange(path_, {});
    if (!path.empty() && !std::filesystem::remove(path, ec) && ec) {
      return fail(errorf("remove {}: {}", path.string(), ec.message()));
    }
    return ok();
  }

  const std::filesystem::path& path() const { return path_; }
  std::istream& stream() { return *stream_; }
  bool IsOpen() const { return stream_ && stream_->is_open(); }

 private:
  std::filesystem::path path_;
  std::unique_ptr<std::ifstream> stream_;
};

class VimbrelClient {
 public:
  virtual ~VimbrelClient() = default;

  // Asks the cloud to register the gateway. The answer's state, with
  // "ALREADY_ACTIVATED" read as "ACTIVATED"; a failure stands for
  // "NOT_ACTIVATED".
  virtual Result<model::ActivationState> ActivateZorian() = 0;
  // The states of every template the cloud knows.
  virtual Result<VimbrelTemplateStateMap> FetchAllTemplateStates() = 0;
  virtual Result<std::unique_ptr<DownloadedArchive>> FetchModeratedTemplatesArchive(
      const std::string& userToken) = 0;
  // The states of the cloud user's own templates.
  virtual Result<VimbrelTemplateStateMap> FetchMyTemplateStates(const std::string& userToken) = 0;
  virtual Result<std::unique_ptr<DownloadedArchive>> FetchMyTemplatesArchive(
      const std::string& userToken) = 0;
  virtual Result<std::unique_ptr<DownloadedArchive>> FetchStarterPackArchive() = 0;
  // The templates changed within the bounds; an absent bound is left out.
  virtual Result<std::unique_ptr<DownloadedArchive>> FetchUpdateArchive(
      std::optional<Time> until, std::optional<Time> since) = 0;
  virtual Result<TimezoneData> GetTimeZoneData() = 0;
  // The gateway's cloud backups, in the cloud's order, each of type "cloud".
  virtual Result<std::vector<protomodel::BackupBase>> GetBackupList() = 0;
  // Downloads and decrypts one cloud backup; the entry holds its message.
  virtual Result<protomodel::BackupEntry> FetchBackup(const std::string& uuid) = 0;
  // Encrypts the entry's backup for the cloud and uploads it.
  virtual Status UploadBackup(const protomodel::BackupEntry& entry) = 0;
  virtual Status RegisterZorianFirmwareUpdate(const model::FirmwareUpdateLog& entry) = 0;
  virtual Result<VimbrelAuthToken> SignIn(const std::string& email,
                                          const std::string& password) = 0;
  // Uploads one template archive (as "bundle.zod") for the cloud user.
  virtual Status UploadTemplate(const std::string& userToken, std::istream& archive) = 0;
  // Sends the backlog of template state changes; an empty one sends [].
  virtual Status UploadTemplatesStatesChanges(
      const std::vector<model::TemplateStateChange>& changes) = 0;
};

}  // namespace zorian::service
