/*
 * Scripts vendor lookups, creation and import; a vendor that was created does not show up in the
 * scripted lists.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/vendor_service.h"

namespace zorian::testing {

class MockVendorService : public service::VendorService {
 public:
  MOCK_METHOD(Result<model::Vendor>, CreateLocalVendor, (const model::Vendor& vendor), (override));
  MOCK_METHOD(Result<std::vector<model::Vendor>>, GetAllVendors, (), (override));
  MOCK_METHOD(Result<std::vector<model::Vendor>>, GetLocalVendors, (), (override));
  // Three outcomes can be scripted: an error, true and false.
  MOCK_METHOD(Result<bool>, ImportVendor, (const model::Vendor& vendor, bool overwrite),
              (override));
};

}  // namespace zorian::testing
