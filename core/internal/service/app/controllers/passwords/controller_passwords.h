#pragma once
// ControllerPasswords: the controller passwords as the store keeps them,
// encrypted under the configuration key (AES-256-GCM, the hexadecimal form of
// the encrypted configuration values). An empty password stays empty: there
// is nothing to hide and an unset password reads back unset.
//
// The key file is read at each use, so a key put in place after start-up is
// used. Neither the key nor a clear password reaches a log line or an error
// text. Safe for concurrent use when the random source is.

#include <cstdint>
#include <string>

#include "core/internal/model/json_columns.h"
#include "core/pkg/crypto/random.h"
#include "core/pkg/errors/error.h"

namespace zorian::service::controllers {

class ControllerPasswords {
 public:
  // `random` must outlive this object.
  ControllerPasswords(std::string configurationKeyPath, crypto::RandomSource& random);

  // The settings with every password encrypted, ready for the store.
  Result<model::ControllerSettings> Seal(const model::ControllerSettings& clear);
  // The stored settings of controller `controllerId` with every password
  // opened; an error naming the controller when one cannot be opened.
  Result<model::ControllerSettings> Open(int32_t controllerId,
                                         const model::ControllerSettings& stored) const;

 private:
  std::string keyPath_;
  crypto::RandomSource& random_;
};

}  // namespace zorian::service::controllers
