/*
 * Tries the secure element a limited number of times and returns it as soon as it validates. If no
 * try succeeds, the last error alone decides between giving up and building the emulated identity
 * from the key file; earlier errors are just logged at debug level.
 */
#include "core/internal/identity/connect.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/internal/identity/atecc_auth_device.h"
#include "core/internal/identity/emulated_auth_device.h"
#include "core/pkg/logger/logger.h"

namespace zorian::hardwareauth {

namespace {

// Lets unique_ptr close the file on each return path. The deleter is not run for null, so a failed
// open never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The key file's text. Never logged: it holds the private key.
Result<std::string> readKeyFile(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file)
    return failf("cannot open PEM file: open {}: {}", path, std::generic_category().message(errno));
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) text.append(buf, n);
  // A zero from fread means end of file or an error, so this check keeps a partly read key from
  // being returned as complete.
  if (std::ferror(file.get()))
    return failf("cannot read PEM file: read {}: {}", path, std::generic_category().message(errno));
  return text;
}

}  // namespace

Result<std::shared_ptr<AuthorizationDevice>> ConnectToAuthDevice(const i2c::Registry& registry,
                                                                 const ConnectOptions& options) {
  auto pause = [&](std::chrono::milliseconds d) {
    if (options.chipTiming.sleep) {
      options.chipTiming.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };

  std::optional<Error> last;
  for (int attempt = 0; attempt < options.tries; ++attempt) {
    // The pause comes before the first try too, so five tries at 250 ms wait at least 1.25 s in
    // total.
    pause(options.tryDelay);
    auto device = NewATECCAuthDevice(registry, options.port, options.address, options.chipTiming);
    if (!device) {
      log::Debugf("cannot crypto chip: try {}/{}: {}", attempt, options.tries,
                  device.error().message());
      last = device.error();
      continue;
    }
    // A wrong revision is retried just like silence, because the kind of error is looked at after
    // the loop.
    auto valid = (*device)->IsValid();
    if (valid) return *device;
    log::Debugf("cannot validate crypto chip: try {}/{}: {}", attempt, options.tries,
                valid.error().message());
    last = valid.error();
  }
  // With tries at zero or below the loop never runs and there is no error to judge.
  if (!last) return fail("cannot connect to i2c crypto device: no tries");
  if (!is(*last, ErrCommunication)) return fail(*last);

  log::Warningf("cannot connect to i2c crypto device, using emulated one: {}", last->message());
  auto text = TRY(readKeyFile(options.keyFilePath));
  auto key = TRY_WRAP(DecodePrivKey(text), "cannot decode PEM file");
  return std::make_shared<EmulatedAuthDevice>(std::move(key), options.snOverride, options.sysRoot);
}

}  // namespace zorian::hardwareauth
