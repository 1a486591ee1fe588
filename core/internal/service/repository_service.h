#pragma once
// RepositoryService: the gateway's template catalogue as the cloud supplies
// it, as far as the backup restore uses it: after a factory reset the restore
// loads the starter pack and then the cloud's template updates again.

#include "core/pkg/errors/error.h"

namespace zorian::service {

class RepositoryService {
 public:
  virtual ~RepositoryService() = default;

  // Downloads and applies the cloud's template updates since the last
  // successful update; fails unless the update's status is "success".
  virtual Status ForceRepositoryUpdate() = 0;
  // Downloads and applies the cloud's starter pack; fails unless its status
  // is "success".
  virtual Status ForceStarterPackUpdate() = 0;
};

}  // namespace zorian::service
