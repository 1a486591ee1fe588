#include "core/internal/model/json_columns.h"

#include <concepts>

#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian::model {

using jsoncodec::Omit;

#define ZORIAN_VISIT(Type)                            \
  template <typename V, typename R>                   \
  requires std::same_as<std::remove_const_t<R>, Type> \
  static void Visit(V& v, R& r)

ZORIAN_VISIT(ZorianConfiguration) {
  v("name", r.Name);
  v("logLevel", r.LogLevel);
  v("recordLogLevel", r.RecordLogLevel);
  v("updateLevel", r.UpdateLevel);
  v("wizardDone", r.WizardDone);
  v("wizardStep", r.WizardStep);
}

ZORIAN_VISIT(VimbrelActivationStatus) {
  v("isSynced", r.IsSynced);
  v("hasBeenActivated", r.HasBeenActivated);
  v("activationStatus", r.ActivationStatus);
  v("timestamp", r.Timestamp);
}

ZORIAN_VISIT(VimbrelStarterPackStatus) {
  v("isSynced", r.IsSynced);
  v("syncedAt", r.SyncedAt);
}

template <typename V, typename R>
static void visitFibaroSettings(V& v, R& r) {
  v("ipAddress", r.IPAddress);
  v("username", r.Username);
  v("password", r.Password);
}
ZORIAN_VISIT(ControllerFibaroHC2Settings) { visitFibaroSettings(v, r); }
ZORIAN_VISIT(ControllerFibaroHC3Settings) { visitFibaroSettings(v, r); }
ZORIAN_VISIT(ControllerRIRISettings) {
  v("username", r.Username);
  v("password", r.Password);
  v("buildingId", r.BuildingID);
  v("interval", r.Interval);
}
ZORIAN_VISIT(ControllerSettings) {
  v("fibaroHC2", r.FibaroHC2);
  v("fibaroHC3", r.FibaroHC3);
  v("riri", r.RIRI);
}

ZORIAN_VISIT(ControllerFibaroHC2Info) {
  v("serialNumber", r.SerialNumber);
  v("version", r.Version);
  v("defaultLanguage", r.DefaultLanguage);
  v("latitude", r.Latitude);
  v("longitude", r.Longitude);
}
ZORIAN_VISIT(ControllerFibaroHC3Info) {
  v("serialNumber", r.SerialNumber);
  v("defaultLanguage", r.DefaultLanguage);
  v("latitude", r.Latitude);
  v("longitude", r.Longitude);
  v("version", r.Version);
}
ZORIAN_VISIT(ControllerRIRIInfo) {
  (void)v;
  (void)r;
}
ZORIAN_VISIT(ControllerInfo) {
  v("fibaroHC2", r.FibaroHC2);
  v("fibaroHC3", r.FibaroHC3);
  v("riri", r.RIRI);
}

ZORIAN_VISIT(RIRIValuesMapItem) {
  v("variableName", r.VariableName);
  v("transform", r.Transform);
}
ZORIAN_VISIT(ControllerInstanceXrefParams) {
  v("controllerDeviceId", r.ControllerDeviceID, Omit::Empty);
  v("valuesMap", r.ValuesMap, Omit::Empty);
}

ZORIAN_VISIT(ControllerSectionXrefParams) { v("controllerSectionId", r.ControllerSectionID); }
ZORIAN_VISIT(ControllerRoomXrefParams) { v("controllerRoomId", r.ControllerRoomID); }
ZORIAN_VISIT(ControllerIconXrefParams) { v("controllerIconId", r.ControllerIconID); }

ZORIAN_VISIT(HardwareBusParams) {
  v("address", r.Address);
  v("portPath", r.PortPath);
  v("baud", r.Baud);
  v("parity", r.Parity);
  v("data", r.Data);
  v("stop", r.Stop);
  v("protocol", r.Protocol);
  v("terminatorEnabled", r.TerminatorEnabled);
  v("swapAB", r.SwapAB);
}

ZORIAN_VISIT(UpdateLogChangesFailure) {
  v("id", r.ID);
  v("error", r.Error);
}
ZORIAN_VISIT(UpdateLogChangesSection) {
  v("added", r.Added);
  v("updated", r.Updated);
  v("revoked", r.Revoked);
  v("skipped", r.Skipped);
  v("failed", r.Failed);
}
ZORIAN_VISIT(UpdateLogChanges) {
  v("icons", r.Icons);
  v("vendors", r.Vendors);
  v("templates", r.Templates);
  v("categories", r.Categories);
}

#undef ZORIAN_VISIT

// Records whose JSON form is a plain object: encoded and decoded by their
// key lists.
#define ZORIAN_OBJECT_CODECS(Record)                                                      \
  nlohmann::ordered_json ToJson(const Record& value) { return jsoncodec::Encode(value); } \
  Status FromJson(const nlohmann::ordered_json& json, Record& out) {                      \
    return jsoncodec::DecodeDocument(json, out, #Record);                                 \
  }                                                                                       \
  Result<std::string> Record::Value() const { return jsoncodec::EncodeText(*this); }      \
  Status Record::Scan(const ColumnValue& raw) {                                           \
    return jsoncodec::SerializeScan(*this, raw, #Record);                                 \
  }

ZORIAN_OBJECT_CODECS(ZorianConfiguration)
ZORIAN_OBJECT_CODECS(VimbrelActivationStatus)
ZORIAN_OBJECT_CODECS(VimbrelStarterPackStatus)
ZORIAN_OBJECT_CODECS(ControllerSettings)
ZORIAN_OBJECT_CODECS(ControllerInfo)
ZORIAN_OBJECT_CODECS(ControllerInstanceXrefParams)
ZORIAN_OBJECT_CODECS(ControllerSectionXrefParams)
ZORIAN_OBJECT_CODECS(ControllerRoomXrefParams)
ZORIAN_OBJECT_CODECS(ControllerIconXrefParams)
ZORIAN_OBJECT_CODECS(HardwareBusParams)
ZORIAN_OBJECT_CODECS(UpdateLogChanges)
#undef ZORIAN_OBJECT_CODECS

// Records that are a bare list or map: coded through their container base.
#define ZORIAN_CONTAINER_CODECS(Record)                                            \
  nlohmann::ordered_json ToJson(const Record& value) {                             \
    return jsoncodec::Encode(static_cast<const Record::Nullable&>(value));         \
  }                                                                                \
  Status FromJson(const nlohmann::ordered_json& json, Record& out) {               \
    Record::Nullable decoded;                                                      \
    if (!json.is_null()) {                                                         \
      auto st = jsoncodec::Decode(json, decoded, #Record);                         \
      if (!st) return st;                                                          \
    }                                                                              \
    /* Assigned through the base: a Record constructed from it would take */       \
    /* the container constructor, which counts even a null as set. */              \
    static_cast<Record::Nullable&>(out) = std::move(decoded);                      \
    return ok();                                                                   \
  }                                                                                \
  Result<std::string> Record::Value() const { return json::Write(ToJson(*this)); } \
  Status Record::Scan(const ColumnValue& raw) {                                    \
    const auto* bytes = std::get_if<ColumnBytes>(&raw);                            \
    if (bytes == nullptr) return fail(ErrInvalidDataType);                         \
    auto parsed = json::Parse(bytes->data);                                        \
    if (!parsed) return tl::unexpected(parsed.error());                            \
    return FromJson(*parsed, *this);                                               \
  }

ZORIAN_CONTAINER_CODECS(CategoryTranslations)
ZORIAN_CONTAINER_CODECS(IconTags)
ZORIAN_CONTAINER_CODECS(LogParams)
#undef ZORIAN_CONTAINER_CODECS

}  // namespace zorian::model
