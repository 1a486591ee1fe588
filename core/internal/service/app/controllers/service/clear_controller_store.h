#pragma once
// ClearControllerStore: the store as the controller callback servers read
// it, with the passwords of controller rows opened. The store keeps them
// sealed; a server that calls a controller back (the HC2 server reads a
// slider's position) needs them in clear. Every other operation goes to the
// store unchanged.

#include "core/internal/service/app/controllers/service/controller_passwords.h"
#include "core/internal/storage/forwarding_accessor.h"

namespace zorian::service::controllers {

class ClearControllerStore final : public storage::ForwardingAccessor {
 public:
  // Both must outlive this accessor.
  ClearControllerStore(storage::Accessor& store, const ControllerPasswords& passwords)
      : ForwardingAccessor(store), passwords_(passwords) {}

  // A row whose password cannot be opened is an error naming the controller.
  Result<std::vector<model::Controller>> GetControllers() override;
  Result<model::Controller> GetController(int32_t id) override;

 private:
  const ControllerPasswords& passwords_;
};

}  // namespace zorian::service::controllers
