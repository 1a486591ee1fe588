/*
 * Takes ZORIAN_ROOT as the path prefix, cutting trailing slashes (/tmp/sim/// becomes /tmp/sim)
 * because the appended paths begin with one.
 */
#include "core/pkg/daemonpaths/daemon_paths.h"

#include <cstdlib>

namespace zorian::daemon {

DaemonPaths DaemonPaths::FromEnvironment() {
  DaemonPaths paths;
  if (const char* root = std::getenv("ZORIAN_ROOT"); root && *root) {
    paths.root = root;
    while (paths.root.size() > 1 && paths.root.back() == '/') paths.root.pop_back();
  }
  return paths;
}

}  // namespace zorian::daemon
