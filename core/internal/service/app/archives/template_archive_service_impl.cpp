/*
 * Turns a stored device template into a tar archive and reads three kinds of archive back into the
 * catalogue. The export collects icons, vendor and categories through the services and writes them
 * as members of one in-memory tar. The imports unpack into a temporary directory, decode the JSON
 * documents found there, and hand the records to the services one by one. The outcome of a record
 * goes into a section of an UpdateLogChanges summary, so one bad record does not stop the rest.
 * The public entry points then store that summary as an update-log row.
 */
#include "core/internal/service/app/archives/template_archive_service_impl.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "core/internal/service/app/archives/tar_writer.h"
#include "core/internal/service/app/archives/temp_directory.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/sharedtypes/device_category.h"
#include "core/pkg/sharedtypes/enums.h"
#include "core/pkg/utils/files.h"

namespace zorian::service::archives {

namespace {

// Both the single-template and the update import give this as the template's error once its icons
// section lists a failure; the details stay with the icons.
constexpr const char* kIconsNotImported = "could not import associated icons";

// The whole file, or the error of opening or reading it.
struct FileText {
  std::string text;
  // At most one of the two errors is set, and text is filled only when neither is. They are kept
  // apart because the loaders word them differently: "cannot open file" for the first, "cannot
  // decode file" for the second.
  std::optional<Error> openError;
  std::optional<Error> readError;
};

FileText ReadFileText(const std::string& path) {
  FileText out;
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    out.openError = errorf("open {}: {}", path, std::strerror(errno));
    return out;
  }
  auto text = utils::ReadAll(fd.get());
  if (!text) {
    out.readError = errorf("read {}: {}", path, text.error());
    return out;
  }
  out.text = std::move(*text);
  return out;
}

// A name inside the archive's icons/ directory must be one plain component.
bool IsPlainFileName(const std::string& name) {
  // The NUL check matters because the path later goes to stat() through c_str(), which stops at
  // the first NUL: the file opened would then not be the one whose name was checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Sorts the outcome of one import into the section: true means that an existing record was
// replaced, false that a new one was added. An error becomes an entry with the record's id instead
// of a return, so the calling loop can go on.
void Record(model::UpdateLogChangesSection& section, const std::string& id, const Result<bool>& r) {
  if (!r)
    section.Failed.push_back({.ID = id, .Error = r.error().message()});
  else if (*r)
    section.Updated.push_back(id);
  else
    section.Added.push_back(id);
}

template <typename T>
void Append(List<T>& to, const List<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Appends rather than assigns because the template directories of an update archive all report
// into the same icons section.
void AppendSection(model::UpdateLogChangesSection& to, const model::UpdateLogChangesSection& from) {
  Append(to.Added, from.Added);
  Append(to.Updated, from.Updated);
  Append(to.Revoked, from.Revoked);
  Append(to.Skipped, from.Skipped);
  Append(to.Failed, from.Failed);
}

// Null is answered before the cast, so the map underneath is read only when there is one. The
// conversions below follow the same pattern.
LocalizedTextField ToLocalizedText(const model::CategoryTranslations& t) {
  if (t.IsNull()) return {};
  return LocalizedTextField(static_cast<const std::map<std::string, std::string>&>(t));
}

model::CategoryTranslations ToTranslations(const LocalizedTextField& t) {
  if (t.IsNull()) return {};
  return model::CategoryTranslations(static_cast<const std::map<std::string, std::string>&>(t));
}

model::IconTags ToIconTags(const List<std::string>& tags) {
  if (tags.IsNull()) return {};
  return model::IconTags(static_cast<const std::vector<std::string>&>(tags));
}

// An empty tag list becomes a default List, which icons.json shows as "tags":null rather than as
// an empty array.
List<std::string> ToRepositoryTags(const model::IconTags& tags) {
  if (tags.empty()) return {};
  return List<std::string>(static_cast<const std::vector<std::string>&>(tags));
}

// The size in the header comes from the very bytes written after it, so the two cannot disagree.
// The two contexts let an error tell whether the header or the data failed.
Status WriteMember(TarWriter& tar, const std::string& name, std::string_view data,
                   const std::string& headerContext, const std::string& dataContext) {
  TRY_WRAP(tar.WriteGeneratedHeader(name, static_cast<int64_t>(data.size())), headerContext);
  TRY_WRAP(tar.WriteData(data), dataContext);
  return ok();
}

}  // namespace

// The set removes duplicates and fixes the order, so the same template gives its icons in the same
// order on each export. References are not filtered: an empty one is kept, and the export then
// fails when it asks for that icon.
std::set<std::string> TemplateIconReferences(const DeviceTemplate& tmpl) {
  std::set<std::string> refs;
  for (const auto& state : tmpl.States) refs.insert(state.Icon);
  for (const auto& row : tmpl.Controllers.Panel.Rows) {
    if (row.Type == instance_panel_row_type::Slider) {
      // A slider row may come without slider properties; it then has no icon to add.
      if (row.Properties.Slider) refs.insert(row.Properties.Slider->Icon);
    } else if (row.Type == instance_panel_row_type::Buttons) {
      for (const auto& button : row.Properties.Buttons) refs.insert(button.Icon);
    }
  }
  return refs;
}

TemplateArchiveServiceImpl::TemplateArchiveServiceImpl(
    storage::Accessor& dbAccessor, CategoryService& categoryService, VendorService& vendorsService,
    DeviceService& deviceService, IconService& iconService, TemplateArchiveOptions options)
    : dbAccessor_(dbAccessor),
      categoryService_(categoryService),
      vendorsService_(vendorsService),
      deviceService_(deviceService),
      iconService_(iconService),
      options_(std::move(options)) {
  // A caller may pass options with an empty function, and calling that would throw
  // std::bad_function_call.
  if (!options_.now) options_.now = Time::Now;
}

// ---- export ----

Result<std::string> TemplateArchiveServiceImpl::ExportDeviceToFile(int32_t id) {
  const model::Device device =
      TRY_WRAP(deviceService_.GetDeviceByID(id), "create tar template: cannot get device");
  // A draft is refused before anything else is looked up or written.
  if (!device.IsCommitted) return failf("device {} is not commited", id);
  const DeviceTemplate& tmpl = device.Template;
  const model::Vendor vendor =
      TRY_WRAP(dbAccessor_.GetVendor(tmpl.VendorUUID), "create tar template: cannot get vendor");
  const std::vector<DeviceCategory> localList =
      TRY_WRAP(categoryService_.GetLocalDeviceCategories(),
               "create tar template: cannot get local categories");
  const std::set<DeviceCategory> local(localList.begin(), localList.end());

  TarWriter tar = TRY(TarWriter::Create());

  // Filled while the icon files are written, which is why icons.json follows them in the archive.
  RepositoryIcons icons = RepositoryIcons::Empty();
  for (const std::string& ref : TemplateIconReferences(tmpl)) {
    IconWithFile icon = TRY_WRAP(iconService_.GetIconFile(ref),
                                 fmt::format("create tar template: cannot get icon {}", ref));
    struct stat st = TRY_WRAP(
        icon.File.Stat(), fmt::format("create tar template: cannot get icon file stat {}", ref));
    // Read before the header is written so that the header's size is the
    // size of the bytes that follow, even if the file changed meanwhile.
    const std::string data = TRY_WRAP(
        icon.File.ReadAll(), fmt::format("create tar template: cannot read icon file {}", ref));
    // Size is the one field replaced; mode, owner and modification time remain those of the stored
    // file.
    st.st_size = static_cast<off_t>(data.size());
    // The same bare name is used for the member under icons/ and for the File entry in icons.json.
    // importIcons joins the two again to find the file, so they must stay equal.
    const std::string base = std::filesystem::path(icon.File.path()).filename().string();
    TRY_WRAP(tar.WriteHeaderFromStat("icons/" + base, st),
             fmt::format("create tar template: cannot create icon tar header {}", ref));
    TRY_WRAP(tar.WriteData(data),
             fmt::format("create tar template: cannot write icon file {}", ref));
    icon.File.Close();
    icons.push_back({.File = base,
                     .UUID = ref,
                     .Name = icon.Icon.Name,
                     .Tags = ToRepositoryTags(icon.Icon.Tags)});
  }

  // Written even for a template without icons, as "[]", because the imports treat a missing
  // icons.json as an error.
  const std::string iconsJson =
      TRY_WRAP(EncodeRepositoryIcons(icons), "create tar template: cannot marshal icons");
  TRY(WriteMember(tar, "icons.json", iconsJson,
                  "create tar template: cannot write tar header for icons.json",
                  "create tar template: cannot write tar file for icons.json"));

  const std::string templateJson =
      TRY_WRAP(EncodeDeviceTemplate(tmpl), "create tar template: cannot marshal device");
  TRY(WriteMember(tar, "template.json", templateJson,
                  "create tar template: cannot write tar header for template.json",
                  "create tar template: cannot write tar file for template.json"));

  // A vendor that is not local is left out, and the archive then has no vendors.json at all.
  if (vendor.IsLocal) {
    RepositoryTemplateVendors doc;
    doc.Vendors = List<RepositoryVendor>{ToRepositoryVendor(vendor)};
    const std::string vendorsJson = TRY_WRAP(EncodeRepositoryTemplateVendors(doc),
                                             "create tar template: cannot marshal vendors file");
    TRY(WriteMember(tar, "vendors.json", vendorsJson,
                    "create tar template: cannot write tar file for vendors.json",
                    "create tar template: cannot write tar file for vendors.json"));
  }

  RepositoryCategories categories;
  // Looks up the translations of a key once. With "lighting.dimmer" and "lighting.switch" in the
  // template, both ask for "lighting.*", and the second request ends at the count() test.
  auto addTranslations = [&](const DeviceCategory& key) -> Status {
    if (categories.Categories.count(key) != 0) return ok();
    const model::CategoryTranslations t =
        TRY_WRAP(categoryService_.GetCategoryTranslations(key),
                 fmt::format("create tar template: cannot get tranlations for category {}", key));
    categories.Categories[key] = ToLocalizedText(t);
    return ok();
  };
  // Takes local categories only. For a local "heating.valve" under a main category that is not
  // local, just "heating.valve" is written; for a local "lighting.dimmer" under a local main
  // category, "lighting.*" goes in as well. The map orders the keys, so the order of the calls
  // here does not show in the document.
  for (const DeviceCategory& key : tmpl.Categories) {
    if (local.count(key) == 0) continue;
    const DeviceCategory base = BaseCategory(key);
    if (local.count(base) != 0) TRY(addTranslations(base));
    TRY(addTranslations(key));
  }
  if (!categories.Categories.empty()) {
    const std::string categoriesJson =
        TRY_WRAP(EncodeRepositoryCategories(categories),
                 "create tar template: cannot marshal categories file");
    TRY(WriteMember(tar, "categories.json", categoriesJson,
                    "create tar template: cannot write tar file for categories.json",
                    "create tar template: cannot write tar file for categories.json"));
  }

  // Closed before the buffer is taken, so that a failure to finish the archive is returned as an
  // error and not handed out as an incomplete string.
  TRY_WRAP(tar.Close(), "create tar template: cannot close tar archive");
  return tar.TakeBuffer();
}

// ---- loaders ----

void TemplateArchiveServiceImpl::importIcons(const std::string& directory,
                                             const RepositoryIcons& icons, bool overwrite,
                                             model::UpdateLogChangesSection& section) {
  // Has no return value: a problem with one icon is added to section.Failed under its UUID and the
  // loop continues. Callers decide by looking at section.Failed afterwards.
  for (const RepositoryIcon& icon : icons) {
    // The name comes from icons.json and is joined into a path. One such as "../template.json"
    // would lead out of icons/ to a different file of the unpacked archive.
    if (!IsPlainFileName(icon.File)) {
      section.Failed.push_back(
          {.ID = icon.UUID,
           .Error = fmt::format("icon file name {:?} refused: not a plain file name", icon.File)});
      continue;
    }
    const std::string path = directory + "/icons/" + icon.File;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      section.Failed.push_back(
          {.ID = icon.UUID, .Error = fmt::format("open {}: {}", path, std::strerror(errno))});
      continue;
    }
    // Checked before opening because a directory can be opened for reading on Linux and fails only
    // at the first read, while opening a FIFO would wait for a writer.
    if (!S_ISREG(st.st_mode)) {
      section.Failed.push_back(
          {.ID = icon.UUID, .Error = fmt::format("open {}: not a regular file", path)});
      continue;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      section.Failed.push_back(
          {.ID = icon.UUID, .Error = fmt::format("open {}: {}", path, std::strerror(errno))});
      continue;
    }
    // With overwrite off, an icon that the store already holds ends up in Failed; with it on, it
    // is replaced and listed under Updated.
    Record(section, icon.UUID,
           iconService_.ImportIcon(file, icon.UUID, icon.Name, ToIconTags(icon.Tags), overwrite));
  }
}

Result<model::UpdateLogChangesSection> TemplateArchiveServiceImpl::loadVendorsFile(
    const std::string& path) {
  FileText f = ReadFileText(path);
  if (f.openError) return failf("cannot open file {}: {}", path, f.openError->message());
  if (f.readError) return failf("cannot decode file {}: {}", path, f.readError->message());
  auto doc = DecodeRepositoryTemplateVendors(f.text);
  if (!doc) return failf("cannot decode file {}: {}", path, doc.error().message());

  // From here on errors belong to single vendors and go into the section. The error return is kept
  // for a document that could not be opened, read or decoded. A vendor stored earlier is replaced
  // and appears under Updated.
  model::UpdateLogChangesSection section = NewUpdateLogChangesSection();
  for (const RepositoryVendor& vendor : doc->Vendors)
    Record(section, vendor.UUID, vendorsService_.ImportVendor(FromRepositoryVendor(vendor), true));
  return section;
}

Result<model::UpdateLogChangesSection> TemplateArchiveServiceImpl::loadCategoriesFile(
    const std::string& path) {
  FileText f = ReadFileText(path);
  if (f.openError) return failf("cannot open file {}: {}", path, f.openError->message());
  if (f.readError) return failf("cannot decode file {}: {}", path, f.readError->message());
  auto doc = DecodeRepositoryCategories(f.text);
  if (!doc) return failf("cannot decode file {}: {}", path, doc.error().message());

  model::UpdateLogChangesSection section = NewUpdateLogChangesSection();
  // The map's ascending byte order puts "main.*" before "main.sub", so a
  // main category is stored before its subcategories.
  for (const auto& [key, translations] : doc->Categories) {
    model::Category category;
    // The document's key is split into a name and a parent: "lighting.*" becomes Key "lighting"
    // with no parent, "lighting.dimmer" becomes Key "dimmer" with parent "lighting". The section
    // records the document's full key, not the split name.
    if (IsBaseCategory(key)) {
      category.Key = BaseCategoryName(key);
    } else {
      category.Key = SubcategoryName(key);
      category.ParentCategory = BaseCategoryName(key);
    }
    category.Translations = ToTranslations(translations);
    // Categories from an archive are stored as not local, and the export, which takes local
    // categories only, then leaves them out.
    category.IsLocal = false;
    Record(section, key, categoryService_.ImportCategory(category, true));
  }
  return section;
}

Result<model::UpdateLogChangesSection> TemplateArchiveServiceImpl::loadIconsDirectory(
    const std::string& directory) {
  FileText f = ReadFileText(directory + "/icons.json");
  if (f.openError) return failf("cannot open icons.json file: {}", f.openError->message());
  if (f.readError) return failf("cannot decode icons.json file: {}", f.readError->message());
  auto icons = DecodeRepositoryIcons(f.text);
  if (!icons) return failf("cannot decode icons.json file: {}", icons.error().message());

  model::UpdateLogChangesSection section = NewUpdateLogChangesSection();
  // Existing icons are replaced here, unlike in processDeviceFile. The directory must hold
  // icons.json next to an icons/ subdirectory, which fits both a template directory of an update
  // archive and the root of a starter pack.
  importIcons(directory, *icons, true, section);
  return section;
}

// ---- single-template archive ----

Result<DeviceFileResult> TemplateArchiveServiceImpl::processDeviceFile(std::istream& archive) {
  TempDirectory dir = TRY(TempDirectory::Create(options_.tempDirectory, "vimbrel_template_"));
  // The archive must have one enclosing directory, whose name is dropped: "t/template.json" is
  // unpacked as "template.json". A flat archive, such as ExportDeviceToFile returns, is refused by
  // this step.
  TRY(UnpackTar(archive, dir.path(),
                {.names = MemberNames::DropTopDirectory, .limits = options_.limits}));

  // Both documents are read and decoded before the first icon is imported, so a missing or
  // malformed one fails the call while the store is still unchanged.
  const std::string templateText = TRY(utils::ReadFile(dir.path() + "/template.json"));
  const DeviceTemplate tmpl = TRY(DecodeDeviceTemplate(templateText));
  const std::string iconsText = TRY(utils::ReadFile(dir.path() + "/icons.json"));
  const RepositoryIcons icons = TRY(DecodeRepositoryIcons(iconsText));

  DeviceFileResult result{.Changes = NewUpdateLogChanges()};
  // Icons are not overwritten: if the store already has one of them, it counts as failed and the
  // template is not imported. Icons imported before the failing one stay stored and stay listed
  // under Added.
  importIcons(dir.path(), icons, false, result.Changes.Icons);
  if (!result.Changes.Icons.Failed.empty()) {
    result.Changes.Templates.Failed.push_back(
        {.ID = tmpl.TemplateUUID, .Error = kIconsNotImported});
    return result;
  }

  // A template uploaded as a file becomes a local one, whereas processUpdateFile stores its
  // templates with IsLocal false. Both arrive committed, so they can be exported without a further
  // step.
  model::Device device{.UUID = tmpl.TemplateUUID,
                       .Template = tmpl,
                       .IsLocal = true,
                       .IsCommitted = true,
                       .IsArchived = false,
                       .VimbrelStatus = model::device_vimbrel_status::None};
  auto imported = deviceService_.ImportDevice(device, false);
  if (!imported) {
    result.Changes.Templates.Failed.push_back(
        {.ID = tmpl.TemplateUUID, .Error = imported.error().message()});
    return result;
  }
  result.Changes.Templates.Added.push_back(tmpl.TemplateUUID);
  // Set before the lookup below, so the caller gets the UUID even when the row cannot be read
  // back; ID then keeps its default.
  result.Device.UUID = tmpl.TemplateUUID;
  // The import itself does not hand back the row's id; the route wants it.
  if (auto stored = deviceService_.GetDeviceByUUID(tmpl.TemplateUUID))
    result.Device.ID = stored->ID;
  return result;
}

Result<NewDevice> TemplateArchiveServiceImpl::ImportDeviceFormFile(std::istream& archive) {
  // The time is taken before the archive is processed, so the row is dated by the start of the
  // import. Status and Changes are filled in once the outcome is known.
  model::UpdateLog row{.Timestamp = options_.now(),
                       .Source = model::update_log_source::File,
                       .Trigger = model::update_log_trigger::Manual};
  auto processed = processDeviceFile(archive);
  if (!processed) {
    row.Status = model::update_log_status::Failure;
    row.Changes = NewUpdateLogChanges();
    // A failure to store this row is only logged, so that the caller receives the error of the
    // import itself.
    if (auto stored = dbAccessor_.AddUpdateLog(row); !stored)
      log::Error("cannot store update log", {{"error", stored.error().message()}});
    return fail(processed.error());
  }
  // A refused template is not an error of the call: the row says Mixed, and the device returned
  // has no UUID and no ID. Callers must check for that before using the result.
  row.Status = HasFailures(processed->Changes) ? model::update_log_status::Mixed
                                               : model::update_log_status::Success;
  row.Changes = processed->Changes;
  // Here a failure to store the row is returned to the caller, unlike in the branch above, which
  // returns the import's error.
  TRY(dbAccessor_.AddUpdateLog(row));
  return processed->Device;
}

// ---- update archive ----

Result<model::UpdateLogChanges> TemplateArchiveServiceImpl::processUpdateFile(
    std::istream& archive) {
  TempDirectory dir =
      TRY(TempDirectory::Create(options_.tempDirectory, "vimbrel_update_unpacked_"));
  // Member names are kept whole, so the content lies below templates/ in the temporary directory:
  // one directory for each template, with vendors.json and categories.json beside them.
  TRY(UnpackTar(archive, dir.path(),
                {.names = MemberNames::Whole,
                 .traceMessage = "vimbrel update archive content: ",
                 .limits = options_.limits}));

  model::UpdateLogChanges changes = NewUpdateLogChanges();
  const std::filesystem::path templatesDir = std::filesystem::path(dir.path()) / "templates";
  std::vector<std::filesystem::directory_entry> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(templatesDir, ec), end; !ec && it != end;
       it.increment(ec))
    entries.push_back(*it);
  // An archive without templates/ sets ec at once and gives an empty summary instead of an error.
  // If listing breaks off midway, the entries collected so far are dropped too, so no partial list
  // is imported.
  if (ec) entries.clear();
  // Directory iteration has no defined order. Sorting by name makes the imports and the order of
  // the summary repeatable; "categories.json", for example, is handled before "vendors.json".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });

  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    // Does not follow links, so a link to a directory is not taken for a template directory.
    const auto status = entry.symlink_status(ec);
    if (ec) continue;
    if (std::filesystem::is_directory(status)) {
      // Until template.json is decoded the template's UUID is unknown, so the directory name
      // serves as its ID throughout the Templates section, on success as well.
      auto icons = loadIconsDirectory(entry.path().string());
      if (!icons) {
        changes.Templates.Failed.push_back({.ID = name, .Error = icons.error().message()});
        continue;
      }
      // Appended before the check for failures, so the summary also shows the icons of a template
      // that is then rejected.
      AppendSection(changes.Icons, *icons);
      if (!icons->Failed.empty()) {
        changes.Templates.Failed.push_back({.ID = name, .Error = kIconsNotImported});
        continue;
      }
      auto text = utils::ReadFile((entry.path() / "template.json").string());
      if (!text) {
        changes.Templates.Failed.push_back({.ID = name, .Error = text.error().message()});
        continue;
      }
      auto tmpl = DecodeDeviceTemplate(*text);
      if (!tmpl) {
        changes.Templates.Failed.push_back({.ID = name, .Error = tmpl.error().message()});
        continue;
      }
      model::Device device{.UUID = tmpl->TemplateUUID,
                           .Template = *tmpl,
                           .IsLocal = false,
                           .IsCommitted = true,
                           .IsArchived = false,
                           .VimbrelStatus = model::device_vimbrel_status::None};
      Record(changes.Templates, name, deviceService_.ImportDevice(device, true));
    } else if (name == "vendors.json") {
      // An unreadable vendors or categories document is logged and leaves its section empty; the
      // template directories are still imported. Other files in templates/ are passed over.
      auto section = loadVendorsFile(entry.path().string());
      if (section)
        changes.Vendors = std::move(*section);
      else
        log::Errorf("cannot load vendors file: {}", section.error().message());
    } else if (name == "categories.json") {
      auto section = loadCategoriesFile(entry.path().string());
      if (section)
        changes.Categories = std::move(*section);
      else
        log::Errorf("cannot load categories file: {}", section.error().message());
    }
  }
  return changes;
}

// ---- starter pack ----

Result<model::UpdateLogChanges> TemplateArchiveServiceImpl::processStarterPackFile(
    std::istream& archive) {
  TempDirectory dir =
      TRY(TempDirectory::Create(options_.tempDirectory, "vimbrel_starter_unpacked_"));
  TRY(UnpackTar(archive, dir.path(),
                {.names = MemberNames::Whole,
                 .traceMessage = "vimbrel starter pack archive content: ",
                 .limits = options_.limits}));

  model::UpdateLogChanges changes = NewUpdateLogChanges();
  // A starter pack has its documents at the archive's root. The three loads are independent: a
  // missing or broken document is logged, its section stays empty, and the next one is still
  // tried.
  if (auto section = loadCategoriesFile(dir.path() + "/categories.json"))
    changes.Categories = std::move(*section);
  else
    log::Errorf("cannot load categories file: {}", section.error().message());
  if (auto section = loadVendorsFile(dir.path() + "/vendors.json"))
    changes.Vendors = std::move(*section);
  else
    log::Errorf("cannot load vendors file: {}", section.error().message());
  if (auto section = loadIconsDirectory(dir.path()))
    changes.Icons = std::move(*section);
  else
    log::Errorf("cannot load icons: {}", section.error().message());
  return changes;
}

Result<model::UpdateLog> TemplateArchiveServiceImpl::PatchStarterPackFromFile(
    std::istream& archive) {
  // If the archive cannot be unpacked the call ends here and stores no row, whereas
  // ImportDeviceFormFile records such a failure.
  model::UpdateLogChanges changes = TRY(processStarterPackFile(archive));
  model::UpdateLog row{.Timestamp = options_.now(),
                       .Source = model::update_log_source::File,
                       .Trigger = model::update_log_trigger::Manual,
                       // An upload the user chose counts as done whatever
                       // its items' outcomes.
                       .Status = model::update_log_status::Success,
                       .Changes = std::move(changes)};
  TRY(dbAccessor_.AddUpdateLog(row));
  return row;
}

}  // namespace zorian::service::archives
