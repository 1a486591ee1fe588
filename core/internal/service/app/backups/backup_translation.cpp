/*
 * Translates between the strings the gateway stores and the enum values of the backup schema. The
 * functions keep no state, and the two directions treat unknown input differently. Towards the
 * schema an unknown string falls back to a valid value; from the schema an unlisted number gives
 * an empty string, which a caller can tell from a real one. Where several inputs share one output,
 * a round trip does not return the original.
 */
#include "core/internal/service/app/backups/backup_translation.h"

#include "core/internal/service/network_service.h"

namespace zorian::service::backups {

using proto::ActivationData;
using proto::Backup;

// NotActivated has no test of its own: it ends in the last line, together with any string not
// listed here.
ActivationData::ActivationState ActivationStateToSchema(const std::string& stored) {
  if (stored == model::activation_state::ActivationRefused)
    return ActivationData::ACTIVATION_REFUSED;
  if (stored == model::activation_state::AlreadyActivated) return ActivationData::ALREADY_ACTIVATED;
  if (stored == model::activation_state::Activated) return ActivationData::ACTIVATED;
  return ActivationData::NOT_ACTIVATED;
}

// Takes an int because a proto3 enum field can hold a number the schema does not list.
std::string ActivationStateFromSchema(int value) {
  switch (value) {
    case ActivationData::NOT_ACTIVATED: return model::activation_state::NotActivated;
    case ActivationData::ACTIVATION_REFUSED: return model::activation_state::ActivationRefused;
    case ActivationData::ALREADY_ACTIVATED: return model::activation_state::AlreadyActivated;
    case ActivationData::ACTIVATED: return model::activation_state::Activated;
    default: return "";
  }
}

// Whatever is not one of the three listed modes becomes STATIC, unknown text included.
Backup::ResolveMode ResolveModeToSchema(const std::string& stored) {
  // NetworkManager's "ignore" and "shared" have no schema value; both read
  // back as DHCP.
  if (stored == kAddressResolveDhcp || stored == kAddressResolveIgnore ||
      stored == kAddressResolveShared) {
    return Backup::DHCP;
  }
  return Backup::STATIC;
}

std::string ResolveModeFromSchema(int value) {
  switch (value) {
    case Backup::STATIC: return std::string(kAddressResolveStatic);
    case Backup::DHCP: return std::string(kAddressResolveDhcp);
    default: return "";
  }
}

Backup::WlanKeyManagement KeyManagementToSchema(const std::string& stored) {
  if (stored == kKeyManagementWep) return Backup::WEP;
  if (stored == kKeyManagementWpaPsk) return Backup::WPAPSK;
  return Backup::NONE;
}

std::string KeyManagementFromSchema(int value) {
  switch (value) {
    case Backup::NONE: return std::string(kKeyManagementNone);
    case Backup::WEP: return std::string(kKeyManagementWep);
    case Backup::WPAPSK: return std::string(kKeyManagementWpaPsk);
    default: return "";
  }
}

// The L variants are never written, and an unknown type becomes FIBARO_HC2.
Backup::Controller::ControllerType ControllerTypeToSchema(const std::string& stored) {
  if (stored == model::controller_type::FibaroHC3) return Backup::Controller::FIBARO_HC3;
  if (stored == model::controller_type::RIRI) return Backup::Controller::RIRI;
  return Backup::Controller::FIBARO_HC2;
}

// The L variants fold into their base type, so FIBARO_HC2L, once read and written again, becomes
// FIBARO_HC2.
std::string ControllerTypeFromSchema(int value) {
  switch (value) {
    case Backup::Controller::FIBARO_HC2:
    case Backup::Controller::FIBARO_HC2L: return model::controller_type::FibaroHC2;
    case Backup::Controller::FIBARO_HC3:
    case Backup::Controller::FIBARO_HC3L: return model::controller_type::FibaroHC3;
    case Backup::Controller::RIRI: return model::controller_type::RIRI;
    default: return "";
  }
}

proto::HardwareBus::HardwareBusType BusTypeToSchema(const std::string& stored) {
  if (stored == hardware_bus_type::DALI) return proto::HardwareBus::DALI;
  return proto::HardwareBus::RS485;
}

// ModbusRTU is the fallback, so an unknown protocol is also stored as RS485_MODBUSRTU.
proto::Protocol ProtocolToSchema(const std::string& stored) {
  if (stored == protocol_type::RS485Raw) return proto::RS485_RAW;
  if (stored == protocol_type::DALI) return proto::DALI;
  return proto::RS485_MODBUSRTU;
}

std::string ProtocolFromSchema(int value) {
  switch (value) {
    case proto::RS485_MODBUSRTU: return protocol_type::ModbusRTU;
    case proto::RS485_RAW: return protocol_type::RS485Raw;
    case proto::DALI: return protocol_type::DALI;
    default: return "";
  }
}

}  // namespace zorian::service::backups
