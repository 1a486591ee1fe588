/*
 * Tests the raw client over real local sockets against a fake peer whose behaviour each test
 * supplies as a function. The tests cover how much of an answer is kept, the use of a connection
 * per message, and the error text of each kind of failure.
 */
#include "transceiver-tcp/rawtcp/raw_client_impl.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test/fakes/rawtcp/fake_raw_peer.h"
#include "test/support/closed_port.h"

namespace zorian::tcp {
namespace {

using namespace std::chrono_literals;
using zorian::testing::FakeRawConnection;
using zorian::testing::FakeRawPeer;

TEST(RawClient, AnswerIsWhatOneReadBrings) {
  struct Case {
    const char* name;
    std::function<void(FakeRawConnection&)> answer;
    std::string want;
  } cases[] = {
      {"one piece", [](FakeRawConnection& c) { c.Write("T=21.5\r\n"); }, "T=21.5\r\n"},
      {"3000 bytes in one piece cut to 1024",
       [](FakeRawConnection& c) { c.Write(std::string(1000, 'a') + std::string(2000, 'b')); },
       std::string(1000, 'a') + std::string(24, 'b')},
      {"only the first of two pieces",
       [](FakeRawConnection& c) {
         c.Write("T=");
         // The pause lets the client finish its read before the second piece arrives. Without it
         // both pieces could come in one read.
         c.Sleep(300ms);
         c.Write("21.5");
       },
       "T="},
      {"an answer that comes a while after the message",
       [](FakeRawConnection& c) {
         // Shorter than the read deadline of 2 s, so the client has to wait for the answer and not
         // give up.
         c.Sleep(200ms);
         c.Write("OK");
       },
       "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRawPeer peer([&](const std::string&, FakeRawConnection& conn) { c.answer(conn); });
    RawClientImpl client("127.0.0.1", peer.Port(), {.readDeadline = 2s});
    auto got = client.SendMessage("READ\r\n");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(peer.Messages(), std::vector<std::string>{"READ\r\n"});
  }
}

TEST(RawClient, EveryMessageHasItsOwnConnection) {
  FakeRawPeer peer([](const std::string& m, FakeRawConnection& c) { c.Write("echo " + m); });
  RawClientImpl client("127.0.0.1", peer.Port());
  for (std::string m : {"a", "b", "c"}) {
    auto got = client.SendMessage(m);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "echo " + m);
  }
  EXPECT_EQ(peer.Messages(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(RawClient, Failures) {
  // Answers after 800 ms, while the clients below wait only 300 ms for the read.
  FakeRawPeer late([](const std::string&, FakeRawConnection& c) {
    if (c.Sleep(800ms)) c.Write("too late");
  });
  // The handler returns without writing, which the client sees as an end of stream before the
  // first byte.
  FakeRawPeer hangup([](const std::string&, FakeRawConnection&) {});
  uint16_t closed = zorian::testing::ClosedPort();
  // wantIn is only a fragment of the message, because the full text also holds the target address
  // and system error strings.
  struct Case {
    const char* name;
    std::string address;
    int port;
    std::string wantIn;
  } cases[] = {
      {"answer after the deadline", "127.0.0.1", late.Port(), "i/o timeout"},
      {"closed without an answer", "127.0.0.1", hangup.Port(), "EOF"},
      {"refused", "127.0.0.1", closed, "refused"},
      {"port 0", "127.0.0.1", 0, "invalid port"},
      {"port 70000", "127.0.0.1", 70000, "invalid port"},
      {"unresolvable name", "no-such-device.invalid", 502, "lookup no-such-device.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClientImpl client(c.address, c.port, {.readDeadline = 300ms});
    auto start = std::chrono::steady_clock::now();
    auto got = client.SendMessage("READ");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.wantIn), std::string::npos) << got.error().message();
    // A wide bound on the whole call, name lookup included; the late answer should fail after
    // about 300 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

}  // namespace
}  // namespace zorian::tcp
