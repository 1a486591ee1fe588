#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/internal/storage/mariadb_accessor_fixture.h"

namespace zorian::storage {
namespace {
using testsupport::AccessorTest;
}  // namespace
}  // namespace zorian::storage
