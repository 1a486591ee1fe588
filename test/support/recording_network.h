/*
 * Turns each configure call into one line of text in the shared EventSink and answers with a
 * status chosen by the test. The line is written before the answer is given, so a configuration
 * that is refused still shows up in the record. Nothing is remembered, so a configuration cannot
 * be read back from here.
 */
#pragma once
// The network service, recorded instead of applied: the LAN and Wi-Fi
// configurations it is given ("ConfigureLan ...", "ConfigureWlan ...") with
// results the test sets; the other calls fail.

#include <string>

#include "core/internal/service/network_service.h"
#include "test/support/event_recorder.h"

namespace zorian::testing {

class RecordingNetwork final : public service::NetworkService {
 public:
  explicit RecordingNetwork(EventSink& events) : events_(events) {}
  Status ConfigureLan(const service::NetworkLanConfig& c) override {
    // std::to_string writes a true IsUp as up=1, not up=true. An empty field still leaves its
    // label, as in "gw= dns=".
    events_.Add("ConfigureLan up=" + std::to_string(c.IsUp) + " mode=" + c.AddressResolveMode +
                " ip=" + c.IPAddress + " mask=" + c.Mask + " gw=" + c.Gateway + " dns=" + c.DNS);
    return lanResult;
  }
  Status ConfigureWlan(const service::NetworkWlanConfig& c) override {
    events_.Add("ConfigureWlan up=" + std::to_string(c.IsUp) + " mode=" + c.AddressResolveMode +
                " ssid=" + c.SSID + " password=" + c.Password + " key=" + c.KeyManagement +
                " ip=" + c.IPAddress);
    return wlanResult;
  }
  // These calls leave no event; code that reaches one sees the error "unused".
  Result<service::NetworkAPState> GetAccessPointState() override { return fail("unused"); }
  Result<service::NetworkLanConfig> GetLanConfiguration() override { return fail("unused"); }
  Result<service::NetworkLanState> GetLanState() override { return fail("unused"); }
  Result<service::NetworkWlanConfig> GetWlanConfiguration() override { return fail("unused"); }
  Result<service::NetworkWlanState> GetWlanState() override { return fail("unused"); }
  Result<service::NetworkWlanScan> ScanWlan() override { return fail("unused"); }
  Status StartAccessPoint(const service::NetworkAPConfig&) override { return fail("unused"); }
  Status StopAccessPoint() override { return fail("unused"); }

  // Given back on each call until the test assigns another status.
  Status lanResult = ok();
  Status wlanResult = ok();

 private:
  EventSink& events_;
};

}  // namespace zorian::testing
