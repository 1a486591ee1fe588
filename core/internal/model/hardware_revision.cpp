#include "core/internal/model/hardware_revision.h"

namespace zorian::model {

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

std::string HardwareRevision::Major() const {
  size_t start = 0;
  while (start < value.size() && !isDigit(value[start])) ++start;
  size_t end = start;
  while (end < value.size() && isDigit(value[end])) ++end;
  return value.substr(start, end - start);
}

std::string HardwareRevision::Minor() const {
  size_t start = 0;
  while (start < value.size() && !isDigit(value[start])) ++start;
  if (start == value.size()) return "";
  while (start < value.size() && isDigit(value[start])) ++start;
  size_t end = start;
  while (end < value.size() && isLetter(value[end])) ++end;
  return value.substr(start, end - start);
}

}  // namespace zorian::model
