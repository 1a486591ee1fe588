#pragma once
// Instances handed out read-only and shared: readers that only look at an
// instance (the output-value pipeline, the instance list) share the one copy
// the store's cache keeps instead of copying its template.

#include <memory>
#include <vector>

#include "core/internal/model/records.h"

namespace zorian::model {

using SharedInstance = std::shared_ptr<const Instance>;
using InstanceList = std::vector<SharedInstance>;
using SharedInstanceList = std::shared_ptr<const InstanceList>;

}  // namespace zorian::model
