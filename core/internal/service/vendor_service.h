#pragma once
// VendorService: the makers of devices that templates name by vendorUUID.

#include <vector>

#include "core/internal/model/records.h"
#include "core/pkg/errors/error.h"

namespace zorian::service {

class VendorService {
 public:
  virtual ~VendorService() = default;

  // Stores the vendor under a new UUID as local, whatever UUID and flag it
  // came with; returns the vendor as stored.
  virtual Result<model::Vendor> CreateLocalVendor(const model::Vendor& vendor) = 0;
  virtual Result<std::vector<model::Vendor>> GetAllVendors() = 0;
  virtual Result<std::vector<model::Vendor>> GetLocalVendors() = 0;
  // True when a stored vendor of the same UUID was replaced (overwrite only).
  virtual Result<bool> ImportVendor(const model::Vendor& vendor, bool overwrite) = 0;
};

}  // namespace zorian::service
