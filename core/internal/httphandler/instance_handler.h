#pragma once
// Routes of the instances: the web interface lists, creates, reconfigures,
// commands and deletes them; the transceiver daemons read theirs, post output
// values and report device states on the local tree.

#include <memory>

#include "core/internal/service/instance_service.h"
#include "core/pkg/dto/wire_records.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/httpserver/router.h"

namespace zorian::httphandler {

// The wire record of a stored instance. With `readLinks` the instance's
// controller links are read (null when there is none); without, the list is
// empty ([]), as the create answers have it.
Result<dto::InstanceDTO> MakeInstanceDTO(service::InstanceService& instances,
                                         const model::Instance& instance, bool readLinks);
// The wire record of a stored instance with its links left null.
dto::InstanceDTO InstanceRecordDTO(const model::Instance& instance);
// The wire record of one of the instance's controller links.
dto::ControllerInstanceXrefDTO LinkDTO(int32_t instanceId,
                                       const model::ControllerInstanceXref& link);

http::JsonHandler GetInstances(std::shared_ptr<service::InstanceService> instances);
http::JsonHandler GetInstanceByID(std::shared_ptr<service::InstanceService> instances);
http::JsonHandler PutInstanceState(std::shared_ptr<service::InstanceService> instances);
http::JsonHandler PostOutputValue(std::shared_ptr<service::InstanceService> instances);
http::JsonHandler GetInstancesStates(std::shared_ptr<service::InstanceService> instances);
http::JsonHandler PostCreateInstance(std::shared_ptr<service::InstanceService> instances);
http::JsonHandler PostCreateDALIInstance(std::shared_ptr<service::InstanceService> instances);
http::JsonHandler DeleteInstanceByID(std::shared_ptr<service::InstanceService> instances);
http::JsonHandler PutInstanceConfiguration(std::shared_ptr<service::InstanceService> instances);
http::JsonHandler PutPerformInstanceCommand(std::shared_ptr<service::InstanceService> instances);
http::JsonHandler GetRecentVariablesValues(std::shared_ptr<service::InstanceService> instances);
http::JsonHandler PutPerformPanelAction(std::shared_ptr<service::InstanceService> instances);
http::JsonHandler GetInstancePanelValues(std::shared_ptr<service::InstanceService> instances);

// The /instance group of each tree.
void RegisterInstanceRoutes(http::RouteGroup& local, http::RouteGroup& guarded,
                            std::shared_ptr<service::InstanceService> instances);

}  // namespace zorian::httphandler
