/*
 * Numbers menu entries as they are added, shows them through the user interface and runs the
 * action of the chosen one.
 */
#include "display/ui/ui_menu.h"

#include <fmt/format.h>

namespace zorian::display {

void UIMenu::AddOption(std::string_view text, Handler handler) {
  options_.push_back({fmt::format("{}.{}", options_.size() + 1, text), std::move(handler)});
}

Result<bool> UIMenu::Show() {
  std::vector<std::string> names;
  names.reserve(options_.size());
  for (const auto& option : options_) names.push_back(option.name);
  auto chosen = ui_.DisplayMenu(title_, names);
  if (!chosen) return fail(chosen.error());
  if (!chosen->has_value()) return false;
  // names keeps the order of options_, so the chosen index fits both.
  const Handler& handler = options_[**chosen].handler;
  if (!handler) return false;
  TRY(handler());
  return true;
}

}  // namespace zorian::display
