/*
 * Serves Modbus TCP on a loopback socket from one thread, with delays, silence or lost connections
 * when a cue asks for them. run() accepts a connection, readFrame() collects one request from it,
 * and handle() records the request, takes the next cue and answers through libmodbus or with bytes
 * of its own. Tests reach the table, cues and records under mu_, and changed_ wakes their waits.
 */
#include "test/fakes/modbus/fake_tcp_slave.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorian::testing {

Result<std::unique_ptr<FakeTCPSlave>> FakeTCPSlave::Start() {
  std::unique_ptr<FakeTCPSlave> s(new FakeTCPSlave());
  s->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenFd_ < 0) return failf("socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() below reads back which one.
  addr.sin_port = 0;
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listenFd_, 8) != 0)
    return failf("bind: {}", std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  // The context only frames answers; its socket is set per connection.
  s->ctx_ = modbus_new_tcp("127.0.0.1", s->port_);
  if (!s->ctx_) return failf("modbus_new_tcp: {}", modbus_strerror(errno));
  // Each table covers addresses 0 to 1999, the range the setters and getters accept.
  s->mapping_ = modbus_mapping_new(2000, 2000, 2000, 2000);
  if (!s->mapping_) return fail("modbus_mapping_new failed");
  // Started last, since run() uses everything set up above. The raw pointer stays valid when the
  // unique_ptr is moved out, because the object itself stays where it is.
  s->thread_ = std::thread([raw = s.get()] { raw->run(); });
  return s;
}

FakeTCPSlave::~FakeTCPSlave() {
  stop_ = true;
  // The thread polls for at most 20 ms before it looks at stop_, but sleeps out a Late cue first.
  // It owns conn_, so the join must come before the close.
  if (thread_.joinable()) thread_.join();
  if (conn_ >= 0) ::close(conn_);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (ctx_) modbus_free(ctx_);
  if (mapping_) modbus_mapping_free(mapping_);
}

void FakeTCPSlave::Push(Cue cue) {
  std::lock_guard lock(mu_);
  cues_.push_back(cue);
}

void FakeTCPSlave::SetCoil(uint16_t a, bool on) {
  std::lock_guard lock(mu_);
  mapping_->tab_bits[a] = on;
}
void FakeTCPSlave::SetDiscreteInput(uint16_t a, bool on) {
  std::lock_guard lock(mu_);
  mapping_->tab_input_bits[a] = on;
}
void FakeTCPSlave::SetHoldingRegister(uint16_t a, uint16_t v) {
  std::lock_guard lock(mu_);
  mapping_->tab_registers[a] = v;
}
void FakeTCPSlave::SetInputRegister(uint16_t a, uint16_t v) {
  std::lock_guard lock(mu_);
  mapping_->tab_input_registers[a] = v;
}
bool FakeTCPSlave::Coil(uint16_t a) {
  std::lock_guard lock(mu_);
  return mapping_->tab_bits[a] != 0;
}
uint16_t FakeTCPSlave::HoldingRegister(uint16_t a) {
  std::lock_guard lock(mu_);
  return mapping_->tab_registers[a];
}

std::vector<std::vector<uint8_t>> FakeTCPSlave::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeTCPSlave::Connections() {
  std::lock_guard lock(mu_);
  return connections_;
}

bool FakeTCPSlave::Connected() {
  std::lock_guard lock(mu_);
  return connected_;
}

bool FakeTCPSlave::WaitForRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool FakeTCPSlave::WaitForDisconnect(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // True at once when no connection is open, also before the first one.
  return changed_.wait_for(lock, timeout, [&] { return !connected_; });
}

void FakeTCPSlave::dropConnection() {
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
  {
    std::lock_guard lock(mu_);
    connected_ = false;
  }
  changed_.notify_all();
}

void FakeTCPSlave::writeRaw(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

bool FakeTCPSlave::readFrame(std::vector<uint8_t>& frame) {
  frame.clear();
  size_t need = 7;  // the MBAP header; its length field tells the rest
  while (frame.size() < need) {
    pollfd p[2] = {{conn_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    int n = ::poll(p, 2, 20);
    if (stop_) return false;
    if (n <= 0) continue;
    // A new connection replaces this one, as a device with one slot does.
    if (frame.empty() && (p[1].revents & POLLIN)) return false;
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    uint8_t chunk[260];
    ssize_t got = ::recv(conn_, chunk, need - frame.size(), 0);
    if (got <= 0) return false;
    frame.insert(frame.end(), chunk, chunk + got);
    // Bytes 4 and 5 count what follows them: a register read has length 6, so need becomes 6 + 6 =
    // 12 and five bytes are still to come after the header.
    if (frame.size() >= 6 && need == 7) need = 6 + (frame[4] << 8 | frame[5]);
  }
  return true;
}

void FakeTCPSlave::run() {
  while (!stop_) {
    if (conn_ < 0) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      conn_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn_ < 0) continue;
      {
        std::lock_guard lock(mu_);
        ++connections_;
        connected_ = true;
      }
      changed_.notify_all();
    }
    std::vector<uint8_t> frame;
    if (!readFrame(frame)) {
      dropConnection();
      continue;
    }
    handle(frame);
  }
}

void FakeTCPSlave::handle(const std::vector<uint8_t>& request) {
  Cue cue;
  {
    std::lock_guard lock(mu_);
    // Recorded before the answer goes out, so WaitForRequests() can return while the client still
    // waits for its reply. With no cue queued, the default Fault::None applies.
    requests_.push_back(request);
    if (!cues_.empty()) {
      cue = cues_.front();
      cues_.pop_front();
    }
  }
  changed_.notify_all();

  auto reply = [&] {
    // modbus_reply() reads the table and, for write requests, changes it, so it runs under mu_.
    std::lock_guard lock(mu_);
    modbus_set_socket(ctx_, conn_);
    modbus_set_slave(ctx_, request[6]);
    modbus_reply(ctx_, request.data(), static_cast<int>(request.size()), mapping_);
  };
  switch (cue.fault) {
    case Fault::None: reply(); break;
    case Fault::Silence: break;
    case Fault::Late:
      // Sleeps without mu_, so a test can still change the table; the answer carries the values of
      // the moment it is sent.
      std::this_thread::sleep_for(cue.delay);
      reply();
      break;
    case Fault::Exception: {
      // Made here: libmodbus sends only the codes it knows.
      std::vector<uint8_t> answer(request.begin(), request.begin() + 4);
      // Length 3 counts the unit identifier, function code and exception code. The high bit marks
      // an exception: function 0x03 comes back as 0x83.
      answer.insert(answer.end(),
                    {0, 3, request[6], static_cast<uint8_t>(request[7] | 0x80), cue.exceptionCode});
      writeRaw(answer);
      break;
    }
    case Fault::Foreign: {
      std::vector<uint8_t> shifted = request;
      // libmodbus takes the answer's transaction identifier from the request, so 0x0007 is
      // answered as 0x0008. The low byte wraps without a carry: 0x00FF becomes 0x0000, which still
      // differs.
      shifted[1] = static_cast<uint8_t>(shifted[1] + 1);
      std::lock_guard lock(mu_);
      modbus_set_socket(ctx_, conn_);
      modbus_set_slave(ctx_, request[6]);
      modbus_reply(ctx_, shifted.data(), static_cast<int>(shifted.size()), mapping_);
      break;
    }
    case Fault::Hangup: dropConnection(); break;
  }
}

}  // namespace zorian::testing
