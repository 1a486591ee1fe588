#pragma once
// FibaroHC2Server: the TCP server that receives the command messages the
// buttons and sliders of HC2 virtual devices send, and turns them into
// instance commands. The HC2 connects, sends the message text and ends its
// sending side; the server reads everything, answers one line feed whatever
// the outcome, runs the command and closes.
//
// A message runs a command only when it names a controller of type
// "fibaro-hc2" whose stored address is the sender's (a stored host name is
// resolved), and the instance is linked to that controller: any other host
// of the network could otherwise run commands of every instance. A slider
// message reads the slider's position from the controller first.
//
// Limits: a message over maxMessageBytes, or not ended within readLimit, is
// logged and dropped (no answer, no command).
//
// Threads: Listen starts the service loop; it starts an accept thread that
// hands each connection through a queue of kQueueCapacity to the loop, which
// starts one thread per connection, so a slow command holds up no other
// connection. Terminate stops the loop and closes the listener; connections
// still queued are dropped, those running finish on their own. The
// destructor waits for every thread. mu_ guards the queue, the stop flag and
// the thread count; it is never held across a read, a store call or a
// command.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/internal/service/app/controllers/passwords/controller_passwords.h"
#include "core/internal/service/app/controllers/hc2/fibaro_hc2_client.h"
#include "core/internal/service/app/controllers/hc2/fibaro_hc2_command_message.h"
#include "core/internal/service/instance_service.h"
#include "core/internal/storage/accessor.h"
#include "core/pkg/errors/error.h"

namespace zorian::service::hc2 {

struct FibaroHC2ServerLimits {
  size_t maxMessageBytes = 4096;
  std::chrono::milliseconds readLimit{std::chrono::seconds(10)};
};

class FibaroHC2Server {
 public:
  static constexpr size_t kQueueCapacity = 16;

  // `port`: configuration key fibaroHC2ListenPort. `passwords` opens the
  // stored controller passwords for the slider reads.
  FibaroHC2Server(int port, storage::Accessor& dbAccessor, InstanceService& instanceService,
                  FibaroHC2Client& fibaroClient, const controllers::ControllerPasswords& passwords,
                  FibaroHC2ServerLimits limits = {});
  ~FibaroHC2Server();
  FibaroHC2Server(const FibaroHC2Server&) = delete;
  FibaroHC2Server& operator=(const FibaroHC2Server&) = delete;

  // Starts the service loop and returns at once, always without error: a
  // port that cannot be listened on is logged, and the server then only
  // waits for Terminate.
  Status Listen();
  // Hands the stop request to the loop and waits until it has taken it.
  // Always without error.
  Status Terminate();

 private:
  struct Listener;
  class Connection;

  void serviceLoop();
  // The loop, its accept thread and each connection share the listener, so
  // that a later Listen never pulls it from under a thread still running.
  void acceptLoop(const std::shared_ptr<Listener>& listener);
  void serve(std::unique_ptr<Connection> connection);
  // One received message, after the line feed went out; `peer` is
  // "host:port".
  void handle(const std::string& peer, const std::string& text);
  bool checkSender(const std::string& peer, const std::string& ip,
                   const FibaroHC2CommandMessage& message, model::ControllerFibaroHC2Settings& out);
  void threadStarted();
  void threadEnded();

  const int port_;
  storage::Accessor& dbAccessor_;
  InstanceService& instanceService_;
  FibaroHC2Client& fibaroClient_;
  const controllers::ControllerPasswords& passwords_;
  const FibaroHC2ServerLimits limits_;
  const std::string address_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool running_ = false;        // between Listen and the loop's end
  bool stopRequested_ = false;  // set by Terminate, taken by the loop
  bool stopTaken_ = false;
  int threads_ = 0;  // accept and connection threads still running
  std::thread loop_;
};

}  // namespace zorian::service::hc2
