/*
 * Starts the gateway's core daemon and takes it down again, all within one call of COMDaemon::Run.
 * Control goes from logging to the two stores, the board, the device identity, the services, the
 * controllers' callback servers and finally the REST API, then waits for signals. The services are
 * locals of Run that refer to one another, so the order of declaration is the order of dependency
 * and, reversed, that of destruction. The helpers before Run wait for a store, load the
 * configuration and fit the auth service to the two interfaces the router asks.
 */
#include "core/internal/daemon/com_daemon.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/internal/identity/connect.h"
#include "core/internal/logwriter/com_log_writer.h"
#include "core/internal/logwriter/standard_logger.h"
#include "core/internal/ovcache/output_value_cache.h"
#include "core/internal/service/app/archives/template_archive_service_impl.h"
#include "core/internal/service/app/auth/auth_service_impl.h"
#include "core/internal/service/app/auth/first_account.h"
#include "core/internal/service/app/backups/backup_scheduler.h"
#include "core/internal/service/app/backups/backup_service_impl.h"
#include "core/internal/service/app/buses/hardware_bus_service_impl.h"
#include "core/internal/service/app/buses/hardware_service_impl.h"
#include "core/internal/service/app/catalogue/category_service_impl.h"
#include "core/internal/service/app/catalogue/device_service_impl.h"
#include "core/internal/service/app/catalogue/icon_service_impl.h"
#include "core/internal/service/app/catalogue/vendor_service_impl.h"
#include "core/internal/service/app/cloud/vimbrel_client_impl.h"
#include "core/internal/service/app/cloudsync/vimbrel_sync_service_impl.h"
#include "core/internal/service/app/controllers/hc2/fibaro_hc2_client_impl.h"
#include "core/internal/service/app/controllers/hc2/fibaro_hc2_server.h"
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_client_impl.h"
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_server.h"
#include "core/internal/service/app/controllers/riri/riri_client.h"
#include "core/internal/service/app/controllers/riri/riri_scheduler.h"
#include "core/internal/service/app/controllers/passwords/controller_passwords.h"
#include "core/internal/service/app/controllers/service/controller_service_impl.h"
#include "core/internal/service/app/eventlog/log_service_impl.h"
#include "core/internal/service/app/instances/instance_service_impl.h"
#include "core/internal/service/app/instances/zorian_ipc_impl.h"
#include "core/internal/service/app/network/network_service_impl.h"
#include "core/internal/service/app/repository/repository_service_impl.h"
#include "core/internal/service/app/rooms/configuration_service_impl.h"
#include "core/internal/service/app/rooms/room_service_impl.h"
#include "core/internal/service/app/system/system_service_impl.h"
#include "core/internal/service/app/system/time_zone_synchroniser.h"
#include "core/internal/service/errors.h"
#include "core/internal/storage/influx_accessor.h"
#include "core/internal/storage/instance_cache.h"
#include "core/internal/storage/mariadb_accessor.h"
#include "core/internal/webserver/api_server.h"
#include "core/internal/webserver/route_map.h"
#include "core/pkg/config/configuration_provider.h"
#include "core/pkg/config/secrets.h"
#include "core/pkg/crypto/random.h"
#include "core/pkg/httpclient/http_client.h"
#include "core/pkg/i2c/i2c_stub.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/loopbackclient/client.h"
#include "core/pkg/process/process_runner.h"
#include "core/pkg/utils/strings.h"

namespace zorian::daemon {
namespace fs = std::filesystem;

namespace {

// How a wait for a store ended. Stopped is no failure: Run answers it with ok(), so a stop during
// start-up counts as orderly.
enum class Wait { Ready, Stopped };

// Asks `probe` every second until it answers ready, while watching for a
// stop signal. The prober runs on a thread of its own that owns what it
// probes, so an abandoned wait leaves nothing dangling. Reload signals that
// arrive meanwhile are consumed: they change nothing.
Wait waitUntilReady(SignalQueue& signals, std::function<Result<bool>()> probe,
                    std::function<void(const std::optional<Error>&)> onNotReady) {
  // Both flags are held by shared pointers copied into the thread, because this function may
  // return while the prober is still inside a probe or its sleep. Flags on the stack would then be
  // gone when the thread next reads them.
  auto ready = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Detached, not joined: a probe can hang for as long as a connection attempt takes, and a join
  // would hold up the stop for that time.
  std::thread([probe = std::move(probe), onNotReady = std::move(onNotReady), ready, stop] {
    while (!*stop) {
      auto state = probe();
      // Ready needs both a successful probe and a true value. An error and a plain "not yet" each
      // lead to another try.
      if (state && *state) {
        *ready = true;
        return;
      }
      // Runs on the prober's thread. The callback gets the probe's error, or nullopt when the
      // store answered without being ready. It may be empty, as for the time-series store, and
      // calling an empty std::function would throw.
      if (onNotReady) onNotReady(state ? std::nullopt : std::optional<Error>(state.error()));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
  for (;;) {
    // Looked at before the signals, so if the store is ready just as a stop arrives, Ready wins
    // and the signal stays queued for the next reader.
    if (*ready) return Wait::Ready;
    // The short timeout also sets how soon readiness is noticed, about 50 ms after the prober sets
    // it. A signal that is no stop falls through to the next turn of the loop.
    if (auto sig = signals.Next(std::chrono::milliseconds(50)); sig && SignalQueue::IsStop(*sig)) {
      *stop = true;
      log::Debugf("daemon: received signal: {}", SignalName(*sig));
      log::Debug("daemon: terminated");
      return Wait::Stopped;
    }
  }
}

// Creates both log directories. One that exists already is no error for create_directories. The
// chmod is separate because the mode of a new directory depends on the process's umask, and it
// also applies to a directory left from an earlier run.
Status makeLogDirectories(const DaemonPaths& paths) {
  for (const auto& dir : {paths.LogDir(), paths.HardwareLogDir()}) {
    // The error_code overload reports a failure here as a value, where the other overload would
    // throw through Run.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return failf("mkdir {}: {}", dir, ec.message());
    ::chmod(dir.c_str(), 0755);
  }
  return ok();
}

// Gives a configuration in every case: a load error becomes a warning, and the daemon goes on with
// what the provider returned beside it. Run calls this before log::Setup, because the log level is
// itself part of the configuration.
config::Configuration loadConfiguration(const DaemonPaths& paths) {
  config::ConfigurationProvider provider({
      .searchDirectories = {".", paths.ConfigDir()},
      .lookupEnv = [](const std::string& name) -> std::optional<std::string> {
        // getenv gives null for an unset variable, and a std::string must not be built from null.
        // A variable set to an empty value is passed on as an empty string, which differs from
        // nullopt.
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      },
      .decrypter =
          std::make_shared<config::ConfigurationKeyDecrypter>(paths.ConfigurationKeyFile()),
  });
  auto loaded = provider.Load();
  if (loaded.error) log::Warning(config::LoadErrorWarning(*loaded.error));
  return loaded.configuration;
}

// "zoRIAN SN: %v" shows characters 7 to 12 of the serial in upper case.
std::string shortSerial(const std::string& serial) {
  // For example "0123456789abcdef" gives "6789AB". A serial of six characters or fewer is shown
  // whole, since at exactly six the substring would be empty and below six substr would throw.
  return utils::Upper(serial.size() > 6 ? serial.substr(6, 6) : serial);
}

// Answers the router's token check with the auth service.
class AuthTokenVerifier final : public http::TokenVerifier {
 public:
  // Holds a reference, so the auth service must outlive the router that shares this object. In Run
  // it does, being declared earlier.
  explicit AuthTokenVerifier(service::AuthService& auth) : auth_(auth) {}
  http::TokenCheck VerifyToken(std::string_view token) override {
    auto verified = auth_.VerifyToken(std::string(token));
    // A refused token gives a default TokenCheck, without the user name, so nothing later can
    // mistake it for a known caller.
    if (!verified.Valid) return {};
    return {true, verified.Username};
  }

 private:
  service::AuthService& auth_;
};

// Answers the per-route admin check from the account store: an unknown user
// is no admin.
class AccountAdminChecker final : public http::AdminChecker {
 public:
  explicit AccountAdminChecker(service::AuthService& auth) : auth_(auth) {}
  Result<bool> IsAdmin(std::string_view userName) override {
    auto user = auth_.GetUserByUsername(std::string(userName));
    if (!user) {
      // "No such user" is an answer, false, while any other failure is passed on as an error. The
      // router can thus tell a refusal from a check that could not be made.
      if (is(user.error(), service::ErrNotFound)) return false;
      return fail(user.error());
    }
    return user->IsAdmin;
  }

 private:
  service::AuthService& auth_;
};

}  // namespace

// Blocks the calling thread from start-up to shutdown. TRY returns from here with the error of a
// failed step, and the locals built up to then are destroyed in reverse order.
Status COMDaemon::Run(SignalQueue& signals) {
  // Logging comes first so that every later step can report.
  TRY(makeLogDirectories(paths_));
  const config::Configuration cfg = loadConfiguration(paths_);
  // The cap keeps the cast from getting a number above 6: a configured 9 becomes 6, while 3 stays
  // 3.
  log::Setup({.level = static_cast<log::Level>(std::min(cfg.LogLevel, 6u)),
              .filePath = paths_.CoreLogFile()});
  log::Debugf("started daemon: {}", "zorian-api-com");

  // The relational store: wait for it, then bring its schema up to date.
  auto db = std::make_shared<storage::MySQLAccessor>(storage::MySQLAccessorOptions{
      .migrationPath = cfg.DBMigrationsPath,
      .host = cfg.DBHost,
      .user = cfg.DBUser,
      .password = cfg.DBPassword,
      .dbName = cfg.DBName,
  });
  // The probe captures the shared pointer by value, so a prober left behind by a stop keeps the
  // accessor alive until its last probe has ended, even after Run has returned.
  if (waitUntilReady(
          signals, [db] { return db->GetConnectionState(); },
          [](const std::optional<Error>& err) {
            // Without an error the store answered but was not ready yet, and the line then ends in
            // "<nil>".
            log::Infof("Waiting for MySQL, error: {}", err ? err->message() : "<nil>");
          }) == Wait::Stopped) {
    return ok();
  }
  log::Info("mySQL ready");
  // Comes after the wait, since it needs a store that answers, and before any service is built
  // that could read a table.
  TRY(db->InitializeDatabase());
  // Every service reaches the store through the instance cache, so that each
  // instance write drops what it keeps; a support tunnel tells it when rows
  // may change from outside.
  storage::OutsideAccess outsideAccess;
  // The one accessor fills both store parameters. outsideAccess is declared before the cache
  // because the cache is given its address, and the system service below gets the same object.
  storage::InstanceCache store(*db, *db, &outsideAccess);

  // The time-series store: wait for it, then make sure its database exists.
  std::shared_ptr<storage::TimeSeriesAccessor> series = storage::NewInfluxAccessor({
      .url = "http://" + cfg.InfluxHost,
      .user = cfg.InfluxUser,
      .password = cfg.InfluxPassword,
      .database = cfg.InfluxDBName,
      .retention = cfg.InfluxDBRetention,
      .asyncWrites = true,
  });
  // No callback is given here, so this wait logs nothing while the time-series store is not ready.
  if (waitUntilReady(signals, [series] { return series->GetConnectionState(); }, {}) ==
      Wait::Stopped) {
    return ok();
  }
  TRY(series->InitializeDatabase());
  log::Info("influx ready");

  // The board: buses and lines the identity and the peripherals need.
  Board board;
  // Comes before InitHostHardware, which counts on "i2c-stub" being registered already.
  if (auto st = i2c::RegisterI2CStub(board.i2c); !st) {
    log::Errorf("critical error: register i2c-stub: {}", st.error().message());
    return st;
  }
  // The address is narrowed to eight bits here and again for the identity below, so that a
  // simulated element and the connection to it use the same value.
  if (auto st = InitHostHardware(board, simulation_, cfg.CryptoI2CPort,
                                 static_cast<uint8_t>(cfg.CryptoI2CDeviceAddress));
      !st) {
    log::Errorf("critical error: init host hardware: {}", st.error().message());
    return st;
  }

  // The device identity, before any service that reports it.
  auto identity = hardwareauth::ConnectToAuthDevice(
      board.i2c, {.port = cfg.CryptoI2CPort,
                  .address = static_cast<uint8_t>(cfg.CryptoI2CDeviceAddress),
                  .keyFilePath = cfg.CryptoFallbackPrivateKeyPath,
                  .snOverride = cfg.CryptoSNOverride,
                  .sysRoot = board.sysRoot});
  // Without an identity the daemon does not start: the cloud client below is built on this object
  // and on its serial number. The error is logged here as well as returned.
  if (!identity) {
    log::Errorf("critical error: could not establish connection with cryptographic chip: {}",
                identity.error().message());
    return fail(identity.error());
  }
  auto serial = (*identity)->GetZorianSerialNumber();
  if (!serial) {
    log::Errorf("critical error: could not get serial number: {}", serial.error().message());
    return fail(serial.error());
  }
  // Read this early so that a failure ends the start-up before any service exists. The value is
  // handed to the system service further down.
  auto revision = (*identity)->GetHardwareRevision();
  if (!revision) {
    log::Errorf("critical error: could not get hardware revision: {}", revision.error().message());
    return fail(revision.error());
  }
  log::Infof("zoRIAN SN: {}", shortSerial(*serial));

  // Every service, once, in dependency order. Destroyed in reverse.
  service::eventlog::LogServiceImpl logService(paths_.HardwareLogDir(), store);
  // The writer refers to logService and eventLog is given the writer's address, so these three
  // must keep this order.
  logwriter::COMLogWriter comLogWriter(logService);
  auto eventLog = logwriter::NewStandardLogger(&comLogWriter);
  auto network = TRY(service::NewNetworkService());
  // One loopback client for every call to the transceiver daemons.
  std::shared_ptr<loopback::Client> transceiverClient = loopback::NewClient();
  // Uses the client by reference, while the router's dependencies share ownership of the same
  // client further down.
  service::ZorianIPCImpl ipc(*transceiverClient, cfg);
  service::rooms::ConfigurationServiceImpl configurationService(store);
  crypto::SecureRandom random;
  // The key must be settled before the auth service is built with it. random is declared ahead of
  // both, since this call and the service each draw on it.
  std::string tokenKey =
      TRY_WRAP(config::LoadOrCreateTokenKey(paths_.TokenKeyFile(), random), "token signing key");
  service::AuthServiceImpl auth(tokenKey, store, random);
  service::buses::HardwareBusServiceImpl busService(store, ipc, *eventLog);
  service::rooms::RoomServiceImpl roomService(store);
  service::catalogue::IconServiceImpl iconService(store, cfg.IconsPath);
  // The gateway runs without them; the templates' icons are then missing.
  if (auto st = iconService.InstallBuiltinIconFiles(); !st)
    log::Errorf("cannot write the built-in icons: {}", st.error().message());
  service::catalogue::CategoryServiceImpl categoryService(store);
  service::catalogue::DeviceServiceImpl deviceService(store);
  service::catalogue::VendorServiceImpl vendorService(store);
  service::archives::TemplateArchiveServiceImpl archiveService(
      store, categoryService, vendorService, deviceService, iconService);
  // The cloud: its client, the template repository and the synchronisation.
  auto cloudHttp = httpclient::NewClient(service::cloud::VimbrelClientImpl::HttpOptions());
  // The first star opens the Result, the second the pointer in it. The client gets the identity
  // object itself, which stays alive because identity was declared earlier.
  service::cloud::VimbrelClientImpl vimbrelClient(*cloudHttp, **identity,
                                                  {.vimbrelURL = cfg.VimbrelURL,
                                                   .serialNumber = *serial,
                                                   .legacyMode = cfg.LegacyMode,
                                                   .legacyKey = cfg.LegacyKey});
  service::repository::RepositoryServiceImpl repositoryService(store, archiveService,
                                                               vimbrelClient);
  // Only built here. Its scheduler starts near the end of the start-up, once the services around
  // it exist.
  service::cloudsync::VimbrelSyncServiceImpl syncService(
      store, vimbrelClient, {.interval = cfg.RepositoryUpdateInterval});
  // Shared by the system and the controller services, so that in simulation both find their
  // programs under the same tool directory.
  ProcessRunnerImpl runner(board.toolRoot);
  auto systemClient = httpclient::NewClient();
  service::SystemServiceImpl systemService(cfg,
                                           {.dbAccessor = store,
                                            .timeSeriesAccessor = *series,
                                            .syncService = &syncService,
                                            .networkService = *network,
                                            .ipcService = &ipc,
                                            .runner = runner,
                                            .httpClient = *systemClient,
                                            .outsideAccess = &outsideAccess},
                                           {.sysRoot = board.sysRoot});
  // The controllers: the Fibaro clients, two RIRI clients (connection
  // checks, and the reporting workers), the workers' scheduler and the
  // service. Their passwords are sealed in the store under the configuration
  // key.
  auto controllerHttp = httpclient::NewClient();
  // Both Fibaro clients, and the one made later for the HC2 server, go through the same HTTP
  // client, so controllerHttp has to be declared before all of them.
  service::hc2::FibaroHC2ClientImpl hc2Client(*controllerHttp);
  service::hc3::FibaroHC3ClientImpl hc3Client(*controllerHttp);
  auto ririHttp = httpclient::NewClient(service::riri::RIRIClientImpl::HttpOptions());
  service::riri::RIRIClientImpl ririClient(*ririHttp, cfg.RIRIUrl);
  service::riri::RIRIClientImpl ririWorkerClient(*ririHttp, cfg.RIRIUrl);
  // Refers to the worker client, not to the one used for connection checks, and must be declared
  // after it.
  service::riri::RIRIScheduler ririScheduler(ririWorkerClient);
  service::controllers::ControllerPasswords controllerPasswords(paths_.ConfigurationKeyFile(),
                                                                random);
  service::controllers::ControllerServiceImpl controllerService({.configuration = cfg},
                                                                {.dbAccessor = store,
                                                                 .fibaroHC2Client = hc2Client,
                                                                 .fibaroHC3Client = hc3Client,
                                                                 .ririClient = ririClient,
                                                                 .ririScheduler = ririScheduler,
                                                                 .processRunner = runner,
                                                                 .passwords = controllerPasswords});
  ovcache::OutputValueCache valueCache;
  // Gets the cache as its store, not the accessor beneath it. Handing it db would let instance
  // writes go past the cache and leave old entries in it.
  service::InstanceServiceImpl instanceService({.dbAccessor = &store,
                                                .timeSeriesAccessor = series.get(),
                                                .controllerService = &controllerService,
                                                .ipcService = &ipc,
                                                .vimbrelSyncService = &syncService,
                                                .outputValueCache = &valueCache});
  // Built after the services it refers to, which it takes by reference, so a service added to this
  // list must be declared above it.
  auto backupService = service::NewBackupService(cfg, {.configurationService = configurationService,
                                                       .networkService = *network,
                                                       .controllerService = controllerService,
                                                       .hardwareBusService = busService,
                                                       .roomService = roomService,
                                                       .instanceService = instanceService,
                                                       .authService = auth,
                                                       .deviceService = deviceService,
                                                       .iconService = iconService,
                                                       .vendorService = vendorService,
                                                       .categoryService = categoryService,
                                                       .systemService = systemService,
                                                       .repositoryService = repositoryService,
                                                       .vimbrelSyncService = syncService});
  // Done before the API listens, so that no request comes in until this step has succeeded. A
  // failure ends the start-up.
  TRY_WRAP(service::EnsureFirstAccount(auth, random, paths_.AdminPasswordFile()), "first account");
  // Sets the zone from the cloud once, retrying until it succeeds.
  service::TimezoneSynchroniser timezoneSynchroniser(
      [&vimbrelClient] { return vimbrelClient.GetTimeZoneData(); }, systemService);
  // From here on it works in the background with vimbrelClient and systemService, both declared
  // before it and still alive when it is stopped.
  timezoneSynchroniser.Start();

  // The board's peripherals, now that the services they serve exist.
  systemService.SetHardwareRevision(*revision);
  service::buses::HardwareServiceImpl hardware(*board.gpio);
  // Unlike the callback servers below, a failure here ends the start-up. The GPIO lines it uses
  // were filled in by InitHostHardware.
  TRY(hardware.EnablePeripherals());

  // The controllers' callback servers: one that cannot listen is logged, and
  // the gateway runs on without it. The HC2 server opens the stored
  // passwords to read slider positions.
  service::hc2::FibaroHC2ClientImpl hc2ServerClient(*controllerHttp);
  service::hc2::FibaroHC2Server hc2Server(static_cast<int>(cfg.FibaroHC2ListenPort), store,
                                          instanceService, hc2ServerClient, controllerPasswords);
  (void)hc2Server.Listen();
  auto hc3Server = service::hc3::NewFibaroHC3Server(cfg, instanceService, store);
  (void)hc3Server->Listen();
  // A failure is logged and the start-up goes on, so trouble with a controller does not keep the
  // REST API from starting.
  if (auto st = controllerService.InitSchedulers(); !st)
    log::Error("error initializing controller schedulers", {{"error", st.error().message()}});

  repositoryService.StartRepositoryUpdateScheduler(cfg.RepositoryUpdateInterval);
  syncService.StartVimbrelScheduler();
  // Automatic backups: one cycle now, then one per interval.
  auto backupScheduler = service::backups::NewBackupScheduler(
      (fs::path(cfg.BackupPath) / "checksum").string(), cfg.BackupAutomaticBackupInterval,
      *backupService, vimbrelClient);
  // The file path it was given is the backup path with "checksum" appended: "/data/backups" gives
  // "/data/backups/checksum".
  backupScheduler->Start();

  // The REST API, and only then healthy: health means the API answers.
  webserver::RouterDeps deps{
      .tokens = std::make_shared<AuthTokenVerifier>(auth),
      .transceiverPorts = {static_cast<uint16_t>(cfg.TransceiverRS485Port),
                           static_cast<uint16_t>(cfg.TransceiverTCPPort),
                           static_cast<uint16_t>(cfg.TransceiverDALIPort)},
      .transceiverClient = transceiverClient,
      .auth = &auth,
      .system = &systemService,
      .instances = &instanceService,
      .hardwareBuses = &busService,
      .logs = &logService,
      .rooms = &roomService,
      .controllers = &controllerService,
      .configuration = &configurationService,
      .catalogue = {.devices = &deviceService,
                    .categories = &categoryService,
                    .vendors = &vendorService,
                    .icons = &iconService,
                    .archives = &archiveService},
      .network = network.get(),
      .cloud = {.client = &vimbrelClient,
                .sync = &syncService,
                .repository = &repositoryService,
                .backups = backupService.get()},
      .admins = std::make_shared<AccountAdminChecker>(auth),
  };
  // The dependencies are mostly plain pointers to locals of Run. The router and the server are
  // declared after all of those, so they are destroyed first and do not outlive what they point
  // to.
  auto router = TRY(webserver::NewRouter(deps));
  webserver::APIServer api(static_cast<uint16_t>(cfg.COMPort), router);
  // Must return with the server running, because this thread goes on to wait for signals. If the
  // port cannot be opened, Run ends with the error and the system is not marked healthy.
  TRY(api.Listen());
  systemService.SetSystemHealthy(true);

  // Serve until a stop signal, then shut down in order.
  int stopSignal = 0;
  // Zero can stand for "no stop yet", since signal numbers start at 1.
  while (!stopSignal) {
    // The hour merely bounds one wait. When it passes without a signal the result is empty and the
    // loop waits again.
    auto sig = signals.Next(std::chrono::hours(1));
    if (!sig) continue;
    if (SignalQueue::IsStop(*sig)) {
      stopSignal = *sig;
    } else {
      // A reload signal leaves a log line and nothing more: the configuration is not read again,
      // so a change to it needs a restart.
      log::Debug("daemon config");
    }
  }
  log::Debugf("daemon: received signal: {}", SignalName(stopSignal));
  // The API goes first, so that requests stop coming in before the services behind it are wound
  // down. An error is logged and the shutdown carries on.
  if (auto st = api.Terminate(); !st)
    log::Errorf("daemon: server termination error: {}", st.error().message());
  (void)hc2Server.Terminate();
  if (auto st = hc3Server->Terminate(); !st)
    log::Errorf("daemon: fibaro HC3 server termination error: {}", st.error().message());
  // Notifications still waiting are dropped; then the RIRI workers end, so
  // none posts after the daemon has said it terminated.
  controllerService.StopNotifications();
  ririScheduler.Stop();
  // The background jobs are stopped while the services they call still exist, as the locals are
  // destroyed only after the return.
  repositoryService.StopRepositoryUpdateScheduler();
  syncService.StopVimbrelScheduler();
  timezoneSynchroniser.Stop();
  // Last, so that a cycle under way ends with its checksum file written.
  backupScheduler->Stop();
  log::Debug("daemon: terminated");
  // Destruction now runs from the router and the API back through the services to the board and
  // the stores.
  return ok();
}

}  // namespace zorian::daemon
