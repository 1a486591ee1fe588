/*
 * Builds the dispatcher before the REST server that refers to it and releases them in reverse, so
 * the server does not outlive it.
 */
#include "transceiver-common/shell/tcp_assembly.h"

namespace zorian::transceiver {

Status TCPAssembly::Build(ShellContext& context) {
  dispatcher_ = factories_.dispatcher(context);
  apiServer_ = factories_.server(context, *dispatcher_);
  return apiServer_->Listen();
}

Status TCPAssembly::Start() { return dispatcher_->LoadAllInstances(); }

void TCPAssembly::Teardown() {
  apiServer_.reset();
  dispatcher_.reset();
}

}  // namespace zorian::transceiver
