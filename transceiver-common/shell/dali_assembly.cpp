/*
 * Takes the dispatcher and the REST server through the shell's phases; Build has to run first,
 * since Start and Stop dereference the dispatcher it makes.
 */
#include "transceiver-common/shell/dali_assembly.h"

#include "core/pkg/logger/logger.h"

namespace zorian::transceiver {

Status DALIAssembly::Build(ShellContext& context) {
  dispatcherService_ = factories_.dispatcher(context);
  if (auto st = dispatcherService_->Start(); !st)
    log::Errorf("transceiver daemon: {}", st.error().message());
  routerService_ = factories_.server(context, *dispatcherService_);
  return routerService_->Listen();
}

Status DALIAssembly::Start() { return dispatcherService_->Reload(); }

void DALIAssembly::Stop() {
  if (auto st = dispatcherService_->Stop(); !st)
    log::Errorf("transceiver daemon: {}", st.error().message());
}

void DALIAssembly::Teardown() {
  // The server was given a reference to the dispatcher, so it has to go first.
  routerService_.reset();
  dispatcherService_.reset();
}

}  // namespace zorian::transceiver
