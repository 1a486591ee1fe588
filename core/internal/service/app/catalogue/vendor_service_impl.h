/*
 * Declares the vendor service that fills in UUIDs for local vendors and leaves storage to the
 * accessor.
 */
#pragma once
// VendorServiceImpl: vendors over the store's vendor table. No state, no lock.

#include "core/internal/service/app/catalogue/catalogue_uuid.h"
#include "core/internal/service/vendor_service.h"
#include "core/internal/storage/accessor.h"

namespace zorian::service::catalogue {

class VendorServiceImpl final : public VendorService {
 public:
  explicit VendorServiceImpl(storage::Accessor& dbAccessor, UuidSource newUuid = NewRandomUUID);

  Result<model::Vendor> CreateLocalVendor(const model::Vendor& vendor) override;
  Result<std::vector<model::Vendor>> GetAllVendors() override;
  Result<std::vector<model::Vendor>> GetLocalVendors() override;
  // Returns true when a stored vendor was replaced and false when a new one was added.
  Result<bool> ImportVendor(const model::Vendor& vendor, bool overwrite) override;

 private:
  // Held by reference, so the accessor must outlive the service.
  storage::Accessor& dbAccessor_;
  UuidSource newUuid_;
};

}  // namespace zorian::service::catalogue
