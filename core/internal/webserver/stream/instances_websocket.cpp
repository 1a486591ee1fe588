/*
 * Turns the instance service's data into text messages for WebSocket clients, along two paths. On
 * connect, the service is queried and the answers are written to that one connection; afterwards
 * the service's callbacks encode each change once and broadcast it to all clients. Both paths
 * build their messages with the same functions, so a client can treat snapshot and live values
 * alike. The object is shared between the route handler and, through weak pointers, the callbacks.
 */
#include "core/internal/webserver/stream/instances_websocket.h"

#include <optional>

#include "core/internal/webserver/stream/stream_messages.h"
#include "core/pkg/logger/logger.h"

namespace zorian::webserver::stream {

std::shared_ptr<InstancesWebsocket> InstancesWebsocket::New(
    service::InstanceService& instanceService, HubOptions options) {
  // Plain `new`, because the constructor is private and out of reach for make_shared.
  auto self = std::shared_ptr<InstancesWebsocket>(new InstancesWebsocket(instanceService));
  // The service keeps the callbacks for good, and the hub held in ws_ keeps the connect handler. A
  // strong pointer in either would keep this object alive forever; with a weak one, a late
  // callback finds nothing and returns.
  std::weak_ptr<InstancesWebsocket> weak = self;
  // ws_ has to be set before the callbacks are registered, since an event may arrive right after
  // registration and is broadcast through it.
  self->ws_ = WebsocketHub::New(std::move(options), [weak](Connection& connection) {
    if (auto hub = weak.lock()) hub->handleWSConnect(connection);
  });

  auto& service = self->instanceService_;
  std::string stateKey = service.RegisterStateCallback([weak](int32_t instanceId, int32_t stateId) {
    if (auto hub = weak.lock()) hub->onNewState(instanceId, stateId);
  });
  log::Debugf("state callback ID: {}", stateKey);
  std::string variableKey =
      service.RegisterVariableCallback([weak](int32_t instanceId, const model::Variable& variable) {
        if (auto hub = weak.lock()) hub->onNewVariable(instanceId, variable);
      });
  log::Debugf("variable callback ID: {}", variableKey);
  std::string panelKey = service.RegisterPanelValueCallback(
      [weak](int32_t instanceId, int32_t rowId, const GenericValue& value) {
        if (auto hub = weak.lock()) hub->onNewPanelValue(instanceId, rowId, value);
      });
  log::Debugf("panel value callback ID: {}", panelKey);
  return self;
}

InstancesWebsocket::InstancesWebsocket(service::InstanceService& instanceService)
    : instanceService_(instanceService) {}

http::Handler InstancesWebsocket::Handler() {
  // A strong pointer here: the object lives as long as someone holds the handler.
  // shared_from_this() needs an owning shared_ptr, which New() guarantees.
  return [self = shared_from_this()](http::Request& request, http::Response& response) {
    self->ws_->HandleRequest(request, response);
  };
}

// Sends, instance by instance, the state, then the variables, then the panel values. If the list
// of instances cannot be read, the client gets no snapshot at all.
void InstancesWebsocket::handleWSConnect(Connection& connection) {
  log::Debug("new instance ws connection");
  auto instances = instanceService_.GetInstances(std::nullopt, ConnectorType{});
  if (!instances) {
    log::Errorf("cannot get instances: {}", instances.error().message());
    return;
  }
  for (const auto& instance : *instances) {
    auto state = NewStateChangeMessage(instance.ID, instance.StateID);
    // `text` stays in scope for the else branch, which moves it into the connection. A failed
    // state write is only logged, and the variables are tried next.
    if (auto text = Encode(state); !text) {
      log::Errorf("cannot marshal state struct: {}, {}", FormatV(state), text.error().message());
    } else if (auto sent = connection.Write(std::move(*text)); !sent) {
      log::Errorf("cannot write state message: {}", sent.error().message());
    }

    // A failure here costs only the variables of this instance; its panel values are still sent.
    auto variables = instanceService_.GetRecentVariablesForInstance(instance.ID);
    if (!variables) {
      log::Errorf("cannot get recent variables: {}", variables.error().message());
    } else {
      for (const auto& variable : *variables) {
        auto message = NewVariableValueMessage(instance.ID, variable);
        auto text = Encode(message);
        if (!text) {
          log::Errorf("cannot marshal variable struct: {}, {}", FormatV(message),
                      text.error().message());
          // One value that cannot be encoded is skipped and the rest still goes out.
          continue;
        }
        if (auto sent = connection.Write(std::move(*text)); !sent) {
          log::Errorf("cannot write variable message: {}", sent.error().message());
          // A failed write ends the whole snapshot, including the instances not yet reached.
          return;
        }
      }
    }

    auto panel = instanceService_.GetPanelValuesForInstance(instance.ID);
    // Passed over without a log line; the next instance follows.
    if (!panel) continue;
    for (const auto& [rowId, value] : *panel) {
      auto message = NewPanelValueMessage(instance.ID, rowId, value);
      auto text = Encode(message);
      if (!text) {
        log::Errorf("cannot marshal panel value struct: {}, {}", FormatV(message),
                    text.error().message());
        continue;
      }
      if (auto sent = connection.Write(std::move(*text)); !sent) {
        log::Errorf("cannot write panel value message: {}", sent.error().message());
        return;
      }
    }
  }
}

void InstancesWebsocket::onNewState(int32_t instanceId, int32_t stateId) {
  auto message = NewStateChangeMessage(instanceId, stateId);
  auto text = Encode(message);
  if (!text) {
    log::Errorf("cannot marshal state struct: {}, {}", FormatV(message), text.error().message());
    return;
  }
  // The text is encoded once and moved into the hub, however many clients are connected.
  ws_->Broadcast(std::move(*text));
}

// The variable is used only during the call; what goes to the hub is the encoded text.
void InstancesWebsocket::onNewVariable(int32_t instanceId, const model::Variable& variable) {
  auto message = NewVariableValueMessage(instanceId, variable);
  auto text = Encode(message);
  if (!text) {
    log::Errorf("cannot marshal variable struct: {}, {}", FormatV(message), text.error().message());
    return;
  }
  ws_->Broadcast(std::move(*text));
}

// The row id travels with the value, so a client can tell the panel values of one instance apart.
void InstancesWebsocket::onNewPanelValue(int32_t instanceId, int32_t rowId,
                                         const GenericValue& value) {
  auto message = NewPanelValueMessage(instanceId, rowId, value);
  auto text = Encode(message);
  if (!text) {
    log::Errorf("cannot marshal panel value struct: {}, {}", FormatV(message),
                text.error().message());
    return;
  }
  ws_->Broadcast(std::move(*text));
}

}  // namespace zorian::webserver::stream
