#pragma once
// DeviceServiceImpl: device templates over the store's device table. It
// keeps no state and takes no lock; each operation is a sequence of single
// store statements, so concurrent callers see whatever the store holds at
// each step.

#include <functional>

#include "core/internal/service/app/catalogue/catalogue_uuid.h"
#include "core/internal/service/device_service.h"
#include "core/internal/storage/accessor.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::service::catalogue {

// The time stamped on clones and commits.
using Clock = std::function<Time()>;

class DeviceServiceImpl final : public DeviceService {
 public:
  explicit DeviceServiceImpl(storage::Accessor& dbAccessor, UuidSource newUuid = NewRandomUUID,
                             Clock now = Time::Now);

  Result<NewDevice> CloneDeviceAsNew(int32_t id) override;
  Result<NewDevice> CloneDeviceAsUpdate(int32_t id) override;
  Status CommitDevice(int32_t id) override;
  Result<NewDevice> CreateNewDevice() override;
  Status DeleteDevice(int32_t id) override;
  Result<DevicesPage> FindDevices(const DevicesQuery& query) override;
  Result<std::vector<model::Device>> GetAllDevices() override;
  Result<model::Device> GetDeviceByID(int32_t id) override;
  Result<model::Device> GetDeviceByUUID(const std::string& uuid) override;
  Result<std::vector<model::Device>> GetLocalDevices() override;
  Result<model::SharedDeviceList> GetLocalDeviceListings() override;
  Result<bool> ImportDevice(const model::Device& device, bool overwrite) override;
  Result<NewDevice> ImportLegacyDevice(const model::Device& device) override;
  Result<model::Device> UpdateDevice(int32_t id, const DeviceTemplate& tmpl) override;

 private:
  Result<std::string> drawUuid();
  Result<NewDevice> insert(const model::Device& device);

  storage::Accessor& dbAccessor_;
  UuidSource newUuid_;
  Clock now_;
};

}  // namespace zorian::service::catalogue
