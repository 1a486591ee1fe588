#pragma once
// The backup service's text-log lines: every entry carries service=backup.

#include <fmt/format.h>

#include <utility>

#include "core/pkg/logger/logger.h"

namespace zorian::service::backups {

template <typename... Args>
void logf(log::Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!log::Enabled(level)) return;
  log::Write(level, fmt::format(format, std::forward<Args>(args)...), {{"service", "backup"}});
}

}  // namespace zorian::service::backups
