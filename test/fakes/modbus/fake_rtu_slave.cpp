/*
 * Plays one or more Modbus RTU slaves on one end of a pseudo-terminal pair made by socat, while
 * the code under test opens the other. A background thread in run collects bytes, cuts them into
 * requests, records them and passes each to handle, which answers or misbehaves as the next queued
 * cue says. Sound replies come from libmodbus; most faulty ones start from a correct answer built
 * in answerFor and then spoiled. mu_ guards the register tables, the cues and the recordings,
 * which tests use from their own threads.
 */
#include "test/fakes/modbus/fake_rtu_slave.h"

#include <modbus/modbus.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace zorian::testing {
namespace {

// Gives the full length of the request at the start of buf, 0 when more bytes are needed to tell,
// or SIZE_MAX for an unknown function code.
size_t requestLength(const std::vector<uint8_t>& buf) {
  if (buf.size() < 2) return 0;
  switch (buf[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    // Slave ID, function, two bytes of address, two of count or value, and two of CRC.
    case 6: return 8;
    case 15:
    // Nine fixed bytes plus the data, whose size is in byte 6. Writing two registers carries 4
    // data bytes, so 13 in all; until byte 6 has arrived the length is unknown.
    case 16: return buf.size() < 7 ? 0 : 9 + buf[6];
    default: return SIZE_MAX;  // not a request we know: the run is noise
  }
}

}  // namespace

// The CRC-16 of Modbus RTU, worked bit by bit from the lowest bit, with 0xA001 as the reflected
// polynomial.
uint16_t FakeRTUSlave::CRC(const uint8_t* data, size_t size) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // The low bit is saved before the shift discards it, since it decides whether the polynomial
      // is applied.
      bool low = crc & 1;
      crc >>= 1;
      if (low) crc ^= 0xA001;
    }
  }
  return crc;
}

std::vector<uint8_t> FakeRTUSlave::WithCRC(std::vector<uint8_t> frame) {
  uint16_t crc = CRC(frame.data(), frame.size());
  // The low byte goes first on the line: a CRC of 0x1234 is sent as 34 12.
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

Result<std::unique_ptr<FakeRTUSlave>> FakeRTUSlave::Start(const std::string& dir,
                                                          std::set<uint8_t> slaveIDs) {
  namespace fs = std::filesystem;
  std::unique_ptr<FakeRTUSlave> s(new FakeRTUSlave());
  s->slaveIDs_ = std::move(slaveIDs);
  s->masterPath_ = dir + "/master";
  s->slavePath_ = dir + "/slave";
  fs::create_directories(dir);
  // Links left by an earlier run would satisfy the wait below before socat has made the new ones.
  fs::remove(s->masterPath_);
  fs::remove(s->slavePath_);

  s->runner_ = std::make_unique<ProcessRunnerImpl>();
  // ignoreeof: the code under test closes and reopens its end (idle close).
  s->socat_ = TRY(s->runner_->Start({"socat", "pty,raw,echo=0,ignoreeof,link=" + s->masterPath_,
                                     "pty,raw,echo=0,ignoreeof,link=" + s->slavePath_}));
  // socat creates the links some time after it starts, so both are polled for up to 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(fs::exists(s->masterPath_) && fs::exists(s->slavePath_))) {
    if (std::chrono::steady_clock::now() > deadline) return fail("socat made no pty pair");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  s->ctx_ = modbus_new_rtu(s->slavePath_.c_str(), 19200, 'N', 8, 1);
  if (!s->ctx_) return failf("modbus_new_rtu: {}", modbus_strerror(errno));
  if (modbus_connect(s->ctx_) != 0) return failf("modbus_connect: {}", modbus_strerror(errno));
  // The descriptor still belongs to ctx_ and is closed with it; run reads it directly so that it
  // can see malformed bytes too.
  s->fd_ = modbus_get_socket(s->ctx_);
  // 2000 entries of each kind, so valid addresses are 0 to 1999; the setters and getters below
  // don't check.
  s->mapping_ = modbus_mapping_new(2000, 2000, 2000, 2000);
  if (!s->mapping_) return fail("modbus_mapping_new failed");
  // Started last, because run uses fd_, ctx_ and mapping_ without testing them. The raw pointer
  // stays valid since the destructor joins the thread.
  s->thread_ = std::thread([raw = s.get()] { raw->run(); });
  return s;
}

FakeRTUSlave::~FakeRTUSlave() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // The thread must be gone before the context and the tables it uses are freed. The null tests
  // below cover a Start that failed halfway.
  if (thread_.joinable()) thread_.join();
  if (ctx_) {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  if (mapping_) modbus_mapping_free(mapping_);
  if (socat_) {
    (void)socat_->Kill();
    socat_->Wait();
  }
}

// Cues are used in order, one for each request addressed to a served slave ID.
void FakeRTUSlave::Push(Cue cue) {
  std::lock_guard lock(mu_);
  cues_.push_back(cue);
}

void FakeRTUSlave::SendUnsolicited(const std::vector<uint8_t>& bytes) { writeRaw(bytes); }

void FakeRTUSlave::SetCoil(uint16_t a, bool on) {
  // The same lock is held while a reply is made, so a change falls wholly before or after that
  // reply.
  std::lock_guard lock(mu_);
  mapping_->tab_bits[a] = on;
}
void FakeRTUSlave::SetDiscreteInput(uint16_t a, bool on) {
  std::lock_guard lock(mu_);
  mapping_->tab_input_bits[a] = on;
}
void FakeRTUSlave::SetHoldingRegister(uint16_t a, uint16_t v) {
  std::lock_guard lock(mu_);
  mapping_->tab_registers[a] = v;
}
void FakeRTUSlave::SetInputRegister(uint16_t a, uint16_t v) {
  std::lock_guard lock(mu_);
  mapping_->tab_input_registers[a] = v;
}
bool FakeRTUSlave::Coil(uint16_t a) {
  std::lock_guard lock(mu_);
  return mapping_->tab_bits[a] != 0;
}
uint16_t FakeRTUSlave::HoldingRegister(uint16_t a) {
  std::lock_guard lock(mu_);
  return mapping_->tab_registers[a];
}

// Returns a copy of the well-formed requests heard so far, including those for slave IDs that are
// not served here.
std::vector<std::vector<uint8_t>> FakeRTUSlave::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::vector<uint8_t>> FakeRTUSlave::BadFrames() {
  std::lock_guard lock(mu_);
  return badFrames_;
}

// Counts from the start, not from this call, and gives false on timeout. A request is recorded
// before it is answered, so true doesn't mean the answer has been sent.
bool FakeRTUSlave::WaitForRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return heard_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeRTUSlave::writeRaw(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      // A write may take only part of the bytes. EAGAIN and EINTR lead to another try; other
      // errors drop the rest.
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    }
  }
}

// Frames are cut by their length from the function code; a run of bytes
// that is not a valid request is recorded once the line has been quiet for
// 100 ms, and dropped.
void FakeRTUSlave::run() {
  std::vector<uint8_t> buf;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    pollfd p{fd_, POLLIN, 0};
    // With an empty buffer the short wait lets the thread notice stop_ soon; with bytes pending,
    // 100 ms without input marks the run as broken off.
    int n = ::poll(&p, 1, buf.empty() ? 20 : 100);
    if (n > 0 && (p.revents & POLLIN)) {
      uint8_t chunk[512];
      ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got > 0) buf.insert(buf.end(), chunk, chunk + got);
    } else if (n == 0 && !buf.empty()) {
      std::lock_guard lock(mu_);
      badFrames_.push_back(buf);
      buf.clear();
    }
    // One read may bring several requests or only part of one, so complete frames are taken until
    // the remainder is too short.
    for (;;) {
      size_t need = requestLength(buf);
      if (need == 0 || (need != SIZE_MAX && buf.size() < need)) break;
      // SIZE_MAX is tested first because need - 2 would otherwise index far outside buf. The CRC
      // covers all but its own two bytes.
      if (need == SIZE_MAX || CRC(buf.data(), need - 2) != (buf[need - 2] | (buf[need - 1] << 8))) {
        std::lock_guard lock(mu_);
        // The whole buffer goes, including bytes after the bad frame, as nothing marks where the
        // next one begins.
        badFrames_.push_back(buf);
        buf.clear();
        break;
      }
      std::vector<uint8_t> request(buf.begin(), buf.begin() + need);
      buf.erase(buf.begin(), buf.begin() + need);
      handle(request);
    }
  }
}

// Builds the correct answer without sending it, for handle to spoil. It never changes the tables,
// so a write request answered this way has no effect on them.
std::vector<uint8_t> FakeRTUSlave::answerFor(const std::vector<uint8_t>& req) {
  uint8_t function = req[1];
  uint16_t address = static_cast<uint16_t>(req[2] << 8 | req[3]);
  uint16_t count = static_cast<uint16_t>(req[4] << 8 | req[5]);
  std::vector<uint8_t> answer{req[0], function};
  std::lock_guard lock(mu_);
  switch (function) {
    case 1:
    case 2: {
      const uint8_t* bits = function == 1 ? mapping_->tab_bits : mapping_->tab_input_bits;
      // Bits are packed lowest first and rounded up to whole bytes: 10 coils need (10 + 7) / 8 = 2
      // bytes, and the tenth is bit 1 of the second.
      std::vector<uint8_t> bytes((count + 7) / 8, 0);
      for (int i = 0; i < count; ++i) {
        if (bits[address + i]) bytes[i / 8] |= static_cast<uint8_t>(1 << (i % 8));
      }
      answer.push_back(static_cast<uint8_t>(bytes.size()));
      answer.insert(answer.end(), bytes.begin(), bytes.end());
      break;
    }
    case 3:
    case 4: {
      const uint16_t* regs =
          function == 3 ? mapping_->tab_registers : mapping_->tab_input_registers;
      answer.push_back(static_cast<uint8_t>(2 * count));
      for (int i = 0; i < count; ++i) {
        // Registers travel high byte first, unlike the CRC.
        answer.push_back(static_cast<uint8_t>(regs[address + i] >> 8));
        answer.push_back(static_cast<uint8_t>(regs[address + i] & 0xFF));
      }
      break;
    }
    // Writes are confirmed by repeating the first six bytes: ID, function, address, and the value
    // or count.
    default: answer.assign(req.begin(), req.begin() + 6);
  }
  return WithCRC(answer);
}

void FakeRTUSlave::handle(const std::vector<uint8_t>& request) {
  Cue cue;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    // A request for another slave ID leaves the cues alone, so it can't use up a fault meant for a
    // served one.
    if (slaveIDs_.count(request[0]) && !cues_.empty()) {
      cue = cues_.front();
      cues_.pop_front();
    }
  }
  heard_.notify_all();
  if (!slaveIDs_.count(request[0])) return;

  auto reply = [&] {
    // modbus_reply also carries out write requests on mapping_, hence the lock. The context holds
    // one slave ID at a time, so it is set for each request.
    std::lock_guard lock(mu_);
    modbus_set_slave(ctx_, request[0]);
    modbus_reply(ctx_, request.data(), static_cast<int>(request.size()), mapping_);
  };
  switch (cue.fault) {
    case Fault::None:
      reply();
      writeRaw(cue.trailing);
      break;
    case Fault::Silence: break;
    case Fault::Late:
      // Sleeps on the reading thread without mu_: tests can still use the tables, while further
      // requests wait unread.
      std::this_thread::sleep_for(cue.delay);
      reply();
      break;
    case Fault::Exception:
      // Made here: libmodbus sends only the codes it knows.
      {
        // An exception repeats the function code with the top bit set, so 3 becomes 0x83, followed
        // by the code.
        auto answer =
            WithCRC({request[0], static_cast<uint8_t>(request[1] | 0x80), cue.exceptionCode});
        answer.insert(answer.end(), cue.trailing.begin(), cue.trailing.end());
        writeRaw(answer);
        break;
      }
    case Fault::Garbage: {
      auto answer = answerFor(request);
      // The CRC bytes are changed as well; the length stays that of a correct answer.
      for (auto& b : answer) b ^= 0x5A;
      writeRaw(answer);
      break;
    }
    case Fault::Truncated: {
      auto answer = answerFor(request);
      // Cuts the two CRC bytes and the last byte before them.
      answer.resize(answer.size() - 3);
      writeRaw(answer);
      break;
    }
    case Fault::Foreign: {
      auto answer = answerFor(request);
      // The old CRC is removed and a new one computed, so the frame is valid in all but its slave
      // ID.
      answer.resize(answer.size() - 2);
      answer[0] = static_cast<uint8_t>(answer[0] + 1);
      writeRaw(WithCRC(answer));
      break;
    }
    case Fault::BadCRC: {
      auto answer = answerFor(request);
      // Only the last byte, the high half of the CRC, is inverted; the data stays correct.
      answer.back() ^= 0xFF;
      writeRaw(answer);
      break;
    }
  }
}

}  // namespace zorian::testing
