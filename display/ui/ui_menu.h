#pragma once
// A menu of numbered entries, each with an action or none, shown through the
// user interface's menu. Built for one showing and discarded; callers loop
// on Show to keep a sub-menu open until its entry without action ("Back",
// "End of tests") is chosen.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/errors/error.h"
#include "display/ui/ui_wrapper.h"

namespace zorian::display {

class UIMenu {
 public:
  using Handler = std::function<Status()>;

  explicit UIMenu(UIWrapper& ui, std::string title = "Menu") : ui_(ui), title_(std::move(title)) {}

  void SetTitle(std::string title) { title_ = std::move(title); }
  // The entry is shown as its number (from 1), ".", then the text.
  void AddOption(std::string_view text, Handler handler = nullptr);

  // Shows the menu from its first entry. False when the chosen entry has no
  // action (or the menu is empty); else runs the action and, once it has
  // returned, true. An action's failure is returned.
  Result<bool> Show();

 private:
  struct Option {
    std::string name;
    Handler handler;
  };
  UIWrapper& ui_;
  std::string title_;
  std::vector<Option> options_;
};

}  // namespace zorian::display
