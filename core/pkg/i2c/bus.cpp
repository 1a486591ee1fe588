/*
 * Keeps the table of buses and resolves a key to its entry, by name, alias or decimal number.
 * Register, Open and the other public methods take the mutex and then work on the map, the first
 * two through find, which does not lock by itself. Open leaves the lock before it runs the opener.
 */
#include "core/pkg/i2c/bus.h"

#include <algorithm>

namespace zorian::i2c {

// The caller holds mu_, and the pointer is good only until the entry is erased. An exact name wins
// before the scan of aliases and numbers; number 1 matches "1" but not "01".
const Registry::Entry* Registry::find(std::string_view key) const {
  if (auto it = entries_.find(key); it != entries_.end()) return &it->second;
  for (const auto& [name, entry] : entries_) {
    if (std::find(entry.aliases.begin(), entry.aliases.end(), key) != entry.aliases.end())
      return &entry;
    if (entry.number != kNoNumber && std::to_string(entry.number) == key) return &entry;
  }
  return nullptr;
}

Status Registry::Register(std::string name, std::vector<std::string> aliases, int number,
                          Opener opener) {
  if (name.empty()) return fail("i2creg: can't register a bus with no name");
  if (!opener) return failf("i2creg: can't register bus {:?} with no opener", name);
  if (number < kNoNumber) return failf("i2creg: invalid bus number {}", number);
  std::lock_guard lock(mu_);
  // find covers all three kinds of key, so the name "3" is refused while another bus has number 3.
  if (find(name)) return failf("i2creg: can't register bus {:?} twice", name);
  for (const auto& alias : aliases) {
    if (alias.empty()) return failf("i2creg: bus {:?} has an empty alias", name);
    if (alias == name || find(alias))
      return failf("i2creg: can't register alias {:?} of bus {:?} twice", alias, name);
  }
  // The number is looked up as text, so it also collides with a name or alias spelled the same.
  if (number != kNoNumber && find(std::to_string(number)))
    return failf("i2creg: can't register bus number {} twice", number);
  entries_.emplace(std::move(name), Entry{std::move(aliases), number, std::move(opener)});
  return ok();
}

Status Registry::Unregister(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return failf("i2creg: unknown bus {:?}", name);
  entries_.erase(it);
  return ok();
}

Result<std::shared_ptr<Bus>> Registry::Open(std::string_view name) const {
  Opener opener;
  {
    std::lock_guard lock(mu_);
    const Entry* entry = find(name);
    if (!entry) return failf("i2creg: can't open unknown bus: {:?}", name);
    // Copied, so the opener stays usable if the entry is unregistered once the lock is gone.
    opener = entry->opener;
  }
  // The opener may touch the file system; run it without the lock.
  auto bus = opener();
  if (!bus) return fail(bus.error());
  // An opener can succeed and still hand back a null pointer; callers of Open never get one.
  if (!*bus) return failf("i2creg: opener of bus {:?} returned no bus", name);
  return bus;
}

std::vector<std::string> Registry::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

}  // namespace zorian::i2c
