#pragma once
// ControllerServiceImpl: the controllers (Fibaro HC2, Fibaro HC3, RIRI) over
// the relational store, the three clients and the RIRI scheduler.
//
// Design: no state between calls; every operation reads what it needs from
// the store and goes step by step, returning the first error and undoing
// nothing. Controller passwords are encrypted under the configuration key
// before a row is written and decrypted after one is read, so the clients
// and the callers (backups) see them in clear and the store never does.
// Outside programs (the discovery script, `ip`) run through the process
// runner from argument vectors, never through a shell with outside text.
//
// Threads: the operations run in request tasks, several at once; the service
// takes no lock. The clients, the scheduler and the store are safe for
// concurrent use.
//
// The change notifications go to a ControllerNotifier of its own, which
// pushes them to each controller on that controller's bounded executor; the
// caller waits only for the store reads that find the linked controllers.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/internal/service/app/controllers/hc2/fibaro_hc2_client.h"
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_client.h"
#include "core/internal/service/app/controllers/notification/controller_notifier.h"
#include "core/internal/service/app/controllers/riri/riri_client.h"
#include "core/internal/service/app/controllers/riri/riri_scheduler.h"
#include "core/internal/service/app/controllers/passwords/controller_passwords.h"
#include "core/internal/service/controller_service.h"
#include "core/internal/storage/accessor.h"
#include "core/pkg/config/configuration.h"
#include "core/pkg/process/process_runner.h"

namespace zorian::service::controllers {

inline constexpr std::string_view kFibaroFinderScript =
    "/usr/local/lib/zorian/scripts/fibaro_finder.sh";

struct ControllerServiceSettings {
  // The daemon's settings: fibaroHC2ListenPort, fibaroHC3ListenPort and
  // iconsPath are read from it.
  config::Configuration configuration;
  // The script that lists the Fibaro controllers on the local network, run
  // by /bin/bash as it stands (never below the runner's tool root).
  std::string fibaroFinderScript = std::string(kFibaroFinderScript);
  std::chrono::milliseconds discoveryTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds ipTimeout{std::chrono::seconds(5)};
  // Each controller's notification executor.
  notification::ControllerExecutorLimits notificationLimits;
};

// Everything the service is built from; each must outlive it.
struct ControllerServiceDeps {
  storage::Accessor& dbAccessor;
  hc2::FibaroHC2Client& fibaroHC2Client;
  hc3::FibaroHC3Client& fibaroHC3Client;
  // Used for connection checks only; the workers have a client of their own.
  riri::RIRIClient& ririClient;
  riri::RIRIScheduler& ririScheduler;
  ProcessRunner& processRunner;
  ControllerPasswords& passwords;
};

class ControllerServiceImpl : public ControllerService {
 public:
  ControllerServiceImpl(ControllerServiceSettings settings, ControllerServiceDeps deps);
  // StopNotifications().
  ~ControllerServiceImpl() override;

  Status NotifyInstanceVariableChange(const model::Instance& instance,
                                      const model::Variable& variable) override;
  Status NotifyInstanceStateChange(const model::Instance& instance, int32_t state) override;
  // Drops the notifications still waiting and waits for those in progress;
  // later changes are dropped. For the daemon's shutdown.
  void StopNotifications();
  // Waits until no notification waits or runs; false when `timeout` passed
  // first.
  bool WaitForNotifications(std::chrono::milliseconds timeout);

  Result<int32_t> CreateController(const model::ControllerType& type, const std::string& name,
                                   const model::ControllerSettings& settings) override;
  Status UpdateController(int32_t id, const model::ControllerType& type, const std::string& name,
                          const model::ControllerSettings& settings) override;
  Status RemoveController(int32_t id) override;
  Result<model::ControllerInfo> GetControllerInfo(
      const model::ControllerType& type, const model::ControllerSettings& settings) override;
  Result<std::vector<DiscoveredController>> DiscoverControllers(
      const std::vector<model::ControllerType>& types) override;
  Status InitSchedulers() override;
  Status CreateDeviceForInstance(int32_t controllerId, int32_t instanceId,
                                 const ControllerDeviceParams& params) override;
  Status RemoveDeviceForInstance(int32_t controllerId, int32_t instanceId) override;
  Result<ControllerDevicePreview> PreviewDeviceForInstance(int32_t controllerId,
                                                           int32_t instanceId) override;
  Status SynchronizeRooms(int32_t controllerId) override;

  Result<std::vector<model::Controller>> GetControllers() override;
  Result<model::Controller> GetController(int32_t controllerId) override;
  Result<std::vector<model::ControllerIconXref>> GetControllerIconXrefByControllerID(
      int32_t controllerId) override;
  Result<std::vector<model::ControllerInstanceXref>> GetControllerInstanceXrefByControllerID(
      int32_t controllerId) override;
  Result<std::vector<model::ControllerRoomXref>> GetControllerRoomXrefByControllerID(
      int32_t controllerId) override;
  Result<std::vector<model::ControllerSectionXref>> GetControllerSectionXrefByControllerID(
      int32_t controllerId) override;

  Status RestoreControllerIcon(int32_t controllerId, const std::string& iconUUID,
                               int32_t controllerIconId) override;
  Status RestoreControllerInstance(int32_t controllerId, int32_t instanceId,
                                   int32_t controllerDeviceId,
                                   const model::ControllerInstanceXrefRIRIParams& riri) override;
  Status RestoreControllerRoom(int32_t controllerId, int32_t roomId,
                               int32_t controllerRoomId) override;
  Status RestoreControllerSection(int32_t controllerId, int32_t sectionId,
                                  int32_t controllerSectionId) override;

  // The gateway's address as a controller at `controllerAddress` sees it:
  // the word after "src" in `ip route get`; empty when `ip` fails or names
  // none. An error only when `ip` cannot be run.
  Result<std::string> getRelativeZorianAddress(const std::string& controllerAddress);

 protected:
  storage::Accessor& store() { return deps_.dbAccessor; }
  hc2::FibaroHC2Client& hc2Client() { return deps_.fibaroHC2Client; }
  hc3::FibaroHC3Client& hc3Client() { return deps_.fibaroHC3Client; }
  riri::RIRIScheduler& ririScheduler() { return deps_.ririScheduler; }

 private:
  // Icons of an export: state id to icon row, and the panel's icons in order.
  struct ExportIcons {
    std::map<int32_t, model::Icon> states;
    std::vector<model::Icon> panel;
  };

  Result<model::Controller> storedRow(const model::Controller& clear);
  Result<model::Controller> clearRow(model::Controller stored);
  Result<model::ControllerInfo> checkFibaro(const model::ControllerType& type,
                                            const model::ControllerSettings& settings);
  // The interval, then the account.
  Status checkRIRI(const model::ControllerRIRISettings& settings);
  Status removeFibaroDevice(const model::Controller& controller, int32_t instanceId);
  Status deleteLinks(int32_t controllerId);

  Result<ExportIcons> exportIcons(const model::Instance& instance);
  int32_t exportRoom(int32_t controllerId, const model::Instance& instance);
  // The export's existing link, checked against the controller: an error
  // when its device still exists.
  template <typename Client, typename Settings>
  Status checkExisting(Client& client, const Settings& settings, int32_t controllerId,
                       int32_t instanceId);
  template <typename Client, typename Settings>
  Result<std::map<std::string, int32_t>> uploadIcons(Client& client, const Settings& settings,
                                                     int32_t controllerId,
                                                     const ExportIcons& icons);
  template <typename Client, typename Settings>
  Result<int32_t> uploadIcon(Client& client, const Settings& settings, int32_t controllerId,
                             const model::Icon& icon);
  template <typename Client, typename Settings>
  void createGlobalVariables(Client& client, const Settings& settings, int32_t deviceId,
                             const model::Instance& instance);
  Status exportHC2(const model::Controller& controller, const model::Instance& instance);
  Status exportHC3(const model::Controller& controller, const model::Instance& instance);
  Status exportRIRI(const model::Controller& controller, const model::Instance& instance,
                    const ControllerDeviceParams& params);

  ControllerServiceSettings settings_;
  ControllerServiceDeps deps_;
  // Last: its tasks end before the rest of the service goes.
  std::unique_ptr<notification::ControllerNotifier> notifier_;
};

}  // namespace zorian::service::controllers
