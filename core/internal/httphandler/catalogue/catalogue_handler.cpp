/*
 * Builds the handlers for categories, vendors, icons and the starter pack. Each factory returns a
 * lambda that holds a pointer to the service passed in, so the service must outlive the handler. A
 * request is read, parsed and decoded step by step, and the first failure ends it with an error
 * reply; the service is called once its input is complete. Input errors give 400, while the status
 * for a service failure differs from route to route.
 */
#include "core/internal/httphandler/catalogue/catalogue_handler.h"

#include "core/internal/httphandler/catalogue/catalogue_dto.h"
#include "core/internal/httphandler/catalogue/upload_part.h"
#include "core/internal/httphandler/handler_support.h"
#include "core/internal/service/errors.h"

namespace zorian::httphandler {

using http::JsonReply;
using http::Reply;
using http::ReplyError;
using nlohmann::ordered_json;

http::JsonHandler GetCategories(service::CategoryService& categories) {
  return [categories = &categories](http::Request&) -> JsonReply {
    auto tree = categories->GetCategoriesTree();
    if (!tree) return ReplyError(500, tree.error());
    return Reply(CategoriesTreeJson(*tree));
  };
}

http::JsonHandler GetVendors(service::VendorService& vendors) {
  return [vendors = &vendors](http::Request&) -> JsonReply {
    auto all = vendors->GetAllVendors();
    if (!all) return ReplyError(500, all.error());
    // No vendors at all is the JSON literal null, as the web interface expects.
    if (all->empty()) return Reply(ordered_json(nullptr));
    ordered_json list = ordered_json::array();
    for (const auto& vendor : *all) list.push_back(VendorJson(ToVendorDTO(vendor)));
    return Reply(std::move(list));
  };
}

http::JsonHandler PostVendor(service::VendorService& vendors) {
  return [vendors = &vendors](http::Request& request) -> JsonReply {
    auto text = ReadBody(request);
    if (!text) return ReplyError(400, text.error());
    auto parsed = ParseJson(*text);
    if (!parsed) return ReplyError(400, parsed.error());
    auto body = DecodeVendor(*parsed);
    if (!body) return ReplyError(400, body.error());
    // A UUID or isLocal sent in the body is not taken over. The reply is built from the record the
    // service returns, so it shows the values as stored.
    model::Vendor vendor;
    vendor.Name = body->Name;
    vendor.LongName = body->LongName;
    vendor.CountryCode = body->CountryCode;
    vendor.LogoURL = body->LogoURL;
    vendor.WebsiteURL = body->WebsiteURL;
    auto stored = vendors->CreateLocalVendor(vendor);
    if (!stored) return ReplyError(500, stored.error());
    return Reply(VendorJson(ToVendorDTO(*stored)), 201);
  };
}

http::JsonHandler GetIcons(service::IconService& icons) {
  return [icons = &icons](http::Request&) -> JsonReply {
    auto all = icons->GetIcons();
    ordered_json list = ordered_json::array();
    if (!all) {
      // ErrNotFound here means that there are no icons, which is a normal answer: an empty array.
      // Other errors give 400.
      if (is(all.error(), service::ErrNotFound)) return Reply(std::move(list));
      return ReplyError(400, all.error());
    }
    for (const auto& icon : *all) list.push_back(IconJson(icon, icon.Path));
    return Reply(std::move(list));
  };
}

http::JsonHandler GetIcon(service::IconService& icons) {
  return [icons = &icons](http::Request& request) -> JsonReply {
    auto icon = icons->GetIcon(request.PathParam("iconID"));
    if (!icon) {
      // An unknown icon is answered with the bare status, while other failures carry their error.
      if (is(icon.error(), service::ErrNotFound)) return http::ReplyStatus(404);
      return ReplyError(400, icon.error());
    }
    // A single icon gets the path below static/icons/, whereas the list in GetIcons sends the
    // stored path unchanged.
    return Reply(IconJson(*icon, "static/icons/" + icon->Path));
  };
}

http::FileHandler GetIconFile(service::IconService& icons) {
  return [icons = &icons](http::Request& request) -> http::FileReply {
    auto icon = icons->GetIconFile(request.PathParam("iconID"));
    if (!icon) {
      // The reply's fields are content, file name, status and error. Not found leaves the error
      // unset, as in GetIcon.
      if (is(icon.error(), service::ErrNotFound)) return {std::nullopt, "", 404, std::nullopt};
      return {std::nullopt, "", 400, icon.error()};
    }
    auto content = icon->File.ReadAll();
    // Closed before the read result is checked, so the file is released when reading fails as
    // well.
    icon->File.Close();
    if (!content) return {std::nullopt, "", 500, content.error()};
    // The download is named icon.png whichever icon was asked for.
    return {std::move(*content), "icon.png", 200, std::nullopt};
  };
}

http::JsonHandler PostIconFile(service::IconService& icons) {
  return [icons = &icons](http::Request& request) -> JsonReply {
    auto form = ParseUploadForm(request);
    if (!form) return ReplyError(400, form.error());
    auto name = FormValue(*form, "name");
    if (!name) return ReplyError(400, name.error());
    // The tags arrive as JSON text inside a form field, so they are parsed separately from the
    // form. Both the syntax error and the wrong shape get the same "cannot decode tags" prefix.
    auto tagsText = FormValue(*form, "tags");
    if (!tagsText) return ReplyError(400, tagsText.error());
    model::IconTags tags;
    auto parsed = ParseJson(*tagsText);
    if (!parsed) return ReplyError(400, wrap(parsed.error(), "cannot decode tags"));
    if (auto st = model::FromJson(*parsed, tags); !st) {
      return ReplyError(400, wrap(st.error(), "cannot decode tags"));
    }
    auto part = RequireFilePart(*form, "icon");
    if (!part) return ReplyError(400, part.error());
    // Built over the part found in `form`, which stays in scope until AddIcon has finished
    // reading.
    PartStream image(**part);
    auto uuid = icons->AddIcon(image, *name, tags);
    // The input has passed its checks by this point, so a failure in the service is reported as
    // 500.
    if (!uuid) return ReplyError(500, uuid.error());
    ordered_json body = ordered_json::object();
    body["uuid"] = *uuid;
    return Reply(std::move(body), 201);
  };
}

http::JsonHandler PostUploadStarterPack(service::archives::TemplateArchiveService& archives) {
  return [archives = &archives](http::Request& request) -> JsonReply {
    auto form = ParseUploadForm(request);
    if (!form) return ReplyError(400, form.error());
    auto part = RequireFilePart(*form, "pack");
    if (!part) return ReplyError(400, part.error());
    PartStream pack(**part);
    auto entry = archives->PatchStarterPackFromFile(pack);
    // Unlike AddIcon above, a failure of the service is answered with 400 here. On success the
    // reply is the update log entry that the patch produced.
    if (!entry) return ReplyError(400, entry.error());
    return Reply(UpdateLogJson(*entry));
  };
}

}  // namespace zorian::httphandler
