// Deferred routes: the chain runs on the I/O thread and the answer comes
// later, from any thread, exactly once; the connection waits for it before
// reading its next request, and the server's limits and stop still hold.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/httpserver/middleware.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/httpserver/server.h"
#include "core/pkg/httpserver/test_client.h"
#include "core/pkg/httpserver/test_sync.h"

namespace zorian::http {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::RawConnection;

// The responders of the requests a route deferred, in arrival order, for the
// test to answer when and from where it likes.
class Parked {
 public:
  void Add(std::string tag, std::shared_ptr<Responder> responder) {
    std::lock_guard lock(mu_);
    waiting_.push_back({std::move(tag), std::move(responder)});
    changed_.notify_all();
  }
  // The next deferred request; nullopt when none came within 5 s.
  std::optional<std::pair<std::string, std::shared_ptr<Responder>>> Take() {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 5s, [&] { return !waiting_.empty(); })) return std::nullopt;
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    return next;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::shared_ptr<Responder>>> waiting_;
};

std::function<void(Response&)> Text(int status, std::string body) {
  return [status, body](Response& response) {
    response.WriteStatus(status);
    response.Write(body);
  };
}

std::string Post(const std::string& target, const std::string& body,
                 const std::string& extra = "") {
  return "POST " + target +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

class DeferredRouteTest : public ::testing::Test {
 protected:
  void Build(ServerOptions options = {}) {
    router = std::make_shared<Router>();
    router->Use(Recoverer());
    router->Use(SetJSONHeaders());
    router->Use(RequestLogger([log = log](std::string_view line) { log->Add(line); }));
    auto& d = router->Route("/d");
    // Parks every request for the test to answer.
    d.Deferred("POST", "/park", [parked = parked](Request& request, Response& response) {
      parked->Add(request.body, response.Defer());
    });
    // Answers at once from the chain, through the responder.
    d.Deferred("POST", "/now", [](Request& request, Response& response) {
      response.Defer()->Answer(Text(200, "now " + request.body));
    });
    // Answers without deferring, like an ordinary route.
    d.Deferred("POST", "/plain", [](Request& request, Response& response) {
      response.WriteStatus(202);
      response.Write("plain " + request.body);
    });
    // Hands its work to a handler thread, which answers.
    d.Deferred("POST", "/worker", [gate = gate](Request& request, Response& response) {
      auto responder = response.Defer();
      responder->OnWorker([responder, body = request.body, gate] {
        if (body == "wait") gate->Wait();
        responder->Answer(Text(200, "worker " + body));
      });
    });
    d.Deferred("POST", "/throw", [](Request&, Response& response) {
      response.Defer();
      throw std::runtime_error("handler fault");
    });
    // A JSON route answered later from another thread.
    d.Deferred("POST", "/json", DeferredResponseHandler([](Request& request, JsonResponder r) {
                 std::thread([r, body = request.body] {
                   std::this_thread::sleep_for(20ms);
                   if (body == "fail") return r.Reply(ReplyError(500, Error("store away")));
                   r.Reply(Reply({{"echo", body}}, 201));
                 }).detach();
               }));
    // An ordinary route whose handler holds its thread until the gate opens.
    d.Post("/slow", [gate = gate](Request& request, Response& response) {
      gate->Wait();
      response.Write("slow " + request.body);
    });

    if (options.address.empty()) options.address = "127.0.0.1";
    server = NewHttpServer(options, router);
    auto started = server->Start();
    ASSERT_TRUE(started) << started.error().message();
    port = server->Port();
  }

  void TearDown() override {
    gate->Open();
    if (server) (void)server->Terminate();
  }

  std::shared_ptr<Router> router;
  std::unique_ptr<HttpServer> server;
  uint16_t port = 0;
  std::shared_ptr<Parked> parked = std::make_shared<Parked>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<testing::LogLines> log = std::make_shared<testing::LogLines>();
};

TEST_F(DeferredRouteTest, AnswersComeWhicheverWayTheHandlerGivesThem) {
  Build();
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  } cases[] = {
      {"answered inside the chain", Post("/d/now", "a"), 200, "now a"},
      {"not deferred at all", Post("/d/plain", "b"), 202, "plain b"},
      {"answered by a handler thread", Post("/d/worker", "c"), 200, "worker c"},
      {"a fault before the answer", Post("/d/throw", ""), 500, ""},
      {"JSON answered from another thread", Post("/d/json", "d"), 201, "{\"echo\":\"d\"}\n"},
      {"JSON failure", Post("/d/json", "fail"), 500,
       "{\"statusCode\":500,\"status\":\"Internal Server Error\",\"error\":\"store away\"}\n"},
  };
  // One connection for all: each answer leaves it ready for the next.
  auto c = RawConnection::Open(port);
  ASSERT_TRUE(c);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c->Send(k.request));
    auto answer = c->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, k.status);
    EXPECT_EQ(answer->body, k.body);
    // What the middleware set before the handler deferred is kept.
    if (k.status != 500 || !k.body.empty()) {
      EXPECT_EQ(answer->headers["accept"], "application/json");
    }
  }
}

TEST_F(DeferredRouteTest, AnsweredOnceFromAnotherThread) {
  Build();
  auto c = RawConnection::Open(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Post("/d/park", "first")));
  auto first = parked->Take();
  ASSERT_TRUE(first);
  // Two threads race to answer; one answer goes out, the other is dropped.
  std::thread a([r = first->second] { r->Answer(Text(200, "from a")); });
  std::thread b([r = first->second] { r->Answer(Text(200, "from b")); });
  a.join();
  b.join();
  auto answer = c->Read();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->body == "from a" || answer->body == "from b") << answer->body;
  // A late third answer changes nothing: the next request gets its own.
  first->second->Answer(Text(200, "late"));
  ASSERT_TRUE(c->Send(Post("/d/now", "second")));
  auto next = c->Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "now second");
  EXPECT_FALSE(c->Read(200ms).has_value());
}

TEST_F(DeferredRouteTest, PipelinedRequestsAreAnsweredInOrder) {
  Build();
  auto c = RawConnection::Open(port);
  ASSERT_TRUE(c);
  // Three requests in one write, a deferred one between ordinary ones.
  ASSERT_TRUE(c->Send(Post("/d/park", "1") + Post("/d/plain", "2") + Post("/d/park", "3")));
  auto first = parked->Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "1");
  // The connection reads nothing more until the first is answered.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(parked->Count(), 0u);
  std::thread([r = first->second] {
    std::this_thread::sleep_for(50ms);
    r->Answer(Text(200, "one"));
  }).detach();
  auto third = parked->Take();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, "3");
  third->second->Answer(Text(200, "three"));
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    auto answer = c->Read();
    ASSERT_TRUE(answer);
    bodies.push_back(answer->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "plain 2", "three"}));
}

TEST_F(DeferredRouteTest, RunsWhileEveryHandlerThreadIsBusy) {
  ServerOptions options;
  options.maxWorkers = 1;
  Build(options);
  auto slow = RawConnection::Open(port);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send(Post("/d/slow", "x")));
  ASSERT_TRUE(gate->WaitForWaiters(1));
  // The only handler thread is held; a deferred route needs none.
  auto c = RawConnection::Open(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Post("/d/now", "free")));
  auto answer = c->Read(2s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "now free");
  gate->Open();
  auto held = slow->Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "slow x");
}

TEST_F(DeferredRouteTest, AnAnswerThatNeverComesEndsWithinTheWriteLimit) {
  ServerOptions options;
  options.writeTimeout = 200ms;
  Build(options);
  auto c = RawConnection::Open(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Post("/d/park", "never")));
  auto parkedRequest = parked->Take();
  ASSERT_TRUE(parkedRequest);
  auto all = c->ReadUntilClosed(3s);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->rfind("HTTP/1.1 503 ", 0), 0u) << *all;
  EXPECT_NE(all->find("Connection: close"), std::string::npos) << *all;
  // The handler answering after all is harmless.
  parkedRequest->second->Answer(Text(200, "too late"));
  // Other connections are served as before.
  auto other = RawConnection::Open(port);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Send(Post("/d/now", "next")));
  auto answer = other->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "now next");
}

TEST_F(DeferredRouteTest, StopWaitsForAnOutstandingAnswer) {
  Build();
  auto c = RawConnection::Open(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Post("/d/park", "p")));
  auto p = parked->Take();
  ASSERT_TRUE(p);
  auto stopped = std::async(std::launch::async, [this] { return server->Terminate(); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  p->second->Answer(Text(200, "answered during the stop"));
  EXPECT_TRUE(stopped.get());
  auto answer = c->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "answered during the stop");
  EXPECT_EQ(answer->headers["connection"], "close");
}

TEST_F(DeferredRouteTest, AnswersAfterTheServerIsGoneAreSafe) {
  ServerOptions options;
  options.shutdownGrace = 100ms;
  Build(options);
  auto c = RawConnection::Open(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Post("/d/park", "p")));
  auto p = parked->Take();
  ASSERT_TRUE(p);
  auto stopped = server->Terminate();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is(stopped.error(), ErrShutdownDeadline));
  server.reset();
  // The responder outlives the server; answering and handing work to a
  // handler thread do nothing harmful.
  p->second->Answer(Text(200, "nobody listens"));
  p->second->OnWorker([] {});
  p.reset();
  EXPECT_FALSE(c->Read(200ms).has_value());
}

TEST_F(DeferredRouteTest, StopWhileAHandlerThreadStillWorksOnTheAnswer) {
  ServerOptions options;
  options.shutdownGrace = 100ms;
  Build(options);
  auto c = RawConnection::Open(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Post("/d/worker", "wait")));
  ASSERT_TRUE(gate->WaitForWaiters(1));
  EXPECT_FALSE(server->Terminate());
  server.reset();
  // The worker answers into a stopped server.
  gate->Open();
  EXPECT_FALSE(c->Read(300ms).has_value());
}

TEST_F(DeferredRouteTest, TheRequestLogShowsTheDeferredAnswer) {
  Build();
  auto c = RawConnection::Open(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Post("/d/park", "logged")));
  auto p = parked->Take();
  ASSERT_TRUE(p);
  // Nothing is logged before the answer.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(log->mutex);
    EXPECT_TRUE(log->lines.empty());
  }
  p->second->Answer(Text(207, "12345"));
  ASSERT_TRUE(c->Read());
  ASSERT_TRUE(log->WaitFor(1));
  std::lock_guard lock(log->mutex);
  EXPECT_NE(log->lines.back().find("\"POST http://x/d/park HTTP/1.1\" from 127.0.0.1:"),
            std::string::npos)
      << log->lines.back();
  EXPECT_NE(log->lines.back().find(" - 207 5B in "), std::string::npos) << log->lines.back();
}

TEST(DeferredRoute, ServedWithoutAServerTheAnswerIsAwaited) {
  // Route tests serve a router directly: the deferred JSON handler's work
  // runs at once and its later answer is waited for.
  Router router;
  router.Root().Deferred(
      "POST", "/v", DeferredResponseHandler([](Request& r, JsonResponder j) {
        j.OnWorker([j, body = r.body] {
          std::thread([j, body] { j.Reply(Reply({{"v", body}}, 201)); }).detach();
        });
      }));
  ASSERT_TRUE(router.Finish());
  EXPECT_TRUE(router.IsDeferred("POST", "/v"));
  EXPECT_TRUE(router.IsDeferred("POST", "/v/"));
  EXPECT_FALSE(router.IsDeferred("GET", "/v"));
  EXPECT_FALSE(router.IsDeferred("POST", "/w"));
  Request request;
  request.method = "POST";
  request.path = "/v";
  request.body = "x";
  Response response;
  router.Serve(request, response);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.BodyText(), "{\"v\":\"x\"}\n");
  EXPECT_FALSE(response.deferred);
}

}  // namespace
}  // namespace zorian::http
