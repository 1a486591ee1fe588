// A program with the core's GnuTLS hook leaves GnuTLS uninitialised when it
// loads, and an explicit gnutls_global_init() then makes it work, as librtmp
// and libldap call it; the same probe without the hook finds GnuTLS
// initialised at load, so the probe does tell the two apart.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pkg/process/process_runner.h"

namespace zorian {
namespace {

TEST(SkipGnutlsInit, GnutlsWaitsForAnExplicitInitialisation) {
  // GNUTLS_E_LIB_IN_ERROR_STATE: a call before any initialisation.
  struct Case {
    const char* program;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ZORIAN_GNUTLS_PROBE_WITH_HOOK, "before=-402 init=0 after=0\n"},
      {ZORIAN_GNUTLS_PROBE_WITHOUT_HOOK, "before=0 init=0 after=0\n"},
  };
  ProcessRunnerImpl runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // Without the variable that would skip the initialisation as well.
    auto run = runner.Run({.argv = {"/usr/bin/env", "-u", "GNUTLS_NO_IMPLICIT_INIT", c.program}});
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(run->Succeeded()) << run->output << run->errorOutput;
    EXPECT_EQ(run->output, c.want);
  }
}

}  // namespace
}  // namespace zorian
