#pragma once
// Routes of the instances: the web interface lists, creates, reconfigures,
// commands and deletes them; the transceiver daemons read theirs, post output
// values and report device states on the local tree.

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

http::JsonHandler GetInstances(service::InstanceService& instances);
http::JsonHandler GetInstanceByID(service::InstanceService& instances);
http::JsonHandler PutInstanceState(service::InstanceService& instances);
http::JsonHandler PostOutputValue(service::InstanceService& instances);
// The same on the I/O thread: the value is answered once its pipeline is
// done, the pipeline starting there when the instance service can
// (InstanceService::AddOutputValueAsync), on a handler thread otherwise.
http::DeferredJsonHandler PostOutputValueDeferred(service::InstanceService& instances);
http::JsonHandler GetInstancesStates(service::InstanceService& instances);
http::JsonHandler PostCreateInstance(service::InstanceService& instances);
http::JsonHandler PostCreateDALIInstance(service::InstanceService& instances);
http::JsonHandler DeleteInstanceByID(service::InstanceService& instances);
http::JsonHandler PutInstanceConfiguration(service::InstanceService& instances);
http::JsonHandler PutPerformInstanceCommand(service::InstanceService& instances);
http::JsonHandler GetRecentVariablesValues(service::InstanceService& instances);
http::JsonHandler PutPerformPanelAction(service::InstanceService& instances);
http::JsonHandler GetInstancePanelValues(service::InstanceService& instances);

// The /instance group of each tree.
void RegisterInstanceRoutes(http::RouteGroup& local, http::RouteGroup& guarded,
                            service::InstanceService& instances);

}  // namespace zorian::httphandler
