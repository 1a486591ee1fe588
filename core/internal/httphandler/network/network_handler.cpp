/*
 * Answers the network routes by calling the network service and turning its records to and from
 * JSON, with one key list per record for both directions. Plain reads go through GetHandler, which
 * encodes what the service returns; posts that carry settings go through PostHandler, which
 * decodes the body before it calls the service. A body that can't be decoded is answered 400, a
 * failure of the service 500. The handlers hold a pointer to the service given at registration, so
 * it must outlive the routes.
 */
#include "core/internal/httphandler/network/network_handler.h"

#include <concepts>

#include "core/internal/httphandler/handler_support.h"
#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian::service {

// The transfer records carry exactly the service records' fields; these
// key lists are their wire form.
#define ZORIAN_VISIT(Type)                            \
  template <typename V, typename R>                   \
  requires std::same_as<std::remove_const_t<R>, Type> \
  static void Visit(V& v, R& r)

// R may be const or not and both match, so one list can serve encoding and decoding. The lists sit
// in the records' own namespace, where an unqualified Visit call finds them by argument-dependent
// lookup. The tests compare whole bodies with the keys in this order, so moving a line changes the
// answer.
ZORIAN_VISIT(NetworkLanConfig) {
  v("isUp", r.IsUp);
  v("addressResolveMode", r.AddressResolveMode);
  v("ipAddress", r.IPAddress);
  v("mask", r.Mask);
  v("gateway", r.Gateway);
  v("dns", r.DNS);
}
ZORIAN_VISIT(NetworkLanState) {
  v("isUp", r.IsUp);
  v("addressResolveMode", r.AddressResolveMode);
  v("ipAddress", r.IPAddress);
  v("mask", r.Mask);
  v("gateway", r.Gateway);
}
// The password is in the list, so a read answers it and a form posted back whole stores it again;
// without the key such a post would decode to an empty one.
ZORIAN_VISIT(NetworkWlanConfig) {
  v("isUp", r.IsUp);
  v("addressResolveMode", r.AddressResolveMode);
  v("ipAddress", r.IPAddress);
  v("mask", r.Mask);
  v("gateway", r.Gateway);
  v("dns", r.DNS);
  v("ssid", r.SSID);
  v("password", r.Password);
  v("keyManagement", r.KeyManagement);
}
ZORIAN_VISIT(NetworkWlanState) {
  v("isUp", r.IsUp);
  v("addressResolveMode", r.AddressResolveMode);
  v("mode", r.Mode);
  v("ssid", r.SSID);
  v("ipAddress", r.IPAddress);
  v("mask", r.Mask);
  v("gateway", r.Gateway);
  v("signalStrength", r.SignalStrength);
}
ZORIAN_VISIT(NetworkWlanScanNetwork) {
  v("ssid", r.SSID);
  v("signalStrength", r.SignalStrength);
  v("keyManagement", r.KeyManagement);
}
ZORIAN_VISIT(NetworkAPState) {
  v("isUp", r.IsUp);
  v("ssid", r.SSID);
  v("password", r.Password);
}
// What a start request can carry; an isUp in the body is an unknown key here and is ignored.
ZORIAN_VISIT(NetworkAPConfig) {
  v("ssid", r.SSID);
  v("password", r.Password);
}
#undef ZORIAN_VISIT

}  // namespace zorian::service

namespace zorian::httphandler {

using http::JsonReply;
using http::Reply;
using http::ReplyError;
using jsoncodec::OJ;

namespace {

// The body decoded into the route's record: unknown keys ignored, missing
// ones empty; anything else that is not that object is a decode error.
template <typename T>
Result<T> DecodeRecord(const http::Request& request, const char* name) {
  auto text = TRY(ReadBody(request));
  auto parsed = TRY(ParseJson(text));
  // Value-initialized, so a field whose key is absent still has a defined value: {"ssid":"Home"}
  // decodes with an empty password.
  T out{};
  TRY(jsoncodec::DecodeDocument(parsed, out, name));
  return out;
}

// Wraps a call that returns a record or an error. The lambda runs after this function has
// returned, so it holds the service's address and its own copy of call.
template <typename T, typename Call>
http::JsonHandler GetHandler(service::NetworkService& network, Call call) {
  return [network = &network, call](http::Request&) -> JsonReply {
    auto record = call(*network);
    if (!record) return ReplyError(500, record.error());
    return Reply(jsoncodec::Encode(*record));
  };
}

// The order decides the status: a bad body is answered 400 before the service is called and so
// changes nothing, while what the service refuses gives 500. The name is kept as a bare pointer,
// so pass a string literal or something else that lives as long as the handler.
template <typename T, typename Call>
http::JsonHandler PostHandler(service::NetworkService& network, const char* name, Call call) {
  return [network = &network, name, call](http::Request& request) -> JsonReply {
    auto record = DecodeRecord<T>(request, name);
    if (!record) return ReplyError(400, record.error());
    if (auto st = call(*network, *record); !st) return ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

}  // namespace

http::JsonHandler GetLanConfiguration(service::NetworkService& network) {
  return GetHandler<service::NetworkLanConfig>(
      network, [](service::NetworkService& n) { return n.GetLanConfiguration(); });
}

http::JsonHandler GetLanState(service::NetworkService& network) {
  return GetHandler<service::NetworkLanState>(
      network, [](service::NetworkService& n) { return n.GetLanState(); });
}

http::JsonHandler PostLanConfigure(service::NetworkService& network) {
  return PostHandler<service::NetworkLanConfig>(
      network, "NetworkLanConfigurationDTO",
      [](service::NetworkService& n, const service::NetworkLanConfig& c) {
        return n.ConfigureLan(c);
      });
}

// Does not use GetHandler, since the list has to be wrapped in an object under the key networks.
// The request is not read, so its body does not matter.
http::JsonHandler PostWlanScan(service::NetworkService& network) {
  return [network = &network](http::Request&) -> JsonReply {
    auto scan = network->ScanWlan();
    if (!scan) return ReplyError(500, scan.error());
    // An explicit array, so that a scan that finds nothing answers [] and not null.
    OJ networks = OJ::array();
    for (const auto& n : scan->Networks) networks.push_back(jsoncodec::Encode(n));
    OJ body = OJ::object();
    body["networks"] = std::move(networks);
    return Reply(std::move(body));
  };
}

http::JsonHandler GetWlanConfiguration(service::NetworkService& network) {
  return GetHandler<service::NetworkWlanConfig>(
      network, [](service::NetworkService& n) { return n.GetWlanConfiguration(); });
}

http::JsonHandler GetWlanState(service::NetworkService& network) {
  return GetHandler<service::NetworkWlanState>(
      network, [](service::NetworkService& n) { return n.GetWlanState(); });
}

http::JsonHandler PostWlanConfigure(service::NetworkService& network) {
  return PostHandler<service::NetworkWlanConfig>(
      network, "NetworkWlanConfigurationDTO",
      [](service::NetworkService& n, const service::NetworkWlanConfig& c) {
        return n.ConfigureWlan(c);
      });
}

// The flag is fixed when the route is registered, so nothing in a request can change it.
http::JsonHandler GetAccessPointStatus(service::NetworkService& network, bool withPassphrase) {
  return GetHandler<service::NetworkAPState>(network, [withPassphrase](service::NetworkService& n) {
    auto state = n.GetAccessPointState();
    // Clears the local copy, so the key stays in the answer with an empty string. A failed result
    // holds no record, hence the check of state first.
    if (state && !withPassphrase) state->Password.clear();
    return state;
  });
}

http::JsonHandler PostAccessPointStartWithParams(service::NetworkService& network) {
  return PostHandler<service::NetworkAPConfig>(
      network, "NetworkAPConfigDTO",
      [](service::NetworkService& n, const service::NetworkAPConfig& c) {
        return n.StartAccessPoint(c);
      });
}

// The body is neither read nor checked. Stopping an access point that is not up is an error of the
// service and gives 500.
http::JsonHandler PostAccessPointStop(service::NetworkService& network) {
  return [network = &network](http::Request&) -> JsonReply {
    if (auto st = network->StopAccessPoint(); !st) return ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

// The LAN and access point routes exist in both the local and the guarded group and are listed
// twice, so a change to one list usually needs the same change in the other. The Wi-Fi client's
// routes are in the guarded group alone.
void RegisterNetworkRoutes(http::RouteGroup& local, http::RouteGroup& publicGroup,
                           http::RouteGroup& guarded, service::NetworkService& network) {
  using http::ResponseHandler;

  local.Get("/network/lan/configuration", ResponseHandler(GetLanConfiguration(network)));
  local.Get("/network/lan/state", ResponseHandler(GetLanState(network)));
  local.Post("/network/lan/configure", ResponseHandler(PostLanConfigure(network)));
  local.Get("/network/access-point/status", ResponseHandler(GetAccessPointStatus(network, true)));
  local.Post("/network/access-point/start-with-params",
             ResponseHandler(PostAccessPointStartWithParams(network)));
  local.Post("/network/access-point/stop", ResponseHandler(PostAccessPointStop(network)));

  // Must stay false: with true this route would answer the passphrase without a token.
  publicGroup.Get("/access-point-status", ResponseHandler(GetAccessPointStatus(network, false)));

  guarded.Get("/network/lan/configuration", ResponseHandler(GetLanConfiguration(network)));
  guarded.Get("/network/lan/state", ResponseHandler(GetLanState(network)));
  guarded.Post("/network/lan/configure", ResponseHandler(PostLanConfigure(network)));
  guarded.Post("/network/wlan/scan", ResponseHandler(PostWlanScan(network)));
  guarded.Get("/network/wlan/configuration", ResponseHandler(GetWlanConfiguration(network)));
  guarded.Get("/network/wlan/state", ResponseHandler(GetWlanState(network)));
  guarded.Post("/network/wlan/configure", ResponseHandler(PostWlanConfigure(network)));
  guarded.Get("/network/access-point/status", ResponseHandler(GetAccessPointStatus(network, true)));
  guarded.Post("/network/access-point/start-with-params",
               ResponseHandler(PostAccessPointStartWithParams(network)));
  guarded.Post("/network/access-point/stop", ResponseHandler(PostAccessPointStop(network)));
}

}  // namespace zorian::httphandler
