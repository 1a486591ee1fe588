#pragma once
// InstanceListAnswer: the body of the instance list (GET /instance), sent as
// shared read-only pieces instead of one JSON tree. Each instance's record is
// written once per instance list and kept while that list is the current
// one; only its "controllers" value, the last field, comes from the links of
// the request. The bytes are those the record-by-record answer writes.
//
// Locking: mu_ guards the kept texts and which list is being written; the
// writing happens outside it. Readers of the list being written wait for
// that writer instead of each writing it; a reader of yet another list (one
// the store handed out fresh) writes its own and keeps nothing.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/internal/model/instance_list.h"
#include "core/internal/model/records.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/httpserver/http_types.h"

namespace zorian::httphandler {

class InstanceListAnswer {
 public:
  // The body for `list`, whose controller links are `links` (every link of
  // the list's instances, by instance and then by controller; others are
  // ignored). With `keep` the records are kept for the next call with the
  // same list; a filtered list is written for its request alone.
  Result<std::vector<http::BodyPiece>> Pieces(
      const model::SharedInstanceList& list,
      const std::vector<model::ControllerInstanceXref>& links, bool keep);

 private:
  struct Texts {
    std::weak_ptr<const model::InstanceList> list;
    // Per instance: "[" or "," and the record with "controllers":null.
    std::vector<std::shared_ptr<const std::string>> records;
  };
  static Result<std::shared_ptr<const Texts>> write(const model::SharedInstanceList& list);
  // The kept texts of `list`, written and kept when no other list is being
  // written; null when they are not kept (the caller writes its own).
  std::shared_ptr<const Texts> keptFor(const model::SharedInstanceList& list);

  std::mutex mu_;
  std::condition_variable written_;
  std::shared_ptr<const Texts> kept_;             // guarded by mu_
  const model::InstanceList* writing_ = nullptr;  // guarded by mu_
};

}  // namespace zorian::httphandler
