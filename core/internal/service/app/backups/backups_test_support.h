/*
 * Sets up, once per test, a temporary directory and default answers for the neighbours of the
 * backup service. A test overrides the mocks or members it cares about, then calls service(),
 * which builds the service on first use from the configuration and deps() as they stand at that
 * moment. Settings that deps() reads, such as newUUID, therefore have to be in place before the
 * first service() call. A test that needs a second service with other settings builds its own from
 * deps().
 */
#pragma once
// A backup service over GoogleMock neighbours (nice mocks: calls a test does
// not care about answer with empty values) and the recording controller
// service, with its backup directory in a fresh temporary directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/internal/service/app/backups/backup_service_impl.h"
#include "core/internal/service/app/backups/backup_translation.h"
#include "test/mocks/mock_auth_service.h"
#include "test/mocks/mock_category_service.h"
#include "test/mocks/mock_configuration_service.h"
#include "test/mocks/mock_device_service.h"
#include "test/mocks/mock_hardware_bus_service.h"
#include "test/mocks/mock_icon_service.h"
#include "test/mocks/mock_instance_service.h"
#include "test/mocks/mock_network_service.h"
#include "test/mocks/mock_repository_service.h"
#include "test/mocks/mock_room_service.h"
#include "test/mocks/mock_system_service.h"
#include "test/mocks/mock_vendor_service.h"
#include "test/mocks/mock_vimbrel_sync_service.h"
#include "test/support/event_recorder.h"
#include "test/support/recording_controller_service.h"

namespace zorian::service::backups {

using ::testing::NiceMock;
using ::testing::Return;

class BackupServiceTest : public ::testing::Test {
 public:
  // The defaults use ON_CALL, which expects nothing: a call may come many times or not at all. A
  // later ON_CALL or EXPECT_CALL in a test body takes precedence over the one here.
  BackupServiceTest() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/zorian-backups-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Neither var nor backups exists yet under the new root. Constructing the service makes the
    // directory, so a test that writes files by hand calls service() first.
    configuration.BackupPath = root_ + "/var/backups";
    // Reads that a creation cannot do without answer with a value.
    ON_CALL(system, GetSystemInfo()).WillByDefault(Return(SystemInfo{.FirmwareVersion = "1.2.3"}));
    ON_CALL(vimbrel, GetActivationStatus()).WillByDefault(Return(model::VimbrelActivationStatus{}));
    ON_CALL(configurationService, GetZorianConfiguration())
        .WillByDefault(Return(model::ZorianConfiguration{}));
    ON_CALL(network, GetLanConfiguration()).WillByDefault(Return(NetworkLanConfig{}));
    ON_CALL(network, GetWlanConfiguration()).WillByDefault(Return(NetworkWlanConfig{}));
    ON_CALL(network, ConfigureLan).WillByDefault(Return(ok()));
    ON_CALL(network, ConfigureWlan).WillByDefault(Return(ok()));
    // Empty lists are successful answers: a creation then sees a gateway with nothing configured,
    // and a test supplies just the part it is about.
    ON_CALL(buses, GetInterfaces()).WillByDefault(Return(std::vector<model::HardwareBus>{}));
    ON_CALL(rooms, GetSections()).WillByDefault(Return(std::vector<model::Section>{}));
    ON_CALL(rooms, GetRoomsBySectionID).WillByDefault(Return(std::vector<model::Room>{}));
    ON_CALL(instances, GetInstances).WillByDefault(Return(std::vector<model::Instance>{}));
    ON_CALL(auth, GetUsers()).WillByDefault(Return(std::vector<model::User>{}));
    ON_CALL(devices, GetAllDevices()).WillByDefault(Return(std::vector<model::Device>{}));
    ON_CALL(devices, GetLocalDevices()).WillByDefault(Return(std::vector<model::Device>{}));
    ON_CALL(icons, GetIcons()).WillByDefault(Return(std::vector<model::Icon>{}));
    ON_CALL(icons, GetLocalIcons()).WillByDefault(Return(std::vector<model::Icon>{}));
    ON_CALL(categories, GetCategoriesTree()).WillByDefault(Return(CategoryTree{}));
    ON_CALL(vendors, GetAllVendors()).WillByDefault(Return(std::vector<model::Vendor>{}));
    ON_CALL(vendors, GetLocalVendors()).WillByDefault(Return(std::vector<model::Vendor>{}));
    // Writes succeed unless a test says otherwise.
    ON_CALL(system, PerformFactoryReset()).WillByDefault(Return(ok()));
    ON_CALL(repository, ForceStarterPackUpdate()).WillByDefault(Return(ok()));
    ON_CALL(repository, ForceRepositoryUpdate()).WillByDefault(Return(ok()));
    ON_CALL(vimbrel, RestoreActivation).WillByDefault(Return(ok()));
    ON_CALL(vimbrel, ActivateZorian()).WillByDefault(Return(ok()));
    ON_CALL(configurationService, UpdateZorianConfiguration).WillByDefault(Return(ok()));
    ON_CALL(configurationService, SetUpdateLevel).WillByDefault(Return(ok()));
    ON_CALL(auth, RestoreUser).WillByDefault(Return(ok()));
    // The imports answer with a bool rather than ok(); false is an ordinary value here, not an
    // error.
    ON_CALL(icons, ImportIcon).WillByDefault(Return(false));
    ON_CALL(categories, ImportCategory).WillByDefault(Return(false));
    ON_CALL(vendors, ImportVendor).WillByDefault(Return(false));
    ON_CALL(devices, ImportDevice).WillByDefault(Return(false));
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor. The body
  // runs before the members are destroyed, so service_ still exists while its directory goes.
  ~BackupServiceTest() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The arguments fill the aggregate by position, so their order has to follow the fields of
  // BackupServiceDeps. The clock is passed as a lambda over this fixture, so a test that changes
  // `clock` also changes the time seen by a service already built.
  BackupServiceDeps deps() {
    return BackupServiceDeps{configurationService,
                             network,
                             controllers,
                             buses,
                             rooms,
                             instances,
                             auth,
                             devices,
                             icons,
                             vendors,
                             categories,
                             system,
                             repository,
                             vimbrel,
                             [this] { return clock; },
                             newUUID};
  }
  // Later calls return the same instance, so changing newUUID after the first call does not
  // rebuild the service.
  BackupServiceImpl& service() {
    if (!service_) service_ = std::make_unique<BackupServiceImpl>(configuration, deps());
    return *service_;
  }

  config::Configuration configuration;
  NiceMock<zorian::testing::MockConfigurationService> configurationService;
  NiceMock<zorian::testing::MockNetworkService> network;
  zorian::testing::EventRecorder events;
  // Takes a reference to `events`, which must therefore be declared, and so constructed, before
  // it.
  zorian::testing::RecordingControllerService controllers{events};
  NiceMock<zorian::testing::MockHardwareBusService> buses;
  NiceMock<zorian::testing::MockRoomService> rooms;
  NiceMock<zorian::testing::MockInstanceService> instances;
  NiceMock<zorian::testing::MockAuthService> auth;
  NiceMock<zorian::testing::MockDeviceService> devices;
  NiceMock<zorian::testing::MockIconService> icons;
  NiceMock<zorian::testing::MockVendorService> vendors;
  NiceMock<zorian::testing::MockCategoryService> categories;
  NiceMock<zorian::testing::MockSystemService> system;
  NiceMock<zorian::testing::MockRepositoryService> repository;
  NiceMock<zorian::testing::MockVimbrelSyncService> vimbrel;
  // A fixed instant in Unix seconds, so times taken from the service's clock do not depend on the
  // machine.
  Time clock = Time::FromUnix(1700000000);
  // Left empty, it makes StoreLocalBackup fall back to catalogue::NewRandomUUID; a test assigns it
  // to fix the identifier or to make its generation fail.
  std::function<Result<std::string>()> newUUID;

 private:
  std::string root_;
  // Declared last so that it is destroyed first, while the mocks and the clock it was given still
  // exist.
  std::unique_ptr<BackupServiceImpl> service_;
};

}  // namespace zorian::service::backups
