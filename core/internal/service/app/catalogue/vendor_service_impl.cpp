/*
 * Creates, lists and imports vendors by passing them to the store, which also enforces that a UUID
 * is stored once.
 */
#include "core/internal/service/app/catalogue/vendor_service_impl.h"

#include <utility>

namespace zorian::service::catalogue {

VendorServiceImpl::VendorServiceImpl(storage::Accessor& dbAccessor, UuidSource newUuid)
    : dbAccessor_(dbAccessor), newUuid_(std::move(newUuid)) {}

Result<model::Vendor> VendorServiceImpl::CreateLocalVendor(const model::Vendor& given) {
  model::Vendor vendor = given;
  // The UUID is drawn before the insert, so a failing source leaves the table untouched.
  vendor.UUID = TRY(newUuid_());
  vendor.IsLocal = true;
  TRY(dbAccessor_.AddVendor(vendor));
  return vendor;
}

Result<std::vector<model::Vendor>> VendorServiceImpl::GetAllVendors() {
  return dbAccessor_.GetVendors();
}

Result<std::vector<model::Vendor>> VendorServiceImpl::GetLocalVendors() {
  return dbAccessor_.GetLocalVendors();
}

Result<bool> VendorServiceImpl::ImportVendor(const model::Vendor& vendor, bool overwrite) {
  if (!overwrite) {
    TRY(dbAccessor_.AddVendor(vendor));
    return false;
  }
  auto existing = dbAccessor_.GetVendor(vendor.UUID);
  if (!existing) {
    // Only "no rows" means the vendor is new. Any other read failure is returned, because
    // inserting or updating on top of it would be a guess.
    if (!is(existing.error(), storage::ErrNoRows)) return fail(existing.error());
    TRY(dbAccessor_.AddVendor(vendor));
    return false;
  }
  TRY(dbAccessor_.UpdateVendor(vendor));
  return true;
}

}  // namespace zorian::service::catalogue
