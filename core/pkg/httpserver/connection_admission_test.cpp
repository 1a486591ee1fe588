/*
 * Drives a ConnectionAdmission through scripted sequences of admissions and releases and checks
 * the verdict of each admission. Every case gets a fresh admission with its own limits, while the
 * steps inside a case share its counts, so their order matters. A refusal also proves what earlier
 * steps left behind, since a leaked or lost slot would change a later verdict.
 */
#include "core/pkg/httpserver/connection_admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorian::http {
namespace {

using Verdict = ConnectionAdmission::Verdict;

// A scenario is a list of steps on one admission: an Admit with the verdict
// it must get, or a Release of a slot taken earlier.
struct Step {
  enum { kAdmit, kRelease } op;
  std::string peer;
  Verdict verdict = Verdict::kAdmitted;
};

Step Admit(std::string peer, Verdict verdict = Verdict::kAdmitted) {
  return {Step::kAdmit, std::move(peer), verdict};
}
// The verdict keeps its default here and is never looked at, because Release returns nothing to
// compare.
Step Release(std::string peer) { return {Step::kRelease, std::move(peer)}; }

// In the first case four slots are taken by .20 twice, .21 and fe80::1; the last .21 holds only
// one of its two, yet gets kServerFull because the overall cap is tested before the peer's share.
TEST(ConnectionAdmission, Scenarios) {
  struct Case {
    const char* name;
    ConnectionAdmission::Limits limits;
    std::vector<Step> steps;
  } cases[] = {
      {"one host is held to its share, another still gets in",
       {.maxConnections = 4, .maxPerPeer = 2},
       {Admit("192.168.1.20"), Admit("192.168.1.20"), Admit("192.168.1.20", Verdict::kPeerFull),
        Admit("192.168.1.21"), Admit("fe80::1"), Admit("192.168.1.21", Verdict::kServerFull)}},
      {"a refused connection takes no slot",
       {.maxConnections = 3, .maxPerPeer = 1},
       {Admit("10.0.0.5"), Admit("10.0.0.5", Verdict::kPeerFull),
        Admit("10.0.0.5", Verdict::kPeerFull), Admit("10.0.0.6"), Admit("10.0.0.7"),
        Admit("10.0.0.8", Verdict::kServerFull)}},
      {"a released slot is free again, for the host and in all",
       {.maxConnections = 2, .maxPerPeer = 1},
       {Admit("10.0.0.5"), Admit("10.0.0.6"), Admit("10.0.0.7", Verdict::kServerFull),
        Release("10.0.0.5"), Admit("10.0.0.5"), Release("10.0.0.6"), Admit("10.0.0.7"),
        Admit("10.0.0.7", Verdict::kServerFull)}},
      {"loopback daemons are held to the overall cap only",
       {.maxConnections = 4, .maxPerPeer = 1, .loopbackExempt = true},
       {Admit("127.0.0.1"), Admit("127.0.0.1"), Admit("::1"), Admit("10.0.0.5"),
        Admit("127.0.0.1", Verdict::kServerFull), Release("127.0.0.1"),
        Admit("10.0.0.5", Verdict::kPeerFull), Admit("127.0.0.2")}},
      {"without the exemption every loopback address is a host of its own",
       {.maxConnections = 4, .maxPerPeer = 1, .loopbackExempt = false},
       {Admit("127.0.0.2"), Admit("127.0.0.2", Verdict::kPeerFull), Admit("127.0.0.3"),
        Release("127.0.0.2"), Admit("127.0.0.2")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionAdmission admission(c.limits);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // Peers repeat within a case, so the step index is what tells a failing step apart.
      SCOPED_TRACE("step " + std::to_string(i) + " " + step.peer);
      if (step.op == Step::kRelease) {
        admission.Release(step.peer);
        continue;
      }
      // A mismatch does not end the case; later steps then run on counts the script did not
      // expect, so read the first failure first.
      EXPECT_EQ(admission.Admit(step.peer), step.verdict);
    }
  }
}

}  // namespace
}  // namespace zorian::http
