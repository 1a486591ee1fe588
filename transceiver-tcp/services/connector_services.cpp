/*
 * Supplies what PollingService needs to serve Modbus TCP, raw TCP and HTTP. Each service is given
 * a factory that runs when an instance is scheduled: it checks that settings and queries are
 * present, copies them, creates a client and returns all of it as one InstanceConnector.
 * PollingService then lists the connector's queries and runs them by name, in cycles or for a
 * command. Cycles of different queries and commands can overlap on one connector: the query maps
 * are const and need no lock, while the client is called from all those threads.
 */
#include "transceiver-tcp/services/connector_services.h"

#include "core/pkg/logger/logger.h"
#include "core/pkg/sharedtypes/enums.h"
#include "transceiver-tcp/query/connector_queries.h"

namespace zorian::tcp {
namespace {

// The queries of a connector, copied: the tasks never share the template.
template <typename Query>
std::map<std::string, const DeviceQueryBase*> baseView(
    const std::map<std::string, Query>& queries) {
  // The result borrows: its pointers lead into `queries`, so it is valid only while the connector
  // that owns that map lives.
  std::map<std::string, const DeviceQueryBase*> out;
  // The structured binding is a reference, so &q is the address of the map's own element; looping
  // by value would store pointers to a copy that dies with each pass.
  for (const auto& [name, q] : queries) out[name] = &q;
  return out;
}

// A cycle and a command take different functions here: only the command is given parameters, so a
// scheduled run works from the query alone.
class ModbusConnector final : public InstanceConnector {
 public:
  ModbusConnector(std::map<std::string, DeviceQueryTCPModbusTCP> queries,
                  std::unique_ptr<ModbusClient> client)
      : queries_(std::move(queries)), client_(std::move(client)) {}
  std::map<std::string, const DeviceQueryBase*> Queries() const override {
    return baseView(queries_);
  }
  bool Schedulable(const std::string&) const override { return true; }
  QueryRun RunCycle(const std::string& name) override {
    // at() throws for an unknown name. PollingService passes only names that it took from
    // Queries() or looked up there first, and a new caller must do the same.
    return RunModbusQuery(*client_, queries_.at(name));
  }
  QueryRun RunCommand(const std::string& name, const Dynamic& params) override {
    return RunModbusCommand(*client_, queries_.at(name), params);
  }

 private:
  // Const, so the pointers handed out by Queries() stay valid and several threads can read the map
  // at once.
  const std::map<std::string, DeviceQueryTCPModbusTCP> queries_;
  std::unique_ptr<ModbusClient> client_;
};

// Cycles and commands share one function; a cycle passes a default Dynamic where a command passes
// its parameters.
class RawConnector final : public InstanceConnector {
 public:
  RawConnector(std::map<std::string, DeviceQueryTCPRaw> queries, std::unique_ptr<RawClient> client)
      : queries_(std::move(queries)), client_(std::move(client)) {}
  std::map<std::string, const DeviceQueryBase*> Queries() const override {
    return baseView(queries_);
  }
  // Here the query's own flag decides, unlike in the other two connectors, so an unflagged query
  // runs only when a command names it.
  bool Schedulable(const std::string& name) const override { return queries_.at(name).Scheduled; }
  QueryRun RunCycle(const std::string& name) override {
    return RunRawQuery(*client_, name, queries_.at(name), Dynamic());
  }
  QueryRun RunCommand(const std::string& name, const Dynamic& params) override {
    return RunRawQuery(*client_, name, queries_.at(name), params);
  }

 private:
  const std::map<std::string, DeviceQueryTCPRaw> queries_;
  std::unique_ptr<RawClient> client_;
};

// An exchange that did not complete (as against an answer with another
// status, which the run has logged already).
void logTransportFailure(const QueryRun& run) {
  // The causes tell the two kinds of failure apart: an error without causes is not logged again
  // here. The check also protects front(), which needs a non-empty list.
  if (run.Err && !run.Err->causes().empty())
    log::Errorf("error performing query: {}", run.Err->causes().front());
}

class HTTPConnector final : public InstanceConnector {
 public:
  HTTPConnector(std::map<std::string, DeviceQueryTCPHTTP> queries, HTTPParameters parameters,
                std::unique_ptr<HTTPClient> client)
      : queries_(std::move(queries)),
        parameters_(std::move(parameters)),
        client_(std::move(client)) {}
  std::map<std::string, const DeviceQueryBase*> Queries() const override {
    return baseView(queries_);
  }
  bool Schedulable(const std::string&) const override { return true; }
  QueryRun RunCycle(const std::string& name) override {
    QueryRun run = RunHTTPQuery(*client_, queries_.at(name), parameters_);
    logTransportFailure(run);
    // Err is dropped on purpose: the polling loop reads only the outcomes, and a transport failure
    // has just been logged.
    return {.Outcomes = std::move(run.Outcomes)};
  }
  // The command's own parameters play no part.
  QueryRun RunCommand(const std::string& name, const Dynamic&) override {
    QueryRun run = RunHTTPQuery(*client_, queries_.at(name), parameters_);
    logTransportFailure(run);
    // Err stays in the run, unlike in RunCycle, because PerformQuery turns it into the command's
    // failure.
    return run;
  }

 private:
  const std::map<std::string, DeviceQueryTCPHTTP> queries_;
  // Copied when the instance is scheduled, so changed parameters take effect only once it is
  // scheduled again.
  const HTTPParameters parameters_;
  std::unique_ptr<HTTPClient> client_;
};

// For instance 31 without Modbus settings the text is "instance 31: no settings of connector
// tcpModbusTCP".
Error missing(const InstanceDTO& instance, const char* what, const std::string& connector) {
  return errorf("instance {}: no {} of connector {}", instance.General.InstanceID, what, connector);
}

}  // namespace

std::unique_ptr<ConnectorService> NewModbusService(ModbusClientOptions options) {
  // The factory outlives this call, since the service keeps it and runs it at each scheduling, so
  // it captures the options by value. With answerFailedInputs, PerformQuery also answers named
  // inputs that failed; with warnOnUnknownStop, stopping an unknown id is logged. The other two
  // services leave both at their defaults.
  return std::make_unique<PollingService>(
      PollingServiceOptions{.name = "modbus",
                            .connector = connector_type::TCPModbusTCP,
                            .warnOnUnknownStop = true,
                            .answerFailedInputs = true},
      [options](const InstanceDTO& instance) -> Result<std::shared_ptr<InstanceConnector>> {
        const auto& settings = instance.Configuration.ConnectorSettings.TCPModbusTCP;
        const auto& connector = instance.Device.Template.Connectors.TCPModbusTCP;
        // Both optional parts are tested before they are dereferenced below. A failure here makes
        // ScheduleInstance return before it has started a thread or registered the id.
        if (!settings) return fail(missing(instance, "settings", connector_type::TCPModbusTCP));
        if (!connector) return fail(missing(instance, "queries", connector_type::TCPModbusTCP));
        log::Debugf("scheduled modbus instance with ID: {}", instance.General.InstanceID);
        // The iterator pair copies each query out of the template, so the connector holds no
        // reference to the instance, which need only live for the scheduling call.
        return std::make_shared<ModbusConnector>(
            std::map<std::string, DeviceQueryTCPModbusTCP>(connector->Queries.begin(),
                                                           connector->Queries.end()),
            std::make_unique<ModbusClientImpl>(settings->Settings.Address, settings->Settings.Port,
                                               settings->Settings.SlaveID, options));
      });
}

std::unique_ptr<ConnectorService> NewRAWService(RawClientOptions options) {
  return std::make_unique<PollingService>(
      PollingServiceOptions{.name = "raw service", .connector = connector_type::TCPRaw},
      [options](const InstanceDTO& instance) -> Result<std::shared_ptr<InstanceConnector>> {
        const auto& settings = instance.Configuration.ConnectorSettings.TCPRaw;
        const auto& connector = instance.Device.Template.Connectors.TCPRaw;
        if (!settings) return fail(missing(instance, "settings", connector_type::TCPRaw));
        if (!connector) return fail(missing(instance, "queries", connector_type::TCPRaw));
        // A new client is made for each scheduled instance, so two instances do not share one even
        // if their address and port are equal.
        return std::make_shared<RawConnector>(
            std::map<std::string, DeviceQueryTCPRaw>(connector->Queries.begin(),
                                                     connector->Queries.end()),
            std::make_unique<RawClientImpl>(settings->Settings.Address, settings->Settings.Port,
                                            options));
      });
}

std::unique_ptr<ConnectorService> NewHTTPService(HTTPClientOptions options) {
  return std::make_unique<PollingService>(
      PollingServiceOptions{.name = "http service", .connector = connector_type::TCPHTTP},
      [options](const InstanceDTO& instance) -> Result<std::shared_ptr<InstanceConnector>> {
        const auto& settings = instance.Configuration.ConnectorSettings.TCPHTTP;
        const auto& connector = instance.Device.Template.Connectors.TCPHTTP;
        if (!settings) return fail(missing(instance, "settings", connector_type::TCPHTTP));
        if (!connector) return fail(missing(instance, "queries", connector_type::TCPHTTP));
        // The queries come from the device template but the parameters from the instance's
        // configuration, so instances with the same queries can still send different parameters.
        return std::make_shared<HTTPConnector>(
            std::map<std::string, DeviceQueryTCPHTTP>(connector->Queries.begin(),
                                                      connector->Queries.end()),
            HTTPParameters(settings->Parameters.begin(), settings->Parameters.end()),
            std::make_unique<HTTPClientImpl>(settings->Settings.Url, options));
      });
}

}  // namespace zorian::tcp
