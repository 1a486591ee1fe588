#pragma once
// The stored words of the gateway and the enumerations of the backup schema,
// both ways. Creating maps every stored word to some schema value (an
// unknown word to the table's fallback); restoring maps a schema value
// outside the tables to the empty word.

#include <string>

#include "core/internal/model/enums.h"
#include "shared/pkg/protomodel/backup.pb.h"

namespace zorian::service::backups {

proto::ActivationData::ActivationState ActivationStateToSchema(const std::string& stored);
std::string ActivationStateFromSchema(int value);

proto::Backup::ResolveMode ResolveModeToSchema(const std::string& stored);
std::string ResolveModeFromSchema(int value);

proto::Backup::WlanKeyManagement KeyManagementToSchema(const std::string& stored);
std::string KeyManagementFromSchema(int value);

proto::Backup::Controller::ControllerType ControllerTypeToSchema(const std::string& stored);
// The stored type a backup's controller is created with; empty for a value
// outside the schema's five.
std::string ControllerTypeFromSchema(int value);

proto::HardwareBus::HardwareBusType BusTypeToSchema(const std::string& stored);

proto::Protocol ProtocolToSchema(const std::string& stored);
std::string ProtocolFromSchema(int value);

}  // namespace zorian::service::backups
