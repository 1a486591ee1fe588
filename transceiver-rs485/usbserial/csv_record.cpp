/*
 * Scans the line once from left to right. Each turn of the outer loop reads one field, quoted or
 * bare, and leaves the index on the separator or at the end of the line. Errors name a byte column
 * counted from 1.
 */
#include "transceiver-rs485/usbserial/csv_record.h"

namespace zorian::rs485 {

Result<std::vector<std::string>> ReadCSVRecord(std::string_view line, char separator) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string> fields;
  size_t i = 0;
  for (;;) {
    std::string field;
    size_t column = i + 1;
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) return failf("parse error on column {}: missing closing \"", column);
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
      if (i < line.size() && line[i] != separator) {
        return failf("parse error on column {}: extraneous \" in quoted field", i + 1);
      }
    } else {
      while (i < line.size() && line[i] != separator) {
        if (line[i] == '"') {
          return failf("parse error on column {}: bare \" in non-quoted field", i + 1);
        }
        field += line[i++];
      }
    }
    fields.push_back(std::move(field));
    // The end is tested only after a push, so an empty line gives one empty field, and "a " split
    // on blanks gives "a" and "".
    if (i >= line.size()) return fields;
    ++i;  // the separator
  }
}

}  // namespace zorian::rs485
