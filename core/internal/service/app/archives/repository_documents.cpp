/*
 * Converts icon, vendor and category lists to and from JSON text, and vendors to and from their
 * model records. The Visit overloads tie struct fields to JSON keys for the codec. Encoding copies
 * the document, marks its list as set and writes it; decoding parses the text and picks out the
 * one member that matters. Separate helpers build an update summary with empty lists and tell
 * whether it holds failures.
 */
#include "core/internal/service/app/archives/repository_documents.h"

#include <concepts>

#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian::service::archives {

// R may be const or not, so one field list can serve both writing and reading. The order of the
// calls is the order of the keys in the output.
template <typename V, typename R>
requires std::same_as<std::remove_const_t<R>, RepositoryIcon>
static void Visit(V& v, R& r) {
  v("file", r.File);
  v("uuid", r.UUID);
  v("name", r.Name);
  v("tags", r.Tags);
}

template <typename V, typename R>
requires std::same_as<std::remove_const_t<R>, RepositoryVendor>
static void Visit(V& v, R& r) {
  v("uuid", r.UUID);
  v("name", r.Name);
  v("longName", r.LongName);
  v("countryCode", r.CountryCode);
  v("logoUrl", r.LogoURL);
  v("websiteUrl", r.WebsiteURL);
}

namespace {

using jsoncodec::OJ;

OJ EncodeVendors(const RepositoryTemplateVendors& doc) {
  OJ out = OJ::object();
  // Assigned first so that "meta" precedes the list in the written text.
  out["meta"] = OJ::object();
  out["vendors"] = jsoncodec::Encode(doc.Vendors);
  return out;
}

OJ EncodeCategories(const RepositoryCategories& doc) {
  OJ out = OJ::object();
  out["meta"] = OJ::object();
  // std::map already holds the keys in ascending byte order.
  out["categories"] = jsoncodec::Encode(doc.Categories);
  return out;
}

// Decodes one member of a document object; missing or null leaves it zero.
template <typename T>
Status DecodeMember(const OJ& doc, const char* key, T& out, const std::string& name) {
  // A document such as [] is reported as a type error instead of being taken for an empty one.
  if (!doc.is_object()) return tl::unexpected(jsoncodec::TypeError(doc, name, "object"));
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return ok();
  // The path names the place in an error: document "vendors" with key "vendors" gives
  // "vendors.vendors".
  return jsoncodec::Decode(*it, out, name + "." + key);
}

template <typename T>
Result<T> ParseDocument(std::string_view text, const char* key, const std::string& name) {
  const OJ parsed = TRY(json::Parse(text));
  T out{};
  // The text null counts as an empty document and must be caught here, since DecodeMember rejects
  // anything that is not an object.
  if (parsed.is_null()) return out;
  TRY(DecodeMember(parsed, key, out, name));
  return out;
}

}  // namespace

Result<std::string> EncodeRepositoryIcons(const RepositoryIcons& icons) {
  RepositoryIcons list = icons;
  // An unset list would be written as null; marking the copy as set gives [] and leaves the
  // caller's list untouched.
  list.MarkSet();
  return json::Write(jsoncodec::Encode(list));
}

Result<RepositoryIcons> DecodeRepositoryIcons(std::string_view text) {
  RepositoryIcons out;
  // Icons are a bare list without an enclosing object, so the text is decoded directly, not
  // through ParseDocument.
  TRY(jsoncodec::DecodeText(text, out, "icons"));
  return out;
}

Result<std::string> EncodeRepositoryTemplateVendors(const RepositoryTemplateVendors& vendors) {
  RepositoryTemplateVendors doc = vendors;
  doc.Vendors.MarkSet();
  return json::Write(EncodeVendors(doc));
}

Result<RepositoryTemplateVendors> DecodeRepositoryTemplateVendors(std::string_view text) {
  RepositoryTemplateVendors doc;
  // Texts {} and null both succeed and leave the list in its default state.
  doc.Vendors = TRY(ParseDocument<List<RepositoryVendor>>(text, "vendors", "vendors"));
  return doc;
}

Result<std::string> EncodeRepositoryCategories(const RepositoryCategories& categories) {
  RepositoryCategories doc = categories;
  doc.Categories.MarkSet();
  return json::Write(EncodeCategories(doc));
}

Result<RepositoryCategories> DecodeRepositoryCategories(std::string_view text) {
  RepositoryCategories doc;
  doc.Categories = TRY(ParseDocument<Map<LocalizedTextField>>(text, "categories", "categories"));
  return doc;
}

// IsLocal has no counterpart in the archive, so a local vendor converted there and back comes out
// as not local.
RepositoryVendor ToRepositoryVendor(const model::Vendor& vendor) {
  return {.UUID = vendor.UUID,
          .Name = vendor.Name,
          .LongName = vendor.LongName,
          .CountryCode = vendor.CountryCode,
          .LogoURL = vendor.LogoURL,
          .WebsiteURL = vendor.WebsiteURL};
}

model::Vendor FromRepositoryVendor(const RepositoryVendor& vendor) {
  return {.UUID = vendor.UUID,
          .Name = vendor.Name,
          .LongName = vendor.LongName,
          .CountryCode = vendor.CountryCode,
          .LogoURL = vendor.LogoURL,
          .WebsiteURL = vendor.WebsiteURL,
          .IsLocal = false};
}

model::UpdateLogChangesSection NewUpdateLogChangesSection() {
  model::UpdateLogChangesSection s;
  // Each list is set explicitly because a default-constructed List is null in JSON. A list added
  // to the section needs its own line here.
  s.Added = List<std::string>::Empty();
  s.Updated = List<std::string>::Empty();
  s.Revoked = List<std::string>::Empty();
  s.Skipped = List<std::string>::Empty();
  s.Failed = List<model::UpdateLogChangesFailure>::Empty();
  return s;
}

model::UpdateLogChanges NewUpdateLogChanges() {
  model::UpdateLogChanges c;
  c.Icons = NewUpdateLogChangesSection();
  c.Vendors = NewUpdateLogChangesSection();
  c.Templates = NewUpdateLogChangesSection();
  c.Categories = NewUpdateLogChangesSection();
  return c;
}

bool HasFailures(const model::UpdateLogChanges& changes) {
  // Just the Failed lists count; skipped or revoked entries do not make an import a failed one.
  return !changes.Icons.Failed.empty() || !changes.Vendors.Failed.empty() ||
         !changes.Templates.Failed.empty() || !changes.Categories.Failed.empty();
}

}  // namespace zorian::service::archives
