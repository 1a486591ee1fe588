/*
 * Turns each call into REST requests to the controller and its answers into typed results or
 * errors. A call builds the connection from the settings it was given, sends through the shared
 * requester, and a failed TRY returns that error to the caller at once. What happens to the HTTP
 * status differs by call: some drop it, some test for one code, and others hand it to the shared
 * status check. Icon upload is the longest path: it compares with the current icon, lists the
 * icons, posts the new one and lists them again to learn its ID. That order matters, because the
 * new ID is found only as the difference between the two lists.
 */
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_client_impl.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/pkg/crypto/md5.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/httpclient/json_keys.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/utils/files.h"

namespace zorian::service::hc3 {
namespace {

using fibaro::FibaroConnection;
using fibaro::PathSegment;
using nlohmann::ordered_json;

constexpr std::string_view kGet = "GET";
constexpr std::string_view kPost = "POST";
constexpr std::string_view kPut = "PUT";
constexpr std::string_view kDelete = "DELETE";

// An icon is a small PNG; the cap keeps a wrong path from filling memory.
constexpr size_t kMaxIconBytes = 4 * 1024 * 1024;

FibaroConnection connection(const FibaroHC3Client::Settings& s) {
  return FibaroConnection{s.IPAddress, s.Username, s.Password};
}

// Serialization can fail, so callers wrap this in TRY and send nothing when the body cannot be
// written.
Result<std::string> write(const ordered_json& body) { return json::Write(body); }

// The name is escaped as one path segment, so a slash in it cannot select another resource: "a
// b/../c" becomes "/api/globalVariables/a%20b%2F..%2Fc".
std::string globalVariablePath(const std::string& name) {
  return "/api/globalVariables/" + PathSegment(name);
}

// The answer as a short text for a failure message: status line and the
// start of the body.
}  // namespace

Status FibaroHC3ClientImpl::ChangeIcon(const Settings& settings, int32_t quickAppID,
                                       int32_t iconID) {
  log::Debugf("fibaro HC3: icon change: device {}, icon {}", quickAppID, iconID);
  ordered_json body = {{"deviceId", quickAppID}, {"propertyName", "deviceIcon"}, {"value", iconID}};
  // TRY still reports a request that could not be written or sent; only the answer is dropped, so
  // ok() means the controller answered, not that it accepted the icon.
  TRY(requester_.SendJson(connection(settings), kPost, "/api/plugins/updateProperty",
                          TRY(write(body))));
  return ok();
}

Result<bool> FibaroHC3ClientImpl::CheckIfDeviceExists(const Settings& settings, int32_t deviceID) {
  auto r =
      TRY(requester_.Send(connection(settings), kGet, fmt::format("/api/devices/{}", deviceID)));
  // A refused login (401) or a server error (500) also gives true, so a device is not taken for
  // deleted while the controller is merely failing. A request that gets no answer is an error,
  // neither true nor false.
  return r.statusCode != 404;
}

Status FibaroHC3ClientImpl::CreateGlobalVariable(const Settings& settings,
                                                 const std::string& name) {
  // ordered_json keeps the keys in the order written here, and the tests compare the body as exact
  // text.
  ordered_json body = {{"name", name},
                       {"isEnum", false},
                       {"readOnly", false},
                       {"value", "0"},
                       {"enumValues", ordered_json::array()}};
  auto r = TRY(
      requester_.SendJson(connection(settings), kPost, "/api/globalVariables", TRY(write(body))));
  // This has to come before CheckStatus, which would report 409 as a general response error that
  // callers could not tell from other failures.
  if (r.statusCode == 409) return fail(ErrGlobalVariableAlreadyExists);
  return fibaro::CheckStatus(r);
}

Result<int32_t> FibaroHC3ClientImpl::CreateQuickApp(const Settings& settings,
                                                    const FibaroHC3Device& device) {
  auto body = TRY(EncodeFibaroHC3Device(device));
  auto r = TRY(requester_.SendJson(connection(settings), kPost, "/api/quickApp", std::move(body)));
  // The status is tested before the body is read, so a 500 whose body holds an id still fails.
  if (r.statusCode > 299) return failf("http not OK response: {}", r.status);
  auto doc = TRY(fibaro::ParseAnswer(r.body));
  TRY(fibaro::ExpectObject(doc, "the created quick app"));
  // Starting from 0 lets one check below catch both an answer without the key and an explicit id
  // of 0.
  int32_t id = 0;
  TRY(fibaro::ReadField(doc, "id", id));
  // Quick app 0 is no quick app: later requests naming it would address
  // nothing the gateway created.
  if (id == 0) return failf("quick app created without an id: {}", fibaro::DescribeAnswer(r));
  return id;
}

Result<model::ControllerFibaroHC3Info> FibaroHC3ClientImpl::GetInfo(const Settings& settings) {
  const auto conn = connection(settings);
  // An address that forms no request is that error, not an unreachable
  // controller.
  TRY(fibaro::ControllerURL(conn.address, "/"));
  auto info = requester_.Send(conn, kGet, "/api/settings/info");
  if (!info) {
    // The returned error does not carry the cause, so the log is the place where it is kept.
    log::Errorf("fibaro request error: {}", info.error());
    return fail(ErrControllerConnectionError);
  }
  // The login check comes before parsing, so refused credentials and a 503 give their own errors
  // rather than a decoding failure, and the location is not requested.
  TRY(fibaro::CheckLoginStatus(*info));
  model::ControllerFibaroHC3Info result;
  {
    auto doc = TRY(fibaro::ParseAnswer(info->body));
    TRY(fibaro::ExpectObject(doc, "the controller's info"));
    TRY(fibaro::ReadField(doc, "serialNumber", result.SerialNumber));
    TRY(fibaro::ReadField(doc, "softVersion", result.Version));
    TRY(fibaro::ReadField(doc, "defaultLanguage", result.DefaultLanguage));
  }
  // The location's status is not examined: what decodes is taken.
  auto location = TRY(requester_.Send(conn, kGet, "/api/settings/location"));
  auto doc = TRY(fibaro::ParseAnswer(location.body));
  TRY(fibaro::ExpectObject(doc, "the controller's location"));
  // Keys that are absent leave the coordinates at 0. A body that is not a JSON object fails the
  // whole call, even though the identity was already read.
  TRY(fibaro::ReadField(doc, "longitude", result.Longitude));
  TRY(fibaro::ReadField(doc, "latitude", result.Latitude));
  return result;
}

Result<std::vector<fibaro::FibaroRoom>> FibaroHC3ClientImpl::GetRooms(const Settings& settings) {
  auto r = TRY(requester_.Send(connection(settings), kGet, "/api/rooms"));
  // The decoder gets the body alone, so the status code plays no part in the result; the same
  // holds for the sections.
  return fibaro::DecodeRooms(r.body);
}

Result<std::vector<fibaro::FibaroSection>> FibaroHC3ClientImpl::GetSections(
    const Settings& settings) {
  auto r = TRY(requester_.Send(connection(settings), kGet, "/api/sections"));
  return fibaro::DecodeSections(r.body);
}

Status FibaroHC3ClientImpl::RemoveGlobalVariable(const Settings& settings,
                                                 const std::string& name) {
  auto r = TRY(requester_.Send(connection(settings), kDelete, globalVariablePath(name)));
  // Removing a variable the controller does not have is a failure (404), not a silent success.
  return fibaro::CheckStatus(r);
}

Status FibaroHC3ClientImpl::RemoveQuickApp(const Settings& settings, int32_t quickAppID) {
  auto r = TRY(
      requester_.Send(connection(settings), kDelete, fmt::format("/api/devices/{}", quickAppID)));
  // Quick apps are removed through the devices path, the same one CheckIfDeviceExists asks.
  return fibaro::CheckStatus(r);
}

Status FibaroHC3ClientImpl::UpdateGlobalVariable(const Settings& settings, const std::string& name,
                                                 float value) {
  // The number travels as a JSON string, matching the text "0" the variable was created with: 21.5
  // is sent as "21.5" and one million as "1e+06".
  ordered_json body = {{"value", FormatFloat32(value)}};
  auto r = TRY(
      requester_.SendJson(connection(settings), kPut, globalVariablePath(name), TRY(write(body))));
  return fibaro::CheckStatus(r);
}

Status FibaroHC3ClientImpl::UpdateUIElement(const Settings& settings, int32_t quickAppID,
                                            const std::string& componentName,
                                            const std::string& propertyName,
                                            const std::string& value) {
  ordered_json body = {{"deviceId", quickAppID},
                       {"componentName", componentName},
                       {"propertyName", propertyName},
                       {"newValue", value}};
  TRY(requester_.SendJson(connection(settings), kPost, "/api/plugins/updateView",
                          TRY(write(body))));
  return ok();
}

Result<std::vector<FibaroHC3Icon>> FibaroHC3ClientImpl::getIcons(const Settings& settings) {
  // A full Request is built here because this call needs its own header, which the simpler Send
  // used elsewhere in this class has no argument for.
  httpclient::Request request;
  request.headers.emplace_back("X-Fibaro-Version", "1");
  auto r = TRY(requester_.Send(connection(settings), "/api/icons", std::move(request)));
  auto doc = TRY(fibaro::ParseAnswer(r.body));
  TRY(fibaro::ExpectObject(doc, "the icon lists"));
  std::vector<FibaroHC3Icon> icons;
  const ordered_json* list = httpclient::FindKey(doc, "device");
  // No "device" list, or a null one, means no icons. Any other type that is not an array fails, so
  // UploadIcon does not mistake an unreadable answer for an empty list.
  if (list == nullptr || list->is_null()) return icons;
  if (!list->is_array()) return failf("cannot decode {} device into a list", list->type_name());
  for (const auto& item : *list) {
    // One entry that cannot be decoded fails the whole list; skipping it could make an old icon
    // look new in UploadIcon.
    TRY(fibaro::ExpectObject(item, "an icon"));
    FibaroHC3Icon icon;
    TRY(fibaro::ReadField(item, "id", icon.ID));
    TRY(fibaro::ReadField(item, "iconSetName", icon.IconSetName));
    TRY(fibaro::ReadField(item, "deviceType", icon.DeviceType));
    icons.push_back(std::move(icon));
  }
  return icons;
}

Result<std::string> FibaroHC3ClientImpl::getIcon(const Settings& settings, int32_t iconID) {
  // The controller serves user icons under a path that begins with "//".
  auto r =
      requester_.Send(connection(settings), kGet,
                      fmt::format("//assets/userIcons/devices/User{}/User{}.png", iconID, iconID));
  if (!r) {
    if (is(r.error(), httpclient::ErrBodyTooLarge))
      return failf("error reading fibaro icon content: {}", r.error());
    return fail(r.error());
  }
  // A missing icon is an empty body rather than an error, so UploadIcon goes on to compare and
  // upload instead of failing.
  if (r->statusCode == 404) return std::string();
  return std::move(r->body);
}

Result<int32_t> FibaroHC3ClientImpl::UploadIcon(const Settings& settings, const std::string& path,
                                                std::optional<int32_t> currentIconID) {
  // The descriptor belongs to UniqueFd, so every early return below closes it.
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failf("could not open icon {} {}", path, std::strerror(errno));
  auto content = utils::ReadAll(fd.get(), kMaxIconBytes);
  if (!content) return failf("could not read icon {} {}", path, content.error());

  if (currentIconID) {
    auto current = getIcon(settings, *currentIconID);
    if (!current) {
      return fail(Error::wrap(current.error(),
                              fmt::format("could not read remote icon: {}", *currentIconID)));
    }
    // Equal digests mean the upload can be skipped and the caller keeps its ID; an error in either
    // digest ends the call.
    if (TRY(crypto::MD5(*content)) == TRY(crypto::MD5(*current))) {
      log::Debugf("fibaro: icon {} does not require update in fibaro (fibaro icon ID: {})",
                  std::filesystem::path(path).filename().string(), *currentIconID);
      return *currentIconID;
    }
  }

  httpclient::Request request;
  request.method = kPost;
  request.multipart = {
      httpclient::MultipartPart{.name = "type", .data = "device"},
      httpclient::MultipartPart{.name = "deviceTemplate", .data = "com.fibaro.deviceController"},
      httpclient::MultipartPart{
          .name = "icon", .data = *content, .fileName = "icon.png", .contentType = "image/png"},
  };
  // This list must be taken before the POST. Taken later, it would already hold the new icon and
  // the search below would find nothing.
  auto before = getIcons(settings);
  if (!before) return fail(Error::wrap(before.error(), "error getting remote icons"));
  log::Debugf("fibaro: uploading icon {}", path);
  auto r = TRY(requester_.Send(connection(settings), "/api/icons", std::move(request)));
  if (r.statusCode > 299) {
    return failf("fibaro: add icon request error: {}, res: {}", r.statusCode,
                 fibaro::DescribeAnswer(r));
  }
  auto after = getIcons(settings);
  if (!after) return fail(Error::wrap(after.error(), "error getting remote icons (after upload)"));
  std::set<int32_t> known;
  for (const auto& icon : *before) known.insert(icon.ID);
  for (const auto& icon : *after) {
    // The first ID absent from the earlier list is the new icon, whatever order the controller
    // lists them in: before {5, 7} and after {5, 7, 9} gives 9.
    if (!known.contains(icon.ID)) return icon.ID;
  }
  return fail("uploaded icon not found");
}

}  // namespace zorian::service::hc3
