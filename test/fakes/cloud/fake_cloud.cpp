/*
 * Runs an HTTP server on loopback that plays the cloud for tests and remembers what it was sent.
 * Each request passes through serve(), which strips the base path, checks the device token,
 * records the request, and then answers from a scripted queue or, failing that, from healthy().
 * Scripts, canned data and records sit in Impl behind one mutex, shared by the server's handlers
 * and the test's calls. A condition variable tells waiting tests about new requests and ends
 * delayed answers on Stop(). Backups are sealed with a key both sides derive by ECDH, so uploads
 * can be opened and checked, and fetches sealed again.
 */
#include "test/fakes/cloud/fake_cloud.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include <uuid/uuid.h>
#include <zlib.h>

#include "core/internal/identity/emulated_auth_device.h"
#include "core/pkg/crypto/aes_gcm.h"
#include "core/pkg/crypto/base64.h"
#include "core/pkg/crypto/pem.h"
#include "core/pkg/crypto/hex.h"
#include "core/pkg/httpserver/multipart.h"
#include "core/pkg/httpserver/server.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/jwt/jwt.h"
#include "core/pkg/utils/files.h"
#include "shared/pkg/protomodel/backup_entry.h"

namespace zorian::testing {

namespace {

using nlohmann::ordered_json;

// 64 MiB, or 67,108,864 bytes. The same figure limits a request body, a single multipart part and
// the server's memory budget, so a change here moves all three.
constexpr size_t kBodyLimit = 64 * 1024 * 1024;

// Write callback for libarchive: `client` is the string passed to archive_write_open. The return
// value is the number of bytes taken, and a smaller one would count as a short write.
la_ssize_t appendTo(struct archive*, void* client, const void* data, size_t size) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// The archives a healthy cloud serves: empty, but well formed.
std::string defaultUpdateArchive() {
  return BuildCloudArchive({{"templates/", ""},
                            {"templates/vendors.json", R"({"meta":{},"vendors":[]})"},
                            {"templates/categories.json", R"({"meta":{},"categories":{}})"}});
}

std::string defaultStarterArchive() {
  return BuildCloudArchive({{"categories.json", R"({"meta":{},"categories":{}})"},
                            {"vendors.json", R"({"meta":{},"vendors":[]})"},
                            {"icons.json", "[]"},
                            {"icons/", ""}});
}

// The inner call with Z_NULL yields zlib's starting value, and the outer one runs over the bytes.
// "123456789" gives cbf43926, and an empty string gives 0.
uint32_t crc32Of(const std::string& bytes) {
  return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0),
                                       reinterpret_cast<const Bytef*>(bytes.data()),
                                       static_cast<uInt>(bytes.size())));
}

std::string newUuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of UUID text plus the terminating NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Throws instead of returning a Result because Impl calls it in its member initialiser list, where
// there is no way to hand back an error.
crypto::EcPrivateKey generateKey() {
  auto key = crypto::EcPrivateKey::Generate();
  if (!key) throw std::runtime_error("fake cloud: cannot make a key: " + key.error().message());
  return *key;
}

}  // namespace

// Builds an uncompressed ustar archive in memory, with members in the order given. A name ending
// in "/" becomes a directory entry and any other name a regular file, so "icons/" needs no data to
// exist in the archive.
std::string BuildCloudArchive(const std::vector<CloudArchiveMember>& members) {
  std::string out;
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                                   archive_write_free);
  archive_write_set_format_ustar(a.get());
  archive_write_add_filter_none(a.get());
  // Block size 0 turns off output blocking, so the archive is not padded out to a full tar record
  // of 10,240 bytes.
  archive_write_set_bytes_per_block(a.get(), 0);
  archive_write_open(a.get(), &out, nullptr, appendTo, nullptr);
  for (const auto& m : members) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                           archive_entry_free);
    archive_entry_set_pathname(e.get(), m.name.c_str());
    if (m.name.ends_with("/")) {
      archive_entry_set_filetype(e.get(), AE_IFDIR);
      archive_entry_set_perm(e.get(), 0755);
    } else {
      archive_entry_set_filetype(e.get(), AE_IFREG);
      archive_entry_set_perm(e.get(), 0644);
      // The tar header precedes the data and carries its length, so the size has to be set before
      // archive_write_header; libarchive accepts no more data than the size declared.
      archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.data.size()));
    }
    archive_write_header(a.get(), e.get());
    if (!m.data.empty()) archive_write_data(a.get(), m.data.data(), m.data.size());
  }
  // Closing writes the end-of-archive marker through appendTo, so it has to happen before `out` is
  // returned; leaving it to the deleter would be too late for the returned string.
  archive_write_close(a.get());
  return out;
}

// Derives from a chip file what the cloud must know of a device: the public half of its key and
// its serial number. The other options keep their defaults.
Result<FakeCloudOptions> DeviceOfChipFile(const std::string& path) {
  std::string text = TRY_WRAP(utils::ReadFile(path), "chip file");
  ordered_json chip = TRY_WRAP(json::Parse(text), "chip file");
  // The object test comes first because value() throws on anything else. A missing key falls back
  // to null, which is no string, so absent and wrongly typed fields end in the same error.
  if (!chip.is_object() || !chip.value("privateKey", ordered_json()).is_string() ||
      !chip.value("slot8", ordered_json()).is_string()) {
    return fail("chip file: privateKey and slot8 texts expected");
  }
  crypto::EcPrivateKey key =
      TRY(hardwareauth::DecodePrivKey(chip["privateKey"].get<std::string>()));
  std::string slot8 = chip["slot8"].get<std::string>();
  if (slot8.size() < 12) return fail("chip file: slot8 too short");
  FakeCloudOptions options;
  options.devicePublicKey = key.PublicKey();
  // The serial number is the first 12 characters of slot8: "ABCDEF123456XY" gives "ABCDEF123456",
  // while a text of 11 characters was refused above.
  options.serialNumber = slot8.substr(0, 12);
  return options;
}

// Gives the private-key side of the same chip file, for a test that has to sign as the device.
// Unlike DeviceOfChipFile it does not need slot8, so a file with only privateKey is enough.
Result<hardwareauth::EmulatedAuthDevice> SigningDeviceOfChipFile(const std::string& path) {
  std::string text = TRY_WRAP(utils::ReadFile(path), "chip file");
  ordered_json chip = TRY_WRAP(json::Parse(text), "chip file");
  if (!chip.is_object() || !chip.value("privateKey", ordered_json()).is_string()) {
    return fail("chip file: privateKey text expected");
  }
  crypto::EcPrivateKey key =
      TRY(hardwareauth::DecodePrivKey(chip["privateKey"].get<std::string>()));
  return hardwareauth::EmulatedAuthDevice(std::move(key), "");
}

struct FakeCloud::Impl {
  explicit Impl(FakeCloudOptions o) : options(std::move(o)), backupKey(generateKey()) {
    updateArchive = defaultUpdateArchive();
    starterArchive = defaultStarterArchive();
    ownerArchive = defaultUpdateArchive();
    moderatorArchive = defaultUpdateArchive();
  }

  // Empty when the token is good, else why not.
  std::string checkToken(const std::string& token) const {
    if (token.empty()) return "no device token";
    // A legacy key in the options switches the whole check to HMAC, and the device's public key is
    // then not consulted for tokens. The two modes are exclusive.
    std::unique_ptr<jwt::Verifier> verifier;
    if (!options.legacyKey.empty()) {
      verifier = std::make_unique<jwt::HmacVerifier>(options.legacyKey);
    } else {
      verifier = std::make_unique<jwt::Es256Verifier>(options.devicePublicKey);
    }
    auto now = std::chrono::system_clock::now();
    auto claims = jwt::Parse(token, *verifier, now);
    if (!claims) return claims.error().message();
    // In legacy mode only HS512 counts, not its shorter siblings.
    auto headerText = crypto::Base64UrlDecode(token.substr(0, token.find('.')));
    if (!headerText) return "bad header";
    auto header = json::Parse(*headerText);
    if (!header || !header->is_object()) return "bad header";
    if (!options.legacyKey.empty() && header->value("alg", "") != "HS512") return "not HS512";
    // The expiry is read from the token's header, not from its claims, so a token with "exp" only
    // among the claims is refused here. It is in Unix seconds, and a token whose expiry equals the
    // current time already counts as expired.
    auto exp = header->find("exp");
    if (exp == header->end() || !exp->is_number()) return "no exp in the header";
    double unixNow = std::chrono::duration<double>(now.time_since_epoch()).count();
    if (!(unixNow < exp->get<double>())) return "expired";
    if (!claims->is_object() || claims->value("sn", "") != options.serialNumber) return "wrong sn";
    return "";
  }

  // Takes the next scripted answer, or nothing when none is set and healthy() should reply. The
  // last answer is copied but left in the queue, so it repeats: after a script of 503 and 200, the
  // first call gets 503 and every later one 200. Takes the mutex itself, so the caller must not
  // hold it.
  std::optional<CloudAnswer> scripted(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = script.find(key);
    if (it == script.end() || it->second.empty()) return std::nullopt;
    CloudAnswer answer = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return answer;
  }

  // The AES key shared with the device.
  Result<std::string> sharedKey() const {
    // The device reaches the same secret from its own private key and the public key served at GET
    // /backup-pubkey. The secret's bytes are the AES key as they are, with no derivation step in
    // between.
    crypto::EcdhSecret secret = TRY(backupKey.SharedSecret(options.devicePublicKey));
    return std::string(reinterpret_cast<const char*>(secret.data()), secret.size());
  }

  // Opens and checks an uploaded envelope; the backup, or why it is refused.
  Result<CloudBackup> openUpload(const std::string& body) const {
    // Field types are checked before any get(), which would throw on a mismatch instead of giving
    // the caller a message. The order then follows the layers: base64, AES-GCM, checksum,
    // container format.
    ordered_json envelope = TRY(json::Parse(body));
    if (!envelope.is_object()) return fail("envelope is no object");
    for (const char* key :
         {"timestamp", "firmwareVersion", "backupSchemaVersion", "backup", "name"})
      if (!envelope.contains(key) || !envelope[key].is_string()) return failf("no text {}", key);
    if (!envelope.contains("crc") || !envelope["crc"].is_number_unsigned())
      return fail("no unsigned crc");
    if (!envelope.contains("instances") || !envelope["instances"].is_number_integer())
      return fail("no instance count");
    CloudBackup backup;
    backup.timestamp = envelope["timestamp"].get<std::string>();
    TRY_WRAP(Time::ParseRFC3339(backup.timestamp), "timestamp");
    backup.firmwareVersion = envelope["firmwareVersion"].get<std::string>();
    backup.backupSchemaVersion = envelope["backupSchemaVersion"].get<std::string>();
    backup.name = envelope["name"].get<std::string>();
    backup.instances = envelope["instances"].get<int64_t>();
    backup.crc = envelope["crc"].get<uint32_t>();
    // Taken from the configured device, since the envelope carries no serial number of its own.
    backup.originSn = options.serialNumber;
    backup.payload =
        TRY_WRAP(crypto::Base64Decode(envelope["backup"].get<std::string>()), "backup");
    backup.container = TRY_WRAP(crypto::AesGcmOpen(TRY(sharedKey()), backup.payload), "backup");
    // The checksum covers the decrypted container, not the sealed payload, so it can only be
    // compared after decryption.
    if (crc32Of(backup.container) != backup.crc) return fail("crc does not match the backup");
    protomodel::BackupEntry entry;
    // The decoded entry is thrown away; decoding serves only to refuse a container that does not
    // parse.
    TRY_WRAP(entry.UnmarshalBackupInto(backup.container), "backup container");
    backup.uuid = newUuid();
    return backup;
  }

  // Also the starting point for servedBackup(), so a field added here appears in a fetched backup
  // too unless it is erased there.
  static ordered_json listEntry(const CloudBackup& b) {
    return {{"uuid", b.uuid},
            {"timestamp", b.timestamp},
            {"firmwareVersion", b.firmwareVersion},
            {"backupSchemaVersion", b.backupSchemaVersion},
            {"name", b.name},
            {"instances", b.instances},
            {"originSn", b.originSn}};
  }

  // A kept backup sealed anew, as the cloud answers a fetch.
  CloudAnswer servedBackup(const std::string& uuid) const {
    // Runs with the mutex already held by healthy() and must not lock it again, as std::mutex is
    // not recursive. If two backups share a uuid, the first one kept is served.
    for (const auto& b : backups) {
      if (b.uuid != uuid) continue;
      auto key = sharedKey();
      crypto::SecureRandom random;
      // Sealing starts from the container, so a backup given to AddBackup needs no payload. The
      // stored payload is not what is sent back.
      auto payload = key ? crypto::AesGcmSeal(*key, b.container, random)
                         : Result<std::string>(tl::unexpected(key.error()));
      if (!payload) return jsonAnswer(500, {{"message", payload.error().message()}});
      ordered_json envelope = listEntry(b);
      envelope.erase("uuid");
      envelope.erase("originSn");
      envelope["backup"] = crypto::Base64Encode(*payload);
      // The stored checksum goes out without being recomputed, so a test can serve a mismatching
      // one by adding a backup with a wrong non-zero crc.
      envelope["crc"] = b.crc;
      return jsonAnswer(200, envelope);
    }
    return jsonAnswer(404, {{"message", "no such backup"}});
  }

  // If the body cannot be serialised, the answer keeps its status and carries an empty object.
  static CloudAnswer jsonAnswer(int status, const ordered_json& body) {
    return {.status = status, .body = json::Write(body).value_or("{}")};
  }
  static CloudAnswer archiveAnswer(std::string bytes) {
    return {.status = 200, .body = std::move(bytes), .contentType = "application/x-tar"};
  }

  // The unscripted answer of a healthy cloud; records what it keeps.
  CloudAnswer healthy(const http::Request& request, const std::string& path,
                      const std::string& userToken) {
    const std::string key = request.method + " " + path;
    // Held for the whole answer because nearly every branch reads or changes shared state. Nothing
    // called from here may lock the mutex again.
    std::lock_guard lock(mutex);
    if (key == "POST /auth/login") {
      auto body = json::Parse(request.body);
      if (body && body->is_object() && body->value("email", "") == options.email &&
          body->value("password", "") == options.password) {
        return jsonAnswer(200, {{"id", 7}, {"token", kUserToken}});
      }
      return jsonAnswer(401, {{"message", "invalid credentials"}});
    }
    if (key == "POST /template/create/by-archive") {
      if (userToken.empty()) return jsonAnswer(401, {{"message", "no user token"}});
      auto parts = http::ParseMultipart(request);
      if (!parts) return jsonAnswer(400, {{"message", parts.error().message()}});
      for (const auto& part : *parts) {
        auto content = part.Content(kBodyLimit);
        // One record is kept per part, not per request: a form with a file and a text field adds
        // two. A part whose content cannot be read is kept with empty content, and the request
        // still succeeds.
        uploads.push_back({part.name, part.fileName, part.contentType,
                           content ? *content : std::string(), userToken});
      }
      return jsonAnswer(200, {{"ok", true}});
    }
    if (key == "GET /starter") return archiveAnswer(starterArchive);
    if (key == "POST /template/download/as-archive") return archiveAnswer(updateArchive);
    if (key == "POST /template/owner-download/as-archive") return archiveAnswer(ownerArchive);
    if (key == "POST /template/moderator-download/as-archive") {
      return archiveAnswer(moderatorArchive);
    }
    // Both listings come from the same map, so they cannot differ. A state "x" for uuid "u" is
    // sent as {"templates":{"u":{"state":"x"}}}.
    if (key == "GET /template/owner-states" || key == "GET /template/all-states") {
      ordered_json templates = ordered_json::object();
      for (const auto& [uuid, state] : templateStates) templates[uuid] = {{"state", state}};
      return jsonAnswer(200, {{"templates", templates}});
    }
    if (key == "POST /template/sync-state") {
      stateChangeBodies.push_back(request.body);
      return jsonAnswer(200, {{"ok", true}});
    }
    if (key == "POST /device/activate") {
      return jsonAnswer(200, {{"activationStatus", "ACTIVATED"}});
    }
    if (key == "POST /device/fw-updated") return jsonAnswer(200, {{"ok", true}});
    if (key == "GET /localization-data") return jsonAnswer(200, timeZone);
    if (key == "GET /backup-pubkey") {
      auto der = crypto::MarshalPkixPublicKey(backupKey.PublicKey());
      if (!der) return jsonAnswer(500, {{"message", der.error().message()}});
      return {.status = 200,
              .body = crypto::EncodePem("PUBLIC KEY", *der),
              .contentType = "application/x-pem-file"};
    }
    if (key == "POST /backup") {
      auto backup = openUpload(request.body);
      if (!backup) return jsonAnswer(400, {{"message", backup.error().message()}});
      backups.push_back(*backup);
      return jsonAnswer(200, {{"uuid", backup->uuid}});
    }
    if (key == "GET /backup") {
      ordered_json list = ordered_json::array();
      for (const auto& b : backups) list.push_back(listEntry(b));
      return jsonAnswer(200, list);
    }
    // The exact "GET /backup" was handled above, so what follows the slash here is the uuid:
    // "/backup/abc" looks up "abc".
    if (request.method == "GET" && path.starts_with("/backup/")) {
      return servedBackup(path.substr(std::string("/backup/").size()));
    }
    return jsonAnswer(404, {{"message", "no such endpoint"}});
  }

  void serve(http::Request& request, http::Response& response) {
    CloudRequest record{request.method,
                        request.path,
                        request.query,
                        request.body,
                        request.headers.Value("Content-Type"),
                        request.headers.Value("X-Api-Token")};
    std::string base = kBasePath;
    bool underBase = record.path.starts_with(base + "/");
    // Recorded and scripted paths are relative to the base path, which is why Script() and
    // Requests() take "/backup" and not the full path. A request outside the base keeps its path
    // unchanged.
    if (underBase) record.path = record.path.substr(base.size());
    // The exact reason is kept only in the record for the test to read; the client gets the same
    // general 401 whatever failed.
    record.refusal = underBase ? checkToken(request.headers.Value("X-Device")) : "outside the API";
    record.tokenAccepted = record.refusal.empty();
    // These are copied out because the record is moved into the list just below and its strings
    // cannot be relied on afterwards.
    const std::string path = record.path;
    const std::string userToken = record.userToken;
    const bool accepted = record.tokenAccepted;
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(record));
    }
    // The request is announced before its answer is made. A test woken by WaitForRequests may
    // therefore look at Uploads() or Backups() before healthy() has stored anything.
    changed.notify_all();

    CloudAnswer answer;
    if (!underBase) {
      answer = jsonAnswer(404, {{"message", "not found"}});
    } else if (!accepted) {
      // This comes before the script lookup, so a refused request does not use up a scripted
      // answer.
      answer = jsonAnswer(401, {{"message", "invalid device token"}});
    } else if (auto s = scripted(request.method + " " + path)) {
      answer = std::move(*s);
      // Scripted success of an upload still keeps what arrived.
      if (answer.status < 300 && path == "/template/sync-state") {
        // healthy() does not run for a scripted answer, so its recording has to be repeated here.
        // This is done for sync-state bodies only: a scripted POST /backup adds nothing to the
        // backups. scripted() has released the mutex by now.
        std::lock_guard lock(mutex);
        stateChangeBodies.push_back(request.body);
      }
    } else {
      answer = healthy(request, path, userToken);
    }
    if (answer.delay.count() > 0) {
      std::unique_lock lock(mutex);
      // Waiting releases the mutex, so other requests are served meanwhile. New requests also
      // signal `changed`, but the predicate sends this thread back to waiting until the delay is
      // over or Stop() is called.
      changed.wait_for(lock, answer.delay, [this] { return stopping; });
    }
    for (const auto& [name, value] : answer.headers) response.headers.Set(name, value);
    if (!answer.contentType.empty()) response.headers.Set("Content-Type", answer.contentType);
    response.WriteStatus(answer.status);
    response.Write(answer.body);
  }

  FakeCloudOptions options;
  std::unique_ptr<http::HttpServer> server;
  // Mutable, like the condition variable, so that const readers such as Requests() can lock it.
  mutable std::mutex mutex;  // guards everything below
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::string, std::deque<CloudAnswer>> script;
  std::vector<CloudRequest> requests;
  std::vector<CloudUpload> uploads;
  std::vector<std::string> stateChangeBodies;
  // Set at construction and not changed afterwards, which is why BackupKey() and sharedKey() can
  // read it without taking the mutex.
  crypto::EcPrivateKey backupKey;
  std::vector<CloudBackup> backups;
  ordered_json timeZone = {{"country", "CH"},
                           {"language", "de"},
                           {"publicIP", "203.0.113.7"},
                           {"timezone", "Europe/Zurich"}};
  std::map<std::string, std::string> templateStates;
  std::string updateArchive, starterArchive, ownerArchive, moderatorArchive;
};

FakeCloud::FakeCloud(FakeCloudOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

FakeCloud::~FakeCloud() { Stop(); }

Status FakeCloud::Start() {
  auto router = std::make_shared<http::Router>();
  router->Root().Any(
      "/*", [impl = impl_.get()](http::Request& rq, http::Response& rs) { impl->serve(rq, rs); },
      {.bodyLimit = kBodyLimit});
  http::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = impl_->options.port;
  options.memoryBudget = kBodyLimit;
  impl_->server = http::NewHttpServer(options, router);
  return impl_->server->Start();
}

// Does nothing when no server exists, so an explicit call followed by the destructor is fine.
void FakeCloud::Stop() {
  if (!impl_->server) return;
  {
    std::lock_guard lock(impl_->mutex);
    // Set and signalled before Terminate() so that handlers sitting in a long delay wake up and
    // finish, rather than keeping the server busy for the rest of it. The mutex is released first
    // because those handlers need it to wake.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  (void)impl_->server->Terminate();
  impl_->server.reset();
}

// Gives 0 before Start() and after Stop(), so BaseURL() is only usable while the server exists.
uint16_t FakeCloud::Port() const { return impl_->server ? impl_->server->Port() : 0; }

std::string FakeCloud::BaseURL() const {
  return fmt::format("http://127.0.0.1:{}{}", Port(), kBasePath);
}

void FakeCloud::Script(const std::string& method, const std::string& path,
                       std::vector<CloudAnswer> answers) {
  std::lock_guard lock(impl_->mutex);
  // Replaces whatever was left of an earlier script for this method and path. An empty list hands
  // the endpoint back to healthy().
  impl_->script[method + " " + path].assign(answers.begin(), answers.end());
}

void FakeCloud::SetTimeZone(std::string country, std::string language, std::string ip,
                            std::string timezone) {
  std::lock_guard lock(impl_->mutex);
  impl_->timeZone = {
      {"country", country}, {"language", language}, {"publicIP", ip}, {"timezone", timezone}};
}

void FakeCloud::SetTemplateStates(std::map<std::string, std::string> states) {
  std::lock_guard lock(impl_->mutex);
  impl_->templateStates = std::move(states);
}

void FakeCloud::SetUpdateArchive(std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->updateArchive = std::move(bytes);
}
void FakeCloud::SetStarterArchive(std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->starterArchive = std::move(bytes);
}
void FakeCloud::SetOwnerArchive(std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->ownerArchive = std::move(bytes);
}
void FakeCloud::SetModeratorArchive(std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->moderatorArchive = std::move(bytes);
}

std::vector<CloudRequest> FakeCloud::Requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, as the other readers do, so the test can go through it while handlers keep
  // adding requests.
  return impl_->requests;
}

std::vector<CloudRequest> FakeCloud::Requests(const std::string& method,
                                              const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<CloudRequest> out;
  for (const auto& r : impl_->requests)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::vector<CloudUpload> FakeCloud::Uploads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->uploads;
}

std::vector<CloudBackup> FakeCloud::Backups() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->backups;
}

void FakeCloud::AddBackup(CloudBackup backup) {
  std::lock_guard lock(impl_->mutex);
  if (backup.uuid.empty()) backup.uuid = newUuid();
  // A crc of 0 counts as not given and is computed from the container. Unlike an upload, the
  // container is not checked here, so a test can plant one that does not decode.
  if (backup.crc == 0) backup.crc = crc32Of(backup.container);
  impl_->backups.push_back(std::move(backup));
}

const crypto::EcPrivateKey& FakeCloud::BackupKey() const { return impl_->backupKey; }

std::vector<std::string> FakeCloud::StateChangeBodies() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stateChangeBodies;
}

bool FakeCloud::WaitForRequests(const std::string& method, const std::string& path, size_t count,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts all matching requests since construction, refused ones included, not just those after
  // this call: with one already heard, a count of 2 waits for one more. The predicate is tested
  // before waiting, so a count already reached returns true at once; a timeout returns false.
  return impl_->changed.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& r : impl_->requests)
      if (r.method == method && r.path == path) ++n;
    return n >= count;
  });
}

}  // namespace zorian::testing
