/*
 * Turns each client call into one or more HTTP requests to a Fibaro HC2 controller and the answers
 * into records, plain values or errors. The settings of a call become a connection, the requester
 * sends the request, and the method then decides how much of the answer counts: some check the
 * status, some only decode the body, and some ignore both. Failures leave a method early through
 * TRY, so later requests of the same call are not sent. Order matters most in GetInfo, which asks
 * for the location only after the login has passed, and in UploadIcon, which compares the icon
 * lists from before and after its upload.
 */
#include "core/internal/service/app/controllers/hc2/fibaro_hc2_client_impl.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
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

namespace zorian::service::hc2 {
namespace {

using fibaro::FibaroConnection;
using fibaro::PathSegment;
using nlohmann::ordered_json;

constexpr std::string_view kGet = "GET";
constexpr std::string_view kPost = "POST";
constexpr std::string_view kPut = "PUT";
constexpr std::string_view kDelete = "DELETE";

// Takes the address and credentials from the settings anew for each request, so changed settings
// apply from the next call on.
FibaroConnection connection(const FibaroHC2Client::Settings& s) {
  return FibaroConnection{s.IPAddress, s.Username, s.Password};
}

// Gives a Result, so a body that cannot be written as JSON ends the call before anything is sent.
Result<std::string> write(const ordered_json& body) { return json::Write(body); }

std::string devicePath(int32_t deviceID) { return fmt::format("/api/devices/{}", deviceID); }

// Shared by ChangeIcon and UpdateUIElement: the path names only the device, and the property to
// set travels in the body.
std::string setPropertyPath(int32_t deviceID) {
  return fmt::format("/api/devices/{}/action/setProperty", deviceID);
}

// The name is encoded as one segment, so the variable "a/b" gives "/api/globalVariables/a%2Fb" and
// its slash does not start a new path step.
std::string globalVariablePath(const std::string& name) {
  return "/api/globalVariables/" + PathSegment(name);
}

// The answer as a short text for a failure message: status line and the
// start of the body.
}  // namespace

std::string FormatGlobalValue(float value) { return FormatFloat32(value); }

Status FibaroHC2ClientImpl::ChangeIcon(const Settings& settings, int32_t deviceID, int32_t iconID) {
  log::Debugf("fibaro: icon change: device {}, icon {}", deviceID, iconID);
  // The order in "args" carries the meaning: property name first, then value. Icon 12 gives
  // {"args":["currentIcon",12]}, with the ID as a number.
  ordered_json body = {{"args", ordered_json::array({"currentIcon", iconID})}};
  TRY(requester_.SendJson(connection(settings), kPost, setPropertyPath(deviceID),
                          TRY(write(body))));
  return ok();
}

Result<bool> FibaroHC2ClientImpl::CheckIfDeviceExists(const Settings& settings, int32_t deviceID) {
  // A request that gets no answer is an error, not "false". Statuses such as 401 or 500 give true,
  // so a refused login is not taken for a missing device.
  auto r = TRY(requester_.Send(connection(settings), kGet, devicePath(deviceID)));
  return r.statusCode != 404;
}

Result<int32_t> FibaroHC2ClientImpl::CreateBlankDevice(const Settings& settings) {
  ordered_json body = {{"name", "Unnamed"}, {"type", "virtual_device"}};
  auto r = TRY(
      requester_.SendJson(connection(settings), kPost, "/api/virtualDevices", TRY(write(body))));
  // The status is checked before decoding, so an error page is reported with its status line and
  // not as a broken device record.
  TRY(fibaro::CheckStatus(r));
  auto device = TRY(UnmarshalDevice(r.body));
  // Device 0 is no device: naming it in later requests would address the
  // controller's device list instead of the new device.
  if (device.ID == 0) return fail(fibaro::ResponseError(r));
  return device.ID;
}

Status FibaroHC2ClientImpl::CreateGlobalVariable(const Settings& settings,
                                                 const std::string& name) {
  ordered_json body = {{"name", name}};
  auto r = TRY(
      requester_.SendJson(connection(settings), kPost, "/api/globalVariables", TRY(write(body))));
  // Has to come before CheckStatus, which would turn 409 into a general response error that
  // callers could not tell apart.
  if (r.statusCode == 409) return fail(ErrGlobalVariableAlreadyExists);
  return fibaro::CheckStatus(r);
}

Result<model::ControllerFibaroHC2Info> FibaroHC2ClientImpl::GetInfo(const Settings& settings) {
  const auto conn = connection(settings);
  // An address that forms no request is that error, not an unreachable
  // controller.
  TRY(fibaro::ControllerURL(conn.address, "/"));
  // Kept out of TRY so that the cause can be logged and then replaced by the shared connection
  // error.
  auto info = requester_.Send(conn, kGet, "/api/settings/info");
  if (!info) {
    log::Errorf("fibaro request error: {}", info.error());
    return fail(ErrControllerConnectionError);
  }
  log::Debugf("hc2 info status: {}", info->status);
  // Stops here on refused credentials, before the location is requested.
  TRY(fibaro::CheckLoginStatus(*info));
  model::ControllerFibaroHC2Info result;
  {
    // The inner block ends the life of this document, so the name is free again for the location
    // below.
    auto doc = TRY(fibaro::ParseAnswer(info->body));
    TRY(fibaro::ExpectObject(doc, "the controller's info"));
    TRY(fibaro::ReadField(doc, "serialNumber", result.SerialNumber));
    TRY(fibaro::ReadField(doc, "softVersion", result.Version));
    TRY(fibaro::ReadField(doc, "defaultLanguage", result.DefaultLanguage));
  }
  // Unlike the first request, a failure to get an answer here is passed on as it is.
  auto location = TRY(requester_.Send(conn, kGet, "/api/settings/location"));
  log::Debugf("hc2 location status: {}", location.status);
  TRY(fibaro::CheckLoginStatus(location));
  auto doc = TRY(fibaro::ParseAnswer(location.body));
  TRY(fibaro::ExpectObject(doc, "the controller's location"));
  TRY(fibaro::ReadField(doc, "longitude", result.Longitude));
  TRY(fibaro::ReadField(doc, "latitude", result.Latitude));
  return result;
}

Result<std::vector<fibaro::FibaroRoom>> FibaroHC2ClientImpl::GetRooms(const Settings& settings) {
  auto r = TRY(requester_.Send(connection(settings), kGet, "/api/rooms"));
  // The status is not looked at: an answer such as a refused login shows up as a body that cannot
  // be decoded into rooms.
  return fibaro::DecodeRooms(r.body);
}

Result<std::vector<fibaro::FibaroSection>> FibaroHC2ClientImpl::GetSections(
    const Settings& settings) {
  auto r = TRY(requester_.Send(connection(settings), kGet, "/api/sections"));
  return fibaro::DecodeSections(r.body);
}

Result<int32_t> FibaroHC2ClientImpl::GetSliderValue(const Settings& settings, int32_t deviceID,
                                                    const std::string& elementName) {
  // A whole request is built only to carry the Content-Type header; the method stays at the
  // request's default.
  httpclient::Request request;
  request.headers.emplace_back("Content-Type", "application/json");
  auto r = TRY(requester_.Send(connection(settings), devicePath(deviceID), std::move(request)));
  auto doc = TRY(fibaro::ParseAnswer(r.body));
  TRY(fibaro::ExpectObject(doc, "a device"));
  const ordered_json* props = httpclient::FindKey(doc, "properties");
  // Missing or null properties go on to "widget not found" below; another type, such as a list, is
  // a decoding error.
  if (props != nullptr && !props->is_null() && !props->is_object()) {
    return failf("cannot decode {} properties into a map", props->type_name());
  }
  // "Element2" becomes "ui.Element2.value".
  const std::string key = "ui." + elementName + ".value";
  // The properties are a map: its keys are matched exactly.
  if (props == nullptr || !props->is_object() || !props->contains(key)) {
    return fail("widget not found");
  }
  const ordered_json& value = (*props)[key];
  // Text such as "37" and the values true and null are refused, not converted.
  if (!value.is_number()) {
    return failf("slider value {} is not a number", value.dump());
  }
  // Whole numbers are compared as integers, so that no 64-bit value is
  // rounded into range on the way through a double.
  bool inRange = false;
  int64_t position = 0;
  // Has to be tested first, because is_number_integer is also true for unsigned values. Read as
  // int64_t, 18446744073709551615 would become -1 and pass the range check.
  if (value.is_number_unsigned()) {
    inRange = value.get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX);
    if (inRange) position = static_cast<int64_t>(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    position = value.get<int64_t>();
    inRange = position >= INT32_MIN && position <= INT32_MAX;
  } else {
    // Drops the fraction toward zero: 37.9 gives 37 and -5.5 gives -5. The range is checked before
    // the cast, since converting a double that does not fit, such as 1e300, is undefined
    // behaviour.
    double whole = std::trunc(value.get<double>());
    inRange = whole >= INT32_MIN && whole <= INT32_MAX;
    if (inRange) position = static_cast<int64_t>(whole);
  }
  if (!inRange) return failf("slider value {} out of range", value.dump());
  return static_cast<int32_t>(position);
}

Status FibaroHC2ClientImpl::RemoveDevice(const Settings& settings, int32_t deviceID) {
  auto r = TRY(requester_.Send(connection(settings), kDelete,
                               fmt::format("/api/virtualDevices/{}", deviceID)));
  // A device that is already gone answers 404, which is a failure here and not a success.
  return fibaro::CheckStatus(r);
}

Status FibaroHC2ClientImpl::RemoveGlobalVariable(const Settings& settings,
                                                 const std::string& name) {
  auto r = TRY(requester_.Send(connection(settings), kDelete, globalVariablePath(name)));
  return fibaro::CheckStatus(r);
}

Status FibaroHC2ClientImpl::UpdateDevice(const Settings& settings, int32_t deviceID,
                                         const FibaroHC2Device& device) {
  // The record is written out first, so one that cannot be marshalled sends nothing. The target is
  // the deviceID in the path; it is not compared with the ID inside the record.
  auto body = TRY(MarshalDevice(device));
  auto r =
      TRY(requester_.SendJson(connection(settings), kPut,
                              fmt::format("/api/virtualDevices/{}", deviceID), std::move(body)));
  return fibaro::CheckStatus(r);
}

Status FibaroHC2ClientImpl::UpdateGlobalVariable(const Settings& settings, const std::string& name,
                                                 float value) {
  // The number travels as JSON text: 21.5 gives {"value":"21.5"}.
  ordered_json body = {{"value", FormatGlobalValue(value)}};
  TRY(requester_.SendJson(connection(settings), kPut, globalVariablePath(name), TRY(write(body))));
  log::Debugf("fibaro request: set global variable {}", name);
  return ok();
}

Status FibaroHC2ClientImpl::UpdateUIElement(const Settings& settings, int32_t deviceID,
                                            const std::string& property, const std::string& value) {
  ordered_json body = {{"args", ordered_json::array({property, value})}};
  TRY(requester_.SendJson(connection(settings), kPost, setPropertyPath(deviceID),
                          TRY(write(body))));
  log::Debugf("fibaro request: set variable label {}; value: {}", property, value);
  return ok();
}

Result<std::vector<FibaroHC2Icon>> FibaroHC2ClientImpl::getIcons(const Settings& settings) {
  auto r = TRY(requester_.Send(connection(settings), kGet, "/api/icons"));
  auto doc = TRY(fibaro::ParseAnswer(r.body));
  TRY(fibaro::ExpectObject(doc, "the icon lists"));
  std::vector<FibaroHC2Icon> icons;
  const ordered_json* list = httpclient::FindKey(doc, "virtualDevice");
  // No list means no icons yet, which is a normal state for UploadIcon on a controller without
  // user icons.
  if (list == nullptr || list->is_null()) return icons;
  if (!list->is_array())
    return failf("cannot decode {} virtualDevice into a list", list->type_name());
  for (const auto& item : *list) {
    // One bad entry fails the whole list. Skipping it could hide an old ID from the list taken
    // before an upload, and UploadIcon would then take that icon for the new one.
    TRY(fibaro::ExpectObject(item, "an icon"));
    FibaroHC2Icon icon;
    TRY(fibaro::ReadField(item, "id", icon.ID));
    TRY(fibaro::ReadField(item, "iconName", icon.IconName));
    icons.push_back(std::move(icon));
  }
  return icons;
}

Result<std::string> FibaroHC2ClientImpl::getIcon(const Settings& settings, int32_t iconID) {
  auto r = TRY(requester_.Send(connection(settings), kGet,
                               fmt::format("/fibaro/n_vicons/User{}.png", iconID)));
  // A lost icon counts as empty content, so UploadIcon finds it different from a non-empty file
  // and uploads again.
  if (r.statusCode == 404) return std::string();
  // The move is written out because a member of a local is not moved implicitly on return.
  return std::move(r.body);
}

Result<int32_t> FibaroHC2ClientImpl::UploadIcon(const Settings& settings, const std::string& path,
                                                std::optional<int32_t> currentIconID) {
  // A directory can be opened read-only, so that mistake shows up only when ReadAll fails below.
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failf("could not open icon {} {}", path, std::strerror(errno));
  auto content = utils::ReadAll(fd.get());
  if (!content) return failf("could not open read icon {} {}", path, content.error());

  if (currentIconID) {
    auto current = TRY(getIcon(settings, *currentIconID));
    // Compares content, not names or dates. Equal digests end the call with the ID the caller
    // already has and without an upload.
    if (TRY(crypto::MD5(*content)) == TRY(crypto::MD5(current))) {
      log::Debugf("fibaro: icon {} does not require update in fibaro (fibaro icon ID: {})",
                  std::filesystem::path(path).filename().string(), *currentIconID);
      return *currentIconID;
    }
  }

  httpclient::Request request;
  request.method = kPost;
  // The file name sent is fixed, whatever the local path is called.
  request.multipart = {
      httpclient::MultipartPart{.name = "type", .data = "virtualDevice"},
      httpclient::MultipartPart{
          .name = "icon0", .data = *content, .fileName = "1.png", .contentType = "image/png"},
  };
  // Has to be read before the upload: a list taken later would already hold the new icon, and the
  // search below would not find it. If the list cannot be read, nothing is uploaded.
  auto before = TRY(getIcons(settings));
  log::Debugf("fibaro: uploading icon {}", path);
  auto r = TRY(requester_.Send(connection(settings), "/api/icons", std::move(request)));
  if (r.statusCode > 299) {
    return failf("fibaro: add icon request error: {}, res: {}", r.statusCode,
                 fibaro::DescribeAnswer(r));
  }
  auto after = TRY(getIcons(settings));
  std::set<int32_t> known;
  for (const auto& icon : before) known.insert(icon.ID);
  // The new icon is the first one whose ID was not listed before: with 5 and 7 known and 5, 7, 9
  // listed now, the result is 9. The order of the list does not matter for this.
  for (const auto& icon : after) {
    if (!known.contains(icon.ID)) return icon.ID;
  }
  return fail("uploaded icon not found");
}

}  // namespace zorian::service::hc2
