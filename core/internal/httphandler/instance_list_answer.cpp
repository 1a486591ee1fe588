/*
 * Builds the instance list body as a sequence of shared strings, so that record texts can be
 * reused across requests while the links are encoded for each one. Pieces takes the record texts
 * from keptFor or straight from write, then splices the links of the request into the records that
 * have any. The strings of kept_ are read-only once published, so concurrent answers can share
 * them without holding mu_.
 */
#include "core/internal/httphandler/instance_list_answer.h"

#include <map>
#include <string_view>

#include "core/internal/httphandler/instance_handler.h"
#include "core/pkg/json/json_writer.h"

namespace zorian::httphandler {

namespace {

// A record without links ends so; with links, the list and the closing brace
// take the place of the last five bytes.
constexpr std::string_view kNoLinks = "null}";
constexpr std::string_view kNoLinksField = "\"controllers\":null}";

const auto kEnd = std::make_shared<const std::string>("]\n");
const auto kEmpty = std::make_shared<const std::string>("[]\n");

}  // namespace

Result<std::shared_ptr<const InstanceListAnswer::Texts>> InstanceListAnswer::write(
    const model::SharedInstanceList& list) {
  auto texts = std::make_shared<Texts>();
  texts->list = list;
  texts->records.reserve(list->size());
  for (const auto& instance : *list) {
    auto text = json::Write(dto::ToJson(InstanceRecordDTO(*instance)));
    if (!text) return fail(wrap(text.error(), "error encoding response"));
    // Pieces later cuts a fixed number of bytes off this tail without looking at them. A field
    // written after "controllers" would make that cut corrupt the JSON, so it fails here instead.
    if (!std::string_view(*text).ends_with(kNoLinksField))
      return fail("error encoding response: the instance record does not end with its links");
    auto record = std::make_shared<std::string>();
    record->reserve(text->size() + 1);
    record->push_back(texts->records.empty() ? '[' : ',');
    record->append(*text);
    texts->records.push_back(std::move(record));
  }
  return std::shared_ptr<const Texts>(std::move(texts));
}

std::shared_ptr<const InstanceListAnswer::Texts> InstanceListAnswer::keptFor(
    const model::SharedInstanceList& list) {
  std::unique_lock lock(mu_);
  for (;;) {
    // An expired weak_ptr locks to null, so a new list at a freed list's address cannot match the
    // old texts.
    if (kept_ && kept_->list.lock() == list) return kept_;
    if (writing_ != list.get()) break;
    written_.wait(lock);
  }
  if (writing_) return nullptr;  // another list is being written
  writing_ = list.get();
  lock.unlock();
  auto texts = write(list);
  lock.lock();
  // Reset on failure too: a waiter then wakes, finds no kept texts and no writer, and becomes the
  // writer itself.
  writing_ = nullptr;
  if (texts) kept_ = *texts;
  lock.unlock();
  written_.notify_all();
  return texts ? *texts : nullptr;
}

Result<std::vector<http::BodyPiece>> InstanceListAnswer::Pieces(
    const model::SharedInstanceList& list, const std::vector<model::ControllerInstanceXref>& links,
    bool keep) {
  if (list->empty()) return std::vector<http::BodyPiece>{http::Piece(kEmpty)};
  std::shared_ptr<const Texts> texts;
  if (keep) texts = keptFor(list);
  // Also reached when the write inside keptFor failed; that error was dropped there, and this
  // second attempt reports it.
  if (!texts) texts = TRY(write(list));

  std::map<int32_t, std::vector<const model::ControllerInstanceXref*>> linksOf;
  for (const auto& link : links) linksOf[link.InstanceID].push_back(&link);

  std::vector<http::BodyPiece> pieces;
  pieces.reserve(list->size() + 1);
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& record = texts->records[i];
    auto found = linksOf.find((*list)[i]->ID);
    if (found == linksOf.end()) {
      pieces.push_back(http::Piece(record));
      continue;
    }
    auto array = nlohmann::ordered_json::array();
    for (const auto* link : found->second)
      array.push_back(dto::ToJson(LinkDTO((*list)[i]->ID, *link)));
    auto text = json::Write(array);
    if (!text) return fail(wrap(text.error(), "error encoding response"));
    text->push_back('}');
    std::string_view head(*record);
    // For example, ,"controllers":null} is sent as ,"controllers": and the next piece supplies
    // [{...}]}. The BodyPiece holds the record too, which keeps the shortened view valid.
    head.remove_suffix(kNoLinks.size());
    pieces.push_back(http::BodyPiece{record, head});
    pieces.push_back(http::Piece(std::make_shared<const std::string>(std::move(*text))));
  }
  pieces.push_back(http::Piece(kEnd));
  return pieces;
}

}  // namespace zorian::httphandler
