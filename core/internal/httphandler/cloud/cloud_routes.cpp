/*
 * Binds the HTTP routes for the cloud link, backups and diagnostics to their handlers, on route
 * groups that the caller has already created. Each block first checks the service pointers it
 * dereferences, so a missing service leaves its routes undeclared. Two option sets, built before
 * the first route, carry the admin check; a route given neither set gets no role check here.
 */
#include "core/internal/httphandler/cloud/cloud_routes.h"

#include "core/pkg/httpserver/middleware.h"

namespace zorian::httphandler {

namespace {

// Without an account store nobody is an admin.
class NoAdmins final : public http::AdminChecker {
 public:
  Result<bool> IsAdmin(std::string_view) override { return false; }
};

}  // namespace

void RegisterCloudRoutes(http::RouteGroup& vimbrel, http::RouteGroup& backup,
                         http::RouteGroup& backupLocal, http::RouteGroup& backupCloud,
                         http::RouteGroup& debug, const CloudServices& s,
                         std::shared_ptr<http::AdminChecker> admins) {
  using http::FileResponseHandler;
  using http::ResponseHandler;
  // Must come before RequireAdmin, which takes the checker; a null one would otherwise be handed
  // to the middleware.
  if (!admins) admins = std::make_shared<NoAdmins>();
  http::RouteOptions admin;
  admin.middlewares.push_back(http::RequireAdmin(admins));
  // Copied after the admin check was added, so uploads need the role too. The limit is 128 << 20 =
  // 134217728 bytes.
  http::RouteOptions adminUpload = admin;
  adminUpload.bodyLimit = kBackupUploadLimit;

  // All three are needed together: without sync, even the login route, which uses the client
  // alone, is left out.
  if (s.client && s.sync && s.repository) {
    vimbrel.Post("/login", ResponseHandler(PostVimbrelLogin(*s.client)));
    vimbrel.Get("/activation-status", ResponseHandler(GetVimbrelActivationStatus(*s.sync)));
    vimbrel.Post("/activate-zorian", ResponseHandler(PostVimbrelActivateZorian(*s.sync)));
    vimbrel.Post("/upload-device", ResponseHandler(PostVimbrelUploadDevice(*s.repository)));
    vimbrel.Post("/update-all", ResponseHandler(PostVimbrelUpdateAll(*s.repository)));
    vimbrel.Post("/update-my-templates",
                 ResponseHandler(PostVimbrelUpdateMyTemplates(*s.repository)));
    vimbrel.Post("/update-moderated-devices",
                 ResponseHandler(PostVimbrelUpdateModeratedTemplates(*s.repository)));
    vimbrel.Get("/last-update", ResponseHandler(GetVimbrelLastUpdate(*s.repository)));
  }

  if (s.backups) {
    backup.Post("/create", ResponseHandler(PostBackupCreate(*s.backups)), admin);
    backup.Post("/restore", ResponseHandler(PostBackupRestore(*s.backups)), adminUpload);
    // Decoding uses no service, yet this route exists only when backups is given.
    backup.Post("/decode", ResponseHandler(PostBackupDecode()), adminUpload);
    backupLocal.Get("", ResponseHandler(GetBackupLocal(*s.backups)));
    backupLocal.Post("/create", ResponseHandler(PostBackupLocalCreate(*s.backups)));
    backupLocal.Get("/download/{uuid}", FileResponseHandler(GetLocalBackupDownload(*s.backups)),
                    admin);
    backupLocal.Post("/restore/{uuid}", ResponseHandler(PostLocalBackupRestore(*s.backups)), admin);
    backupLocal.Post("/remove/{uuid}", ResponseHandler(PostLocalBackupRemove(*s.backups)));
    backupLocal.Post("/restore-form-file",
                     ResponseHandler(PostLocalBackupRestoreFromFile(*s.backups)), adminUpload);
  }
  // Cloud backups pass entries between both services, so neither alone is enough.
  if (s.backups && s.client) {
    backupCloud.Get("", ResponseHandler(GetBackupCloud(*s.client)));
    backupCloud.Post("/create", ResponseHandler(PostBackupCloudCreate(*s.backups, *s.client)));
    backupCloud.Post("/restore/{uuid}",
                     ResponseHandler(PostBackupCloudRestore(*s.backups, *s.client)), admin);
  }

  if (s.client) {
    debug.Post("/force-vimbrel-activation",
               ResponseHandler(PostDebugForceVimbrelActivation(*s.client)));
    debug.Post("/vimbrel-template-status",
               ResponseHandler(PostDebugVimbrelTemplateStatus(*s.client)));
  }
  // Stands outside the conditions because its handler takes no service, so it is declared even
  // when CloudServices is empty.
  debug.Post("/test-transform", ResponseHandler(PostTestTransform()));
}

}  // namespace zorian::httphandler
