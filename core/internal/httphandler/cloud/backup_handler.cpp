/*
 * Answers the backup routes, for backups kept on the gateway and in the cloud. Each factory
 * returns a handler, and those that use a service keep only a pointer to it, so the services must
 * outlive the routes. A request is decoded first and answered 400 if that fails; only then is a
 * service called, whose failure is a 500, except that a local backup that cannot be opened for
 * download is a 400. Backups arrive as base64 text in JSON, as a form file or from the cloud, and
 * both lists share one JSON form.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/internal/httphandler/catalogue/upload_part.h"
#include "core/internal/httphandler/cloud/cloud_routes.h"
#include "core/internal/httphandler/handler_support.h"
#include "shared/pkg/protomodel/backup_json.h"
#include "shared/pkg/protomodel/backup_text.h"

namespace zorian::httphandler {

using http::JsonReply;
using http::Reply;
using http::ReplyError;
using nlohmann::ordered_json;
using service::BackupBase;
using service::BackupEntry;

namespace {

// The name request of the create routes; decode failures answer 400.
Result<std::string> decodeName(const http::Request& request) {
  auto body = TRY(ParseObjectBody(request, "name request"));
  std::string name;
  TRY(StringField(body, "name", name));
  return name;
}

// Restore and decode from text: the body, its base64, the container.
Result<BackupEntry> decodeBackupText(const http::Request& request, JsonReply& failure) {
  // When a step fails, the finished 400 reply is left in `failure`, and the returned error only
  // tells the handler to send it. On success `failure` is not touched.
  std::string text;
  auto body = ParseObjectBody(request, "backup text request");
  // An unreadable body and a bad "backup" field are folded into one status, so both get the same
  // message prefix.
  Status decoded = body ? StringField(*body, "backup", text) : Status(tl::unexpected(body.error()));
  if (!decoded) {
    failure = ReplyError(400, wrap(decoded.error(), "cannot decode body"));
    return tl::unexpected(decoded.error());
  }
  auto bytes = protomodel::FromBase64Text(text);
  if (!bytes) {
    failure = ReplyError(400, wrap(bytes.error(), "cannot  decode backup base64"));
    return tl::unexpected(bytes.error());
  }
  BackupEntry entry;
  if (auto st = entry.UnmarshalBackupInto(*bytes); !st) {
    failure = ReplyError(400, wrap(st.error(), "cannot unmarshal backup"));
    return tl::unexpected(st.error());
  }
  return entry;
}

// Takes the list by value because it sorts it. Newest come first, and the stable sort leaves
// backups of the same time in the order the source gave: times 10, 12, 10 become 12, then the
// first 10, then the second.
ordered_json backupListJson(std::vector<BackupBase> list) {
  // No backups give JSON null and not an empty array, so a reader of either list has to accept
  // null.
  if (list.empty()) return nullptr;
  std::stable_sort(list.begin(), list.end(), [](const BackupBase& a, const BackupBase& b) {
    return a.Timestamp > b.Timestamp;
  });
  ordered_json out = ordered_json::array();
  for (const auto& b : list) {
    ordered_json item = ordered_json::object();
    item["uuid"] = b.UUID;
    item["type"] = b.Type;
    item["timestamp"] = b.Timestamp.FormatRFC3339();
    item["name"] = b.Name;
    item["firmwareVersion"] = b.FirmwareVersion;
    item["backupSchema"] = b.BackupSchema;
    item["instances"] = b.Instances;
    out.push_back(std::move(item));
  }
  return out;
}

// The path text is passed on unchecked; it is up to the service to refuse a malformed identifier.
std::string pathUUID(const http::Request& request) { return request.PathParam("uuid"); }

}  // namespace

// Returns the new backup inside the reply. The text in "backup" is the same base64 form that the
// restore and decode routes read from a field of that name, so a client can keep it and send it
// back later.
http::JsonHandler PostBackupCreate(service::BackupService& backups) {
  return [backups = &backups](http::Request& request) -> JsonReply {
    auto name = decodeName(request);
    if (!name) return ReplyError(400, name.error());
    auto entry = backups->CreateFullBackup(*name);
    if (!entry) return ReplyError(500, entry.error());
    auto bytes = entry->MarshalBackup();
    if (!bytes) return ReplyError(500, bytes.error());
    ordered_json body = ordered_json::object();
    body["timestamp"] = entry->Timestamp.FormatRFC3339();
    body["backup"] = protomodel::Base64Text(*bytes);
    return Reply(std::move(body));
  };
}

http::JsonHandler PostBackupRestore(service::BackupService& backups) {
  return [backups = &backups](http::Request& request) -> JsonReply {
    JsonReply failure;
    auto entry = decodeBackupText(request, failure);
    // `failure` is filled whenever the entry is missing, so it can be returned directly.
    if (!entry) return failure;
    if (auto st = backups->RestoreBackup(*entry); !st) return ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

// Shows what a backup text contains without restoring it, which is why it needs no service.
http::JsonHandler PostBackupDecode() {
  return [](http::Request& request) -> JsonReply {
    JsonReply failure;
    auto entry = decodeBackupText(request, failure);
    if (!entry) return failure;
    auto text = protomodel::MessageJsonText(*entry->Backup);
    if (!text) return ReplyError(500, text.error());
    // The text is JSON already, so it is sent as it stands with a newline added, and not parsed
    // and written again. The shared pointer lets the reply own the string after this handler has
    // returned.
    return http::ReplyPieces({http::Piece(std::make_shared<const std::string>(*text + "\n"))});
  };
}

http::JsonHandler GetBackupLocal(service::BackupService& backups) {
  return [backups = &backups](http::Request&) -> JsonReply {
    auto list = backups->ListLocalBackups();
    if (!list) return ReplyError(500, list.error());
    return Reply(backupListJson(std::move(*list)));
  };
}

// The reply is a bare 200 without the new backup's identifier; the local list is where a client
// finds it.
http::JsonHandler PostBackupLocalCreate(service::BackupService& backups) {
  return [backups = &backups](http::Request& request) -> JsonReply {
    auto name = decodeName(request);
    if (!name) return ReplyError(400, name.error());
    if (auto st = backups->CreateAndStoreLocalBackup(*name); !st) {
      return ReplyError(500, st.error());
    }
    return http::ReplyStatus(200);
  };
}

http::FileHandler GetLocalBackupDownload(service::BackupService& backups) {
  return [backups = &backups](http::Request& request) -> http::FileReply {
    const std::string uuid = pathUUID(request);
    auto file = backups->GetLocalBackupFile(uuid);
    if (!file) return {.status = 400, .error = file.error()};
    // The file is read into memory as a whole, which is why the read has a limit.
    auto content = file->ReadAll(kBackupDownloadLimit);
    // Closed before the result is checked, so a failed read closes the file too.
    file->Close();
    if (!content) return {.status = 500, .error = content.error()};
    // The service opened the file, so the identifier is a canonical UUID.
    std::string stem = uuid;
    // The 36 characters of a UUID become 32 once the four dashes are gone, and ".zob" is added to
    // them.
    std::erase(stem, '-');
    return {.content = std::move(*content), .fileName = stem + ".zob"};
  };
}

http::JsonHandler PostLocalBackupRestore(service::BackupService& backups) {
  return [backups = &backups](http::Request& request) -> JsonReply {
    // Whatever makes the restore fail, a wrong identifier included, is answered 500 here.
    if (auto st = backups->RestoreLocalBackup(pathUUID(request)); !st) {
      return ReplyError(500, st.error());
    }
    return http::ReplyStatus(200);
  };
}

http::JsonHandler PostLocalBackupRemove(service::BackupService& backups) {
  return [backups = &backups](http::Request& request) -> JsonReply {
    if (auto st = backups->RemoveLocalBackup(pathUUID(request)); !st) {
      return ReplyError(500, st.error());
    }
    return http::ReplyStatus(200);
  };
}

http::JsonHandler PostLocalBackupRestoreFromFile(service::BackupService& backups) {
  return [backups = &backups](http::Request& request) -> JsonReply {
    auto form = ParseUploadForm(request);
    if (!form) return ReplyError(400, form.error());
    auto part = RequireFilePart(*form, "backup");
    if (!part) return ReplyError(400, part.error());
    // Declared outside the block so that the outcome survives the stream.
    Status restored;
    {
      // The part's stream is closed after the call, whatever its outcome.
      PartStream file(**part);
      // The stream reads from the parsed form, so `form` must stay alive until the restore
      // returns. A part spilled to disk is read slice by slice during this call.
      restored = backups->RestoreLocalBackupFromFile(file);
    }
    if (!restored) return ReplyError(500, restored.error());
    return http::ReplyStatus(200);
  };
}

http::JsonHandler GetBackupCloud(service::VimbrelClient& client) {
  return [client = &client](http::Request&) -> JsonReply {
    auto list = client->GetBackupList();
    if (!list) return ReplyError(500, list.error());
    // The same JSON as the local list, with the same order and the same null when there are no
    // backups.
    return Reply(backupListJson(std::move(*list)));
  };
}

http::JsonHandler PostBackupCloudCreate(service::BackupService& backups,
                                        service::VimbrelClient& client) {
  return [backups = &backups, client = &client](http::Request& request) -> JsonReply {
    auto name = decodeName(request);
    if (!name) return ReplyError(400, name.error());
    auto entry = backups->CreateCloudBackup(*name);
    if (!entry) return ReplyError(500, entry.error());
    // The upload starts only once the backup has been made, and a failure of either step is a 500.
    if (auto st = client->UploadBackup(*entry); !st) return ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

http::JsonHandler PostBackupCloudRestore(service::BackupService& backups,
                                         service::VimbrelClient& client) {
  return [backups = &backups, client = &client](http::Request& request) -> JsonReply {
    // The backup is fetched in full before the restore begins, so a failed download starts no
    // restore.
    auto entry = client->FetchBackup(pathUUID(request));
    if (!entry) return ReplyError(500, entry.error());
    if (auto st = backups->RestoreBackup(*entry); !st) return ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

}  // namespace zorian::httphandler
