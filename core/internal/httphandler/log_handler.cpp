/*
 * Turns HTTP requests for logs into LogService calls and the results into JSON replies. The two
 * write handlers read the body, decode it into a DTO and pass it on, answering 201; an unreadable
 * body or a service error gives 500, a decoding error 400. The search handler first builds a
 * LogSearchRequest from optional conditions, where any failure gives 400, and then returns one
 * page with its totals. Handlers keep a pointer to the service, so it must outlive the routes.
 */
#include "core/internal/httphandler/log_handler.h"

#include <string>
#include <vector>

#include "core/internal/httphandler/handler_support.h"

namespace zorian::httphandler {

using nlohmann::ordered_json;

namespace {

// Copies the comparison operators of one search condition.
template <typename T>
Status Operators(const ordered_json& condition, const std::string& path, std::optional<T>* eq,
                 std::optional<T>* lt, std::optional<T>* gt, std::optional<T>* lte,
                 std::optional<T>* gte) {
  const std::pair<const char*, std::optional<T>*> ops[] = {
      {"$eq", eq}, {"$lt", lt}, {"$gt", gt}, {"$lte", lte}, {"$gte", gte}};
  for (const auto& [key, field] : ops) {
    auto it = condition.find(key);
    // A missing or null operator leaves its field unset: {"$gte": 2, "$lt": null} sets only the
    // $gte bound.
    if (it == condition.end() || it->is_null()) continue;
    // Decoded into a local first, so a value that fails to decode never reaches the request field.
    T value{};
    TRY(jsoncodec::Decode(*it, value, path + "." + key));
    *field = value;
  }
  return ok();
}

// An absent or null "$in" leaves the vector untouched. An empty array empties it, so for a fresh
// request the two cases look the same to the service.
template <typename T>
Status InList(const ordered_json& condition, const std::string& path, std::vector<T>& out) {
  auto it = condition.find("$in");
  if (it == condition.end() || it->is_null()) return ok();
  List<T> list;
  TRY(jsoncodec::Decode(*it, list, path + ".$in"));
  out.assign(list.begin(), list.end());
  return ok();
}

// Separates three cases: null for no condition, an error for a value that is not an object (such
// as "severity": 3), and otherwise a pointer into body. The pointer is valid only while body lives
// and is not changed.
Result<const ordered_json*> Condition(const ordered_json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return tl::unexpected(jsoncodec::TypeError(*it, key, "object"));
  return &*it;
}

Result<service::LogSearchRequest> DecodeSearch(const http::Request& request) {
  auto body = TRY(ParseObjectBody(request, "LogSearchRequestDTO"));
  service::LogSearchRequest out;
  // A null body is a valid search with no conditions and the default paging of LogSearchRequest.
  if (body.is_null()) return out;
  // A category is matched by "$in" alone, a date by the comparison operators alone, and a severity
  // by both. Operators outside these sets are not read and cause no error.
  if (const ordered_json* c = TRY(Condition(body, "category"))) {
    TRY(InList(*c, "category", out.Category.In));
  }
  if (const ordered_json* c = TRY(Condition(body, "severity"))) {
    auto& s = out.Severity;
    TRY(InList(*c, "severity", s.In));
    TRY(Operators(*c, "severity", &s.Equal, &s.LessThan, &s.GreaterThan, &s.LessThanEqual,
                  &s.GreaterThanEqual));
  }
  if (const ordered_json* c = TRY(Condition(body, "date"))) {
    auto& d = out.Date;
    TRY(Operators(*c, "date", &d.Equal, &d.LessThan, &d.GreaterThan, &d.LessThanEqual,
                  &d.GreaterThanEqual));
  }
  TRY(Field(body, "pageId", out.PageID));
  TRY(Field(body, "pageSize", out.PageSize));
  return out;
}

}  // namespace

dto::LogDTO MakeLogDTO(const model::Log& entry) {
  dto::LogDTO out;
  out.ID = entry.ID;
  out.Date = entry.Timestamp;
  out.Category = entry.LogType;
  out.Severity = entry.Severity;
  out.MessageKey = entry.MessageKey;
  // Assigned through the Map<Dynamic> view of Params; PostLog does the same in the other
  // direction.
  out.Params = static_cast<const Map<Dynamic>&>(entry.Params);
  return out;
}

http::JsonHandler PostLog(service::LogService& logs, std::function<Time()> now) {
  return [logs = &logs, now](http::Request& request) -> http::JsonReply {
    auto text = ReadBody(request);
    if (!text) return http::ReplyError(500, text.error());
    auto body = DecodeBody<dto::LogRequestDTO>(*text);
    if (!body) return http::ReplyError(400, body.error());
    model::Log entry;
    // The time comes from the server's clock function, not from the request body.
    entry.Timestamp = now();
    entry.LogType = body->LogType;
    entry.Severity = body->Severity;
    entry.MessageKey = body->MessageKey;
    static_cast<Map<Dynamic>&>(entry.Params) = body->Params;
    if (auto st = logs->AddLog(entry); !st) return http::ReplyError(500, st.error());
    return http::ReplyStatus(201);
  };
}

http::JsonHandler PostHardwareLog(service::LogService& logs) {
  return [logs = &logs](http::Request& request) -> http::JsonReply {
    auto text = ReadBody(request);
    if (!text) return http::ReplyError(500, text.error());
    auto body = DecodeBody<dto::HardwareLogRequestDTO>(*text);
    if (!body) return http::ReplyError(400, body.error());
    // Filled by position, so these values must stay in the order of the fields of HardwareLog.
    service::HardwareLog line{body->Transceiver, body->Protocol, body->Direction, body->Bus,
                              body->Data};
    if (auto st = logs->AddHardwareLog(line); !st) return http::ReplyError(500, st.error());
    return http::ReplyStatus(201);
  };
}

http::JsonHandler PostLogSearch(service::LogService& logs) {
  return [logs = &logs](http::Request& request) -> http::JsonReply {
    auto search = DecodeSearch(request);
    if (!search) return http::ReplyError(400, search.error());
    auto page = logs->GetLogs(*search);
    if (!page) return http::ReplyError(500, page.error());
    ordered_json list = ordered_json::array();
    for (const auto& entry : page->Items) list.push_back(dto::ToJson(MakeLogDTO(entry)));
    // ordered_json writes keys in insertion order, so the order of these assignments is the order
    // in the reply.
    ordered_json out = ordered_json::object();
    out["list"] = std::move(list);
    out["totalItems"] = page->TotalCount;
    out["totalPages"] = page->PageCount;
    return http::Reply(std::move(out));
  };
}

void RegisterLogRoutes(http::RouteGroup& local, http::RouteGroup& guarded,
                       service::LogService& logs) {
  http::RouteOptions capped;
  capped.bodyLimit = kLogBodyLimit;
  // Both groups accept new entries under the body limit. Searching is registered on the guarded
  // group only, and without that limit option.
  for (http::RouteGroup* group : {&local, &guarded}) {
    group->Post("", http::ResponseHandler(PostLog(logs)), capped);
    group->Post("/hardware", http::ResponseHandler(PostHardwareLog(logs)), capped);
  }
  guarded.Post("/search", http::ResponseHandler(PostLogSearch(logs)));
}

}  // namespace zorian::httphandler
