/*
 * Talks to the cloud over HTTP for backups, templates, activation, sign-in and time zone data.
 * Requests start in newRequest, which signs a fresh device token into a header, and then take one
 * of two ways: small answers are read into memory and decoded by the lenient JSON helpers, while
 * archives go through download into a temporary file. Backups are sealed and opened with an AES
 * key agreed between the device identity and the cloud's public key, so UploadBackup and
 * FetchBackup both ask for that key first. The HTTP client and the device are borrowed and must
 * outlive this object.
 */
#include "core/internal/service/app/cloud/vimbrel_client_impl.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "core/pkg/crypto/aes_gcm.h"
#include "core/pkg/crypto/base64.h"
#include "core/pkg/crypto/pem.h"
#include "core/pkg/crypto/wipe.h"
#include "core/pkg/httpclient/json_keys.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/jwt/jwt.h"

namespace zorian::service::cloud {

namespace {

using nlohmann::ordered_json;

// ES256 by the device identity: it hashes the signing input itself and
// answers R||S.
class DeviceSigner final : public jwt::Signer {
 public:
  explicit DeviceSigner(hardwareauth::AuthorizationDevice& device) : device_(device) {}
  std::string_view Algorithm() const override { return jwt::kES256; }
  Result<std::string> Sign(std::string_view signingInput) const override {
    auto signature = TRY_WRAP(
        device_.Sign({reinterpret_cast<const uint8_t*>(signingInput.data()), signingInput.size()}),
        "device token signature");
    // The signature is raw bytes and may contain zeros, so the length is passed along.
    return std::string(reinterpret_cast<const char*>(signature.data()), signature.size());
  }

 private:
  hardwareauth::AuthorizationDevice& device_;
};

// A body the platform's encoder writes ends with a line feed.
Result<std::string> encoderBody(const ordered_json& value) {
  return TRY(json::Write(value)) + "\n";
}

// For answers that must be an object. A body of just null is refused here, while GetBackupList,
// which parses on its own, takes null as an empty list.
Result<ordered_json> decodeObject(const std::string& body) {
  ordered_json value = TRY(json::Parse(body));
  if (!value.is_object())
    return fail("json: cannot unmarshal " + std::string(value.type_name()) + " into an object");
  return value;
}

// A text member looked up as a lenient decoder does; absent or null is empty.
Result<std::string> textMember(const ordered_json& object, std::string_view key) {
  const ordered_json* member = httpclient::FindKey(object, key);
  if (member == nullptr || member->is_null()) return std::string();
  // Values are not converted: a number where text is expected fails the whole decode.
  if (!member->is_string()) {
    return failf("json: cannot unmarshal {} into field {} of type string", member->type_name(),
                 key);
  }
  return member->get<std::string>();
}

// Turns the answer into a map from template UUID to state. With "a" holding {"state":"x"} and "b"
// holding null, the result is a = "x" and b = "". A missing or null Templates member gives an
// empty map.
Result<VimbrelTemplateStateMap> decodeStateMap(const std::string& body) {
  ordered_json value = TRY(decodeObject(body));
  VimbrelTemplateStateMap out;
  const ordered_json* templates = httpclient::FindKey(value, "Templates");
  if (templates == nullptr || templates->is_null()) return out;
  if (!templates->is_object()) {
    return failf("json: cannot unmarshal {} into field Templates of type map",
                 templates->type_name());
  }
  for (const auto& [uuid, entry] : templates->items()) {
    // A null entry keeps its key with an empty state, so the template still counts as listed.
    if (entry.is_null()) {
      out.Templates[uuid] = "";
      continue;
    }
    if (!entry.is_object()) {
      return failf("json: cannot unmarshal {} into template state of {}", entry.type_name(), uuid);
    }
    out.Templates[uuid] = TRY(textMember(entry, "state"));
  }
  return out;
}

// The number of an envelope or list member; absent or null is zero.
template <typename T>
Result<T> numberMember(const ordered_json& object, std::string_view key) {
  const ordered_json* member = httpclient::FindKey(object, key);
  if (member == nullptr || member->is_null()) return T{};
  // A value written with a fraction, even 3.0, is parsed as floating point and refused.
  if (!member->is_number_integer() && !member->is_number_unsigned()) {
    return failf("json: cannot unmarshal {} into field {} of type int", member->type_name(), key);
  }
  return member->get<T>();
}

Result<Time> timeMember(const ordered_json& object, std::string_view key) {
  std::string text = TRY(textMember(object, key));
  // An absent time stays a default Time and is not handed to the parser, which would reject empty
  // text.
  if (text.empty()) return Time();
  return TRY_WRAP(Time::ParseRFC3339(text), fmt::format("parsing time of {}", key));
}

uint32_t crc32Of(std::string_view bytes) {
  // Called without a buffer, crc32 returns its start value, so empty input gives 0.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes at most uInt bytes per call.
  while (!bytes.empty()) {
    // A piece is at most 1 GiB, which fits a 32-bit uInt. The running value is passed back in, so
    // 2.5 GiB taken as 1, 1 and 0.5 GiB gives the same checksum as one pass.
    uInt n = static_cast<uInt>(std::min<size_t>(bytes.size(), 1u << 30));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), n);
    bytes.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

// Wipes a secret when it goes out of scope, whichever way the call ends.
struct WipeOnExit {
  // Held by reference, so declare the guard after the string it covers. Locals are destroyed in
  // reverse order, and the string must still exist when the guard wipes it.
  std::string& secret;
  ~WipeOnExit() { crypto::Wipe(secret); }
};

}  // namespace

// Defaults sized for short JSON calls, with bodies of up to 16 MiB. Archive and backup transfers
// set a longer-running timeout of their own on the request, and FetchBackup also sets its own body
// limit.
httpclient::ClientOptions VimbrelClientImpl::HttpOptions(std::string caFile) {
  return {
      .timeout = kJsonTimeout,
      .connectTimeout = std::chrono::seconds(10),
      .lowSpeedBytes = 1024,
      .lowSpeedTime = std::chrono::seconds(60),
      .maxBodyBytes = 16 * 1024 * 1024,
      .maxRedirects = 10,
      .caFile = std::move(caFile),
  };
}

VimbrelClientImpl::VimbrelClientImpl(httpclient::Client& http,
                                     hardwareauth::AuthorizationDevice& device, Options options)
    : http_(http), device_(device), options_(std::move(options)) {
  // Fills in the clock and the random source when the caller gave none, so the methods below use
  // both without checking. Passing them in makes token expiry and backup nonces predictable.
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (!options_.random) options_.random = std::make_shared<crypto::SecureRandom>();
}

// Builds the token that identifies this device by its serial number. In legacy mode it is signed
// with a shared key under HS512, otherwise by the device identity under ES256.
Result<std::string> VimbrelClientImpl::createZorianToken() {
  // Whole seconds since the clock's epoch, counted from the moment the request is built. Each
  // request gets its own token, so none is reused near its end.
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                    (options_.now() + kTokenLifetime).time_since_epoch())
                    .count();
  ordered_json claims;
  claims["sn"] = options_.serialNumber;
  ordered_json header;
  if (options_.legacyMode) {
    header["alg"] = std::string(jwt::kHS512);
    // The expiry is put in the header and not among the claims, in both modes. The header is built
    // by hand, so its algorithm must match the signer passed with it.
    header["exp"] = expiry;
    return jwt::EncodeWithHeader(header, claims, jwt::HmacSigner(jwt::kHS512, options_.legacyKey));
  }
  header["alg"] = std::string(jwt::kES256);
  header["exp"] = expiry;
  return jwt::EncodeWithHeader(header, claims, DeviceSigner(device_));
}

Result<httpclient::Request> VimbrelClientImpl::newRequest(std::string method,
                                                          const std::string& path, Accept accept) {
  httpclient::Request request;
  request.method = std::move(method);
  // Plain concatenation: the path brings its own leading slash, and anything variable in it must
  // already be escaped.
  request.url = options_.vimbrelURL + path;
  // If the token cannot be made, the error is returned here and nothing is sent.
  request.headers.emplace_back("X-Device", TRY(createZorianToken()));
  if (accept == Accept::Json) request.headers.emplace_back("Accept", "application/json");
  return request;
}

// Fetches an archive into a new temporary file and returns an object that takes the file over. The
// caller supplies the text for a bad status, since some endpoints report the body as well.
Result<std::unique_ptr<DownloadedArchive>> VimbrelClientImpl::download(
    httpclient::Request request, const std::string& prefix,
    const std::function<Error(const httpclient::Response&)>& statusError) {
  // Without a configured directory the system's temporary directory is used.
  std::filesystem::path dir = options_.tempDirectory;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
    if (ec) return failf("temporary directory: {}", ec.message());
  }
  // mkstemp needs the six X characters at the end and writes the final name over them, so pattern
  // holds the real path afterwards. It also creates the file, which reserves the name before the
  // descriptor is closed and the download writes to it by path.
  std::string pattern = (dir / (prefix + "XXXXXX")).string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return failf("create temporary file: {}", std::strerror(errno));
  ::close(fd);
  // The file goes on every way out but success, where the archive takes it.
  struct RemoveUnlessKept {
    // A copy of the path, taken after mkstemp has filled in the name.
    std::string path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (!keep) ::unlink(path.c_str());
    }
  } guard{pattern};

  // Overrides the short JSON timeout, which a large archive would run into.
  request.timeout = kTransferTimeout;
  httpclient::Response response = TRY(http_.Download(request, pattern, options_.maxArchiveBytes));
  // What was stored for a bad status is not an archive. The guard is still armed here and removes
  // the file.
  if (response.statusCode != 200) return fail(statusError(response));
  auto archive = std::make_unique<DownloadedArchive>(pattern);
  // Released only once the archive object holds the path. Earlier, a failure in between would
  // leave the file behind; later, the guard would delete a file that is in use.
  guard.keep = true;
  if (!archive->IsOpen()) return failf("open downloaded archive: {}", std::strerror(errno));
  return archive;
}

// Fetches the public half of the cloud's backup key as PEM text. Only the first PEM block is
// looked at.
Result<crypto::EcPublicKey> VimbrelClientImpl::getVimbrelBackupPublicKey() {
  httpclient::Request request = TRY(newRequest("GET", "/backup-pubkey", Accept::None));
  httpclient::Response response = TRY(http_.Do(request));
  if (response.statusCode != 200) return failf("not OK response: {}", response.statusCode);
  std::optional<crypto::PemBlock> block = crypto::FirstPemBlock(response.body);
  if (!block) return fail("invalid key: PEM section not present");
  // "PUBLIC KEY" is the label of the PKIX form that the parser below reads. A certificate or a
  // private key is refused by its label.
  if (block->type != "PUBLIC KEY") return failf("invalid key block type {}", block->type);
  // The parser accepts P-256 keys only: another curve or an RSA key fails.
  return crypto::ParsePkixPublicKey(block->bytes);
}

// Derives the backup key by ECDH from the device's private key and the cloud's public key, so the
// key itself never travels. The same two keys give the same result each time, which is how
// FetchBackup can open what UploadBackup sealed. With another device identity or another cloud
// key, older backups no longer open.
Result<std::string> VimbrelClientImpl::backupKey() {
  crypto::EcPublicKey cloudKey = TRY(getVimbrelBackupPublicKey());
  crypto::EcdhSecret secret = TRY(device_.CreateECDHKey(cloudKey));
  // The secret's bytes are the AES key as they stand. Changing how the key is formed here would
  // make stored backups unreadable.
  std::string key(reinterpret_cast<const char*>(secret.data()), secret.size());
  std::fill(secret.begin(), secret.end(), 0);
  return key;
}

// Seals the marshalled entry and sends it as base64 inside a JSON envelope. The fields beside it,
// such as name, time and versions, travel outside the sealed part, so that GetBackupList can show
// them without a key.
Status VimbrelClientImpl::UploadBackup(const protomodel::BackupEntry& entry) {
  std::string key = TRY(backupKey());
  // Placed directly after the key is obtained, so every later return wipes it, including those
  // inside TRY.
  WipeOnExit wipeKey{key};
  std::string plaintext = TRY(entry.MarshalBackup());
  WipeOnExit wipePlaintext{plaintext};
  // Base64 turns 3 bytes into 4 characters, so a limit of 400 characters holds 300 bytes, from
  // which nonce and tag are taken. FetchBackup reads no more than kMaxBackupEnvelopeBytes, so a
  // backup whose text alone would exceed that is refused before it is sent.
  if (plaintext.size() + crypto::kGcmNonceSize + crypto::kGcmTagSize >
      kMaxBackupEnvelopeBytes / 4 * 3) {
    return failf("backup too large for the cloud: {} bytes", plaintext.size());
  }
  // The nonce leads the sealed bytes, the tag ends them.
  std::string payload = TRY(crypto::AesGcmSeal(key, plaintext, *options_.random));

  ordered_json envelope;
  envelope["timestamp"] = entry.Timestamp.FormatRFC3339();
  envelope["firmwareVersion"] = entry.FirmwareVersion;
  envelope["backupSchemaVersion"] = entry.BackupSchema;
  envelope["backup"] = crypto::Base64Encode(payload);
  // Taken over the plain bytes and not the sealed ones, which change with each nonce even for the
  // same backup.
  envelope["crc"] = crc32Of(plaintext);
  envelope["name"] = entry.Name;
  envelope["instances"] = entry.Instances;

  httpclient::Request request = TRY(newRequest("POST", "/backup", Accept::Json));
  request.SetJsonBody(TRY(json::Write(envelope)));
  request.timeout = kTransferTimeout;
  httpclient::Response response = TRY(http_.Do(request));
  if (response.statusCode != 200) return failf("not OK response: {}", response.statusCode);
  return ok();
}

// The reverse of UploadBackup: fetches the envelope, decodes and opens the sealed part, then
// builds the entry from the envelope's fields and the opened bytes.
Result<protomodel::BackupEntry> VimbrelClientImpl::FetchBackup(const std::string& uuid) {
  std::string key = TRY(backupKey());
  WipeOnExit wipeKey{key};

  // The identifier is one path segment, whatever it holds.
  httpclient::Request request =
      TRY(newRequest("GET", "/backup/" + httpclient::QueryEscape(uuid), Accept::Json));
  request.timeout = kTransferTimeout;
  // An envelope carries a whole backup in base64, so it gets its own limit in place of the general
  // one for answers.
  request.maxBodyBytes = kMaxBackupEnvelopeBytes;
  httpclient::Response response = TRY(http_.Do(request));
  if (response.statusCode != 200) return failf("not OK response: {}", response.statusCode);

  ordered_json envelope = TRY(decodeObject(response.body));
  std::string text = TRY(textMember(envelope, "backup"));
  std::string payload = TRY(crypto::Base64Decode(text));
  // The nonce is taken from the front of the payload, so anything shorter cannot be split. An
  // absent "backup" member decodes to nothing and ends here too.
  if (payload.size() < crypto::kGcmNonceSize) {
    return failf("backup payload too short: {} bytes", payload.size());
  }
  // GCM checks the tag while opening, so a wrong key or a changed byte gives an error and not
  // damaged data.
  std::string plaintext = TRY(crypto::AesGcmOpen(key, payload));
  WipeOnExit wipePlaintext{plaintext};

  protomodel::BackupEntry entry;
  // The identifier is the one asked for and the type is fixed; neither is read from the envelope.
  entry.UUID = uuid;
  entry.Type = std::string(protomodel::kBackupTypeCloud);
  entry.Timestamp = TRY(timeMember(envelope, "timestamp"));
  entry.FirmwareVersion = TRY(textMember(envelope, "firmwareVersion"));
  entry.BackupSchema = TRY(textMember(envelope, "backupSchemaVersion"));
  entry.Name = TRY(textMember(envelope, "name"));
  entry.Instances = TRY(numberMember<int64_t>(envelope, "instances"));
  TRY(entry.UnmarshalBackupInto(plaintext));
  return entry;
}

// Lists the cloud's backups from their open fields alone, so no backup key is requested.
Result<std::vector<protomodel::BackupBase>> VimbrelClientImpl::GetBackupList() {
  httpclient::Request request = TRY(newRequest("GET", "/backup", Accept::Json));
  httpclient::Response response = TRY(http_.Do(request));
  if (response.statusCode != 200) {
    return failf("not OK response: {} {}", response.statusCode, response.body);
  }
  ordered_json list = TRY(json::Parse(response.body));
  std::vector<protomodel::BackupBase> out;
  // A null answer counts as no backups.
  if (list.is_null()) return out;
  if (!list.is_array()) {
    return failf("json: cannot unmarshal {} into a list of backups", list.type_name());
  }
  // One malformed item fails the whole list, so a caller does not mistake a partial list for a
  // complete one.
  for (const auto& item : list) {
    if (!item.is_object()) {
      return failf("json: cannot unmarshal {} into a backup", item.type_name());
    }
    protomodel::BackupBase base;
    base.UUID = TRY(textMember(item, "uuid"));
    base.Type = std::string(protomodel::kBackupTypeCloud);
    base.Timestamp = TRY(timeMember(item, "timestamp"));
    base.FirmwareVersion = TRY(textMember(item, "firmwareVersion"));
    base.BackupSchema = TRY(textMember(item, "backupSchemaVersion"));
    base.Name = TRY(textMember(item, "name"));
    base.Instances = TRY(numberMember<int64_t>(item, "instances"));
    out.push_back(std::move(base));
  }
  return out;
}

Result<model::ActivationState> VimbrelClientImpl::ActivateZorian() {
  httpclient::Request request = TRY(newRequest("POST", "/device/activate", Accept::Json));
  httpclient::Response response = TRY(http_.Do(request));
  // All three statuses are expected to carry an activation state in the body, so a 403 is an
  // answer to decode here and not a failure.
  if (response.statusCode != 200 && response.statusCode != 201 && response.statusCode != 403) {
    return failf("vimbrel non 200/201/403 response: {}", response.body);
  }
  ordered_json answer = TRY(decodeObject(response.body));
  model::ActivationState state = TRY(textMember(answer, "activationStatus"));
  // Repeating an activation is treated as success: callers see Activated in both cases. Any other
  // state passes through unchanged, and a missing one is empty.
  if (state == model::activation_state::AlreadyActivated) return model::activation_state::Activated;
  return state;
}

Result<VimbrelTemplateStateMap> VimbrelClientImpl::FetchAllTemplateStates() {
  httpclient::Request request = TRY(newRequest("GET", "/template/all-states", Accept::Json));
  httpclient::Response response = TRY(http_.Do(request));
  return decodeStateMap(response.body);
}

Result<VimbrelTemplateStateMap> VimbrelClientImpl::FetchMyTemplateStates(
    const std::string& userToken) {
  httpclient::Request request = TRY(newRequest("GET", "/template/owner-states", Accept::Json));
  // The device header says which unit is calling and this one says for which user, as in the other
  // calls that take a user token.
  request.headers.emplace_back("X-Api-Token", userToken);
  httpclient::Response response = TRY(http_.Do(request));
  return decodeStateMap(response.body);
}

Result<std::unique_ptr<DownloadedArchive>> VimbrelClientImpl::FetchModeratedTemplatesArchive(
    const std::string& userToken) {
  httpclient::Request request =
      TRY(newRequest("POST", "/template/moderator-download/as-archive", Accept::None));
  request.headers.emplace_back("X-Api-Token", userToken);
  return download(std::move(request), "vimbrel_moderator_", [](const httpclient::Response& r) {
    return errorf("vimbrel response status: {}", r.status);
  });
}

Result<std::unique_ptr<DownloadedArchive>> VimbrelClientImpl::FetchMyTemplatesArchive(
    const std::string& userToken) {
  httpclient::Request request =
      TRY(newRequest("POST", "/template/owner-download/as-archive", Accept::None));
  request.headers.emplace_back("X-Api-Token", userToken);
  // Puts the response body into the error besides the status, unlike the other archive downloads.
  return download(std::move(request), "vimbrel_owner_", [](const httpclient::Response& r) {
    return errorf("vimbrel response status: {}, {}", r.status, r.body);
  });
}

Result<std::unique_ptr<DownloadedArchive>> VimbrelClientImpl::FetchStarterPackArchive() {
  httpclient::Request request = TRY(newRequest("GET", "/starter", Accept::None));
  // Needs no user token; the device token alone identifies the caller.
  return download(std::move(request), "vimbrel_starter_", [](const httpclient::Response& r) {
    return errorf("vimbrel response status: {}", r.status);
  });
}

Result<std::unique_ptr<DownloadedArchive>> VimbrelClientImpl::FetchUpdateArchive(
    std::optional<Time> until, std::optional<Time> since) {
  // Made an object explicitly, because a default value would be written as null. Without bounds
  // the body is {"timestamp":{}}; with only since it holds just "$gte". Both bounds include their
  // own instant.
  ordered_json bounds = ordered_json::object();
  if (since) bounds["$gte"] = since->FormatRFC3339();
  if (until) bounds["$lte"] = until->FormatRFC3339();
  ordered_json body;
  body["timestamp"] = std::move(bounds);
  httpclient::Request request =
      TRY(newRequest("POST", "/template/download/as-archive", Accept::None));
  request.body = TRY(json::Write(body));
  return download(std::move(request), "vimbrel_update_", [](const httpclient::Response& r) {
    return errorf("vimbrel response status: {}", r.status);
  });
}

Result<TimezoneData> VimbrelClientImpl::GetTimeZoneData() {
  httpclient::Request request = TRY(newRequest("GET", "/localization-data", Accept::Json));
  httpclient::Response response = TRY(http_.Do(request));
  ordered_json answer = TRY(decodeObject(response.body));
  // A field missing from the answer becomes an empty string, while one of another type fails the
  // call.
  return TimezoneData{
      .Country = TRY(textMember(answer, "country")),
      .Language = TRY(textMember(answer, "language")),
      .IP = TRY(textMember(answer, "publicIP")),
      .Timezone = TRY(textMember(answer, "timezone")),
  };
}

Status VimbrelClientImpl::RegisterZorianFirmwareUpdate(const model::FirmwareUpdateLog& entry) {
  ordered_json report;
  report["timestamp"] = entry.Timestamp.FormatRFC3339();
  report["oldVersion"] = entry.OldVersion;
  report["newVersion"] = entry.NewVersion;
  httpclient::Request request = TRY(newRequest("POST", "/device/fw-updated", Accept::Json));
  // Sent with the trailing line feed, as in UploadTemplatesStatesChanges; the other JSON posts go
  // without it.
  request.SetJsonBody(TRY(encoderBody(report)));
  httpclient::Response response = TRY(http_.Do(request));
  if (response.statusCode != 200) return failf("vimbrel non 200 response: {}", response.body);
  return ok();
}

Result<VimbrelAuthToken> VimbrelClientImpl::SignIn(const std::string& email,
                                                   const std::string& password) {
  ordered_json credentials;
  credentials["email"] = email;
  credentials["password"] = password;
  httpclient::Request request = TRY(newRequest("POST", "/auth/login", Accept::Json));
  request.SetJsonBody(TRY(json::Write(credentials)));
  httpclient::Response response = TRY(http_.Do(request));
  if (response.statusCode > 299) return fail(ErrVimbrelInvalidCredentials);
  ordered_json answer = TRY(decodeObject(response.body));
  VimbrelAuthToken token;
  // An absent or null id is accepted and leaves the field at its initial value, while text or a
  // fraction is an error.
  if (const ordered_json* id = httpclient::FindKey(answer, "id"); id && !id->is_null()) {
    if (!id->is_number_integer()) {
      return failf("json: cannot unmarshal {} into field id of type int", id->type_name());
    }
    token.ID = id->get<int64_t>();
  }
  token.Token = TRY(textMember(answer, "token"));
  return token;
}

// Sends the archive as one part of a multipart form. The whole stream is read into memory first,
// so its size is bounded only by what the caller passes in.
Status VimbrelClientImpl::UploadTemplate(const std::string& userToken, std::istream& archive) {
  httpclient::Request request =
      TRY(newRequest("POST", "/template/create/by-archive", Accept::None));
  request.headers.emplace_back("X-Api-Token", userToken);
  std::ostringstream bytes;
  bytes << archive.rdbuf();
  // Inserting a stream buffer that yields no characters sets the fail bit on bytes, so an empty
  // archive is refused here along with one that cannot be read.
  if (archive.bad() || !bytes) return fail("cannot copy the template archive into the form");
  // The file name and type are fixed and do not depend on where the archive came from. Moving the
  // stream lets its text be taken without a second copy.
  request.multipart.push_back({.name = "template",
                               .data = std::move(bytes).str(),
                               .fileName = "bundle.zod",
                               .contentType = "application/x-tar"});
  request.timeout = kTransferTimeout;
  httpclient::Response response = TRY(http_.Do(request));
  if (response.statusCode > 300) {
    return failf("vimbrel: request error: {}, {}", response.statusCode, response.body);
  }
  return ok();
}

Status VimbrelClientImpl::UploadTemplatesStatesChanges(
    const std::vector<model::TemplateStateChange>& changes) {
  // Made an array explicitly, so an empty set of changes is sent as [] and not as null. The order
  // of the changes is kept.
  ordered_json list = ordered_json::array();
  for (const auto& change : changes) {
    ordered_json entry;
    entry["uuid"] = change.TemplateUUID;
    entry["timestamp"] = change.Timestamp.FormatRFC3339();
    entry["newState"] = change.NewState;
    list.push_back(std::move(entry));
  }
  httpclient::Request request = TRY(newRequest("POST", "/template/sync-state", Accept::Json));
  request.SetJsonBody(TRY(encoderBody(list)));
  httpclient::Response response = TRY(http_.Do(request));
  if (response.statusCode > 300) {
    return failf("vimbrel: request error: {}, {}", response.statusCode, response.body);
  }
  return ok();
}

}  // namespace zorian::service::cloud
