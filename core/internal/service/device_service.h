#pragma once
// DeviceService: the gateway's catalogue of device templates, their identity
// and their line of versions (create, clone, commit, import).

#include <cstdint>
#include <string>
#include <vector>

#include "core/internal/model/queries.h"
#include "core/internal/model/records.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/sharedtypes/device_template.h"

namespace zorian::service {

using DevicesQuery = model::DevicesQuery;
using DevicesPage = model::SearchPage<model::Device>;

// The identity of a template row that an operation has just stored.
struct NewDevice {
  int32_t ID = 0;
  std::string UUID;
  bool operator==(const NewDevice&) const = default;
};

class DeviceService {
 public:
  virtual ~DeviceService() = default;

  // Both clones need a committed source; the clone is local and uncommitted.
  virtual Result<NewDevice> CloneDeviceAsNew(int32_t id) = 0;
  virtual Result<NewDevice> CloneDeviceAsUpdate(int32_t id) = 0;
  // Freezes the template and archives the template it is an update of.
  virtual Status CommitDevice(int32_t id) = 0;
  virtual Result<NewDevice> CreateNewDevice() = 0;
  virtual Status DeleteDevice(int32_t id) = 0;
  virtual Result<DevicesPage> FindDevices(const DevicesQuery& query) = 0;
  virtual Result<std::vector<model::Device>> GetAllDevices() = 0;
  virtual Result<model::Device> GetDeviceByID(int32_t id) = 0;
  virtual Result<model::Device> GetDeviceByUUID(const std::string& uuid) = 0;
  virtual Result<std::vector<model::Device>> GetLocalDevices() = 0;
  // The local templates with only what a list of templates shows
  // (storage::Accessor::GetLocalDeviceListings).
  virtual Result<model::SharedDeviceList> GetLocalDeviceListings() = 0;
  // True when a stored row of the same UUID was replaced (overwrite only).
  virtual Result<bool> ImportDevice(const model::Device& device, bool overwrite) = 0;
  virtual Result<NewDevice> ImportLegacyDevice(const model::Device& device) = 0;
  // Replaces the document of an uncommitted template; the row read back.
  virtual Result<model::Device> UpdateDevice(int32_t id, const DeviceTemplate& tmpl) = 0;
};

}  // namespace zorian::service
