/*
 * Encrypts or decrypts the controller passwords on a copy of the settings, so the caller's object
 * stays as it was. Both directions go through eachPassword, which passes over empty fields and
 * stops at the first error; the half-changed copy is then dropped and the error returned in its
 * place.
 */
#include "core/internal/service/app/controllers/passwords/controller_passwords.h"

#include "core/pkg/config/secrets.h"
#include "core/pkg/crypto/wipe.h"

namespace zorian::service::controllers {

namespace {

// Holds the configuration key and wipes it when it goes out of scope.
struct Key {
  std::string value;
  ~Key() { crypto::Wipe(value); }
};

template <typename Fn>
Status eachPassword(model::ControllerSettings& settings, Fn&& fn) {
  for (std::string* password :
       {&settings.FibaroHC2.Password, &settings.FibaroHC3.Password, &settings.RIRI.Password}) {
    if (password->empty()) continue;
    TRY(fn(*password));
  }
  return ok();
}

}  // namespace

ControllerPasswords::ControllerPasswords(std::string configurationKeyPath,
                                         crypto::RandomSource& random)
    : keyPath_(std::move(configurationKeyPath)), random_(random) {}

Result<model::ControllerSettings> ControllerPasswords::Seal(
    const model::ControllerSettings& clear) {
  model::ControllerSettings out = clear;
  // The key is read before the passwords are looked at, so sealing fails without a readable key
  // even when no password is set.
  Key key{TRY_WRAP(config::ReadConfigurationKey(keyPath_), "cannot encrypt controller password")};
  TRY(eachPassword(out, [&](std::string& password) -> Status {
    std::string sealed = TRY_WRAP(config::encryptPassword(key.value, password, random_),
                                  "cannot encrypt controller password");
    // The clear text is wiped before the move assignment, which could otherwise release its buffer
    // with the password still in it.
    crypto::Wipe(password);
    password = std::move(sealed);
    return ok();
  }));
  return out;
}

Result<model::ControllerSettings> ControllerPasswords::Open(
    int32_t controllerId, const model::ControllerSettings& stored) const {
  model::ControllerSettings out = stored;
  const std::string context =
      fmt::format("cannot decrypt the password of controller {}", controllerId);
  bool any = false;
  TRY(eachPassword(out, [&](std::string&) -> Status {
    any = true;
    return ok();
  }));
  // Settings without a password open even when the key file is missing.
  if (!any) return out;
  Key key{TRY_WRAP(config::ReadConfigurationKey(keyPath_), context)};
  TRY(eachPassword(out, [&](std::string& password) -> Status {
    password = TRY_WRAP(config::decryptPassword(key.value, password), context);
    return ok();
  }));
  return out;
}

}  // namespace zorian::service::controllers
