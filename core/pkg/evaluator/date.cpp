/*
 * Turns date text in one of a fixed list of layouts into a single printed form with offset and
 * zone name. DateFunction checks the argument and calls ParseDate, which tries parseLayout until a
 * layout consumes the whole text. The fields become a wall-clock count of seconds, zone
 * information turns that into an instant, and formatTime prints it. The local zone is passed in as
 * a function, so ParseDate can run with a zone other than the system's. Parsing helpers that take
 * a string_view by reference cut what they have read off its front.
 */
#include "core/pkg/evaluator/date.h"

#include <ctime>
#include <limits>
#include <vector>

namespace zorian::evaluator {
namespace {

// The pieces a layout is made of. The Iso zone forms accept a plain "Z" as well as a numeric
// offset, the Num forms just the offset; Colon in the name means "+02:00" instead of "+0200".
enum class E {
  Lit,
  Weekday,
  Month,
  UnderDay,
  ZeroDay,
  Hour,
  Hour12,
  Minute,
  Second,
  Year,
  ZeroMonth,
  PM,
  ZoneName,
  NumTZ,
  NumColonTZ,
  IsoTZ,
  IsoColonTZ,
  Frac,
};

struct Elem {
  E e;
  // Read for E::Lit alone. It is a bare pointer, so it must point at text that outlives the table,
  // such as a string literal.
  const char* lit = "";
};

using Layout = std::vector<Elem>;

// Built on the first call and kept for the life of the program. ParseDate tries the entries in
// this order and takes the first that fits.
const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all = [] {
    const Layout ymd{{E::Year}, {E::Lit, "-"}, {E::ZeroMonth}, {E::Lit, "-"}, {E::ZeroDay}};
    // Takes its first layout by value, so ymd and hms can be reused unchanged.
    auto join = [](Layout a, const Layout& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    const Layout hms{{E::Hour}, {E::Lit, ":"}, {E::Minute}, {E::Lit, ":"}, {E::Second}};
    return std::vector<Layout>{
        // Mon Jan _2 15:04:05 2006
        join(join({{E::Weekday},
                   {E::Lit, " "},
                   {E::Month},
                   {E::Lit, " "},
                   {E::UnderDay},
                   {E::Lit, " "}},
                  hms),
             {{E::Lit, " "}, {E::Year}}),
        // Mon Jan _2 15:04:05 MST 2006
        join(join({{E::Weekday},
                   {E::Lit, " "},
                   {E::Month},
                   {E::Lit, " "},
                   {E::UnderDay},
                   {E::Lit, " "}},
                  hms),
             {{E::Lit, " "}, {E::ZoneName}, {E::Lit, " "}, {E::Year}}),
        // Mon Jan 02 15:04:05 -0700 2006
        join(join({{E::Weekday},
                   {E::Lit, " "},
                   {E::Month},
                   {E::Lit, " "},
                   {E::ZeroDay},
                   {E::Lit, " "}},
                  hms),
             {{E::Lit, " "}, {E::NumTZ}, {E::Lit, " "}, {E::Year}}),
        // 3:04PM
        {{E::Hour12}, {E::Lit, ":"}, {E::Minute}, {E::PM}},
        // 2006-01-02T15:04:05Z07:00
        join(join(join(ymd, {{E::Lit, "T"}}), hms), {{E::IsoColonTZ}}),
        // 2006-01-02T15:04:05.999999999Z07:00
        join(join(join(ymd, {{E::Lit, "T"}}), hms), {{E::Frac}, {E::IsoColonTZ}}),
        // 2006-01-02
        ymd,
        // 2006-01-02 15:04
        join(ymd, {{E::Lit, " "}, {E::Hour}, {E::Lit, ":"}, {E::Minute}}),
        // 2006-01-02 15:04:05
        join(join(ymd, {{E::Lit, " "}}), hms),
        // 2006-01-02 15:04:05-07:00
        join(join(join(ymd, {{E::Lit, " "}}), hms), {{E::NumColonTZ}}),
        // 2006-01-02T15Z0700
        join(ymd, {{E::Lit, "T"}, {E::Hour}, {E::IsoTZ}}),
        // 2006-01-02T15:04Z0700
        join(ymd, {{E::Lit, "T"}, {E::Hour}, {E::Lit, ":"}, {E::Minute}, {E::IsoTZ}}),
        // 2006-01-02T15:04:05Z0700
        join(join(join(ymd, {{E::Lit, "T"}}), hms), {{E::IsoTZ}}),
        // 2006-01-02T15:04:05.999999999Z0700
        join(join(join(ymd, {{E::Lit, "T"}}), hms), {{E::Frac}, {E::IsoTZ}}),
    };
  }();
  return all;
}

// The position matters for months, where parseLayout adds 1 to get the month number. For weekdays
// it is dropped: the name is consumed but not compared with the date.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits (exactly two when fixed).
std::optional<int> getnum(std::string_view& s, bool fixed) {
  // The view moves on success alone. With fixed set, "7:" fails; without it, it gives 7 and leaves
  // ":".
  if (!isDigitAt(s, 0)) return std::nullopt;
  if (!isDigitAt(s, 1)) {
    if (fixed) return std::nullopt;
    int v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

// Index of the case-insensitive three-letter name at the start of s.
std::optional<int> lookup(const char* const* names, int count, std::string_view& s) {
  if (s.size() < 3) return std::nullopt;
  for (int i = 0; i < count; ++i) {
    bool match = true;
    for (int k = 0; k < 3; ++k) {
      // Both sides are lowered by hand for ASCII letters, so the match does not depend on the
      // locale.
      char a = s[k], b = names[i][k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      if (a != b) match = false;
    }
    if (match) {
      s.remove_prefix(3);
      return i;
    }
  }
  return std::nullopt;
}

// A run of blanks in the layout matches a run of at least one blank.
bool skip(std::string_view& value, std::string_view lit) {
  while (!lit.empty()) {
    if (lit[0] == ' ') {
      // A value that has ended passes a blank; the layout element after it then fails on the empty
      // text. Otherwise both runs are consumed whole, so "Jan  2" and "Jan 2" read the same.
      if (!value.empty() && value[0] != ' ') return false;
      while (!lit.empty() && lit[0] == ' ') lit.remove_prefix(1);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      continue;
    }
    if (value.empty() || value[0] != lit[0]) return false;
    value.remove_prefix(1);
    lit.remove_prefix(1);
  }
  return true;
}

// Length of "+h"/"-hh" (an hour offset up to 23) at the start of s, 0 if none.
size_t signedOffsetLength(std::string_view s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return 0;
  size_t k = 1;
  int64_t v = 0;
  while (isDigitAt(s, k)) {
    // Capped at 1000 so that a long run of digits cannot overflow; anything above 23 is refused
    // below anyway.
    v = std::min<int64_t>(v * 10 + (s[k] - '0'), 1000);
    ++k;
  }
  // A sign without digits, or an hour above 23, is no offset.
  if (k == 1 || v > 23) return 0;
  return k;
}

// Length of a zone abbreviation at the start of s, 0 if none.
size_t zoneNameLength(std::string_view s) {
  if (s.size() < 3) return 0;
  // These two contain a lower-case letter, so the count of capitals further down would miss them.
  if (s.size() >= 4 && (s.substr(0, 4) == "ChST" || s.substr(0, 4) == "MeST")) return 4;
  // "GMT+3" gives 5. In "GMT+25" the offset is refused, so the length is 3 and "+25" stays behind
  // for the next element to reject.
  if (s.substr(0, 3) == "GMT") return 3 + signedOffsetLength(s.substr(3));
  if (s[0] == '+' || s[0] == '-') return signedOffsetLength(s);
  // Counting up to six tells five capitals from a longer word, which is refused. "CEST" passes as
  // four letters ending in T, "ABCD" does not.
  size_t upper = 0;
  while (upper < 6 && upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') ++upper;
  switch (upper) {
    case 5: return s[4] == 'T' ? 5 : 0;
    case 4: return (s[3] == 'T' || s.substr(0, 4) == "WITA") ? 4 : 0;
    case 3: return 3;
    default: return 0;
  }
}

// Days from 1970-01-01 to a civil date, negative before it. Years are counted from March so that a
// leap day falls at the end, and grouped in eras of 400 years, or 146097 days. For 1970-01-01 the
// year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil. Day 0 becomes 719468, which is era 4 and doe 135080; that gives
// year 1969 counted from March, doy 306 and mp 10, hence January 1. The last line moves January
// and February back into the next civil year, 1970.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// The month must be 1 to 12, as it indexes the table. 2000 has a February 29, 1900 does not.
int daysIn(int month, int64_t year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return days[month - 1];
}

// Rounds down where plain division rounds toward zero: one second before 1970 is day -1, not day
// 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Parsed {
  int64_t year = 0;
  // Month and day start at -1 to mark them as not given, which keeps a written day of 00 apart
  // from a missing one.
  int month = -1, day = -1, hour = 0, minute = 0, second = 0;
  int64_t nsec = 0;
  bool pm = false, am = false;
  bool utc = false;
  std::optional<int> zoneOffset;
  std::string zoneName;
};

// Scales a fraction to nanoseconds: "5" becomes 500000000. Digits after the ninth are cut off, not
// rounded. The caller passes digits only.
int64_t parseNanos(std::string_view digits) {
  if (digits.size() > 9) digits = digits.substr(0, 9);
  int64_t ns = 0;
  for (char c : digits) ns = ns * 10 + (c - '0');
  for (size_t i = digits.size(); i < 9; ++i) ns *= 10;
  return ns;
}

bool numericZone(std::string_view& value, E e, Parsed& p) {
  if ((e == E::IsoTZ || e == E::IsoColonTZ) && !value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
    p.utc = true;
    return true;
  }
  bool colon = e == E::IsoColonTZ || e == E::NumColonTZ;
  std::string_view hh, mm;
  char sign = value.empty() ? 0 : value[0];
  if (colon) {
    if (value.size() < 6 || value[3] != ':') return false;
    // These views point into the original text, so they stay valid when value is advanced.
    hh = value.substr(1, 2);
    mm = value.substr(4, 2);
    value.remove_prefix(6);
  } else {
    if (value.size() < 5) return false;
    hh = value.substr(1, 2);
    mm = value.substr(3, 2);
    value.remove_prefix(5);
  }
  auto h = getnum(hh, true);
  auto m = getnum(mm, true);
  if (!h || !m || *h > 24 || *m > 60) return false;
  // In seconds east of UTC: "+05:30" gives (5 * 60 + 30) * 60 = 19800.
  int offset = (*h * 60 + *m) * 60;
  if (sign == '-') {
    offset = -offset;
  } else if (sign != '+') {
    return false;
  }
  p.zoneOffset = offset;
  return true;
}

// Matches the text against one layout from left to right. The view is a copy, so a failed attempt
// leaves the caller's text whole for the next layout.
std::optional<Parsed> parseLayout(const Layout& layout, std::string_view value) {
  Parsed p;
  for (size_t i = 0; i < layout.size(); ++i) {
    const Elem& el = layout[i];
    switch (el.e) {
      case E::Lit:
        if (!skip(value, el.lit)) return std::nullopt;
        break;
      case E::Weekday:
        if (!lookup(kDays, 7, value)) return std::nullopt;
        break;
      case E::Month: {
        auto m = lookup(kMonths, 12, value);
        if (!m) return std::nullopt;
        p.month = *m + 1;
        break;
      }
      case E::UnderDay:
      case E::ZeroDay: {
        if (el.e == E::UnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        auto d = getnum(value, el.e == E::ZeroDay);
        // A first limit without regard to the month; the check after the loop knows the month's
        // real length.
        if (!d || *d > 31) return std::nullopt;
        p.day = *d;
        break;
      }
      case E::Hour: {
        // One digit is enough for an hour, while minutes and seconds need two.
        auto h = getnum(value, false);
        if (!h || *h >= 24) return std::nullopt;
        p.hour = *h;
        break;
      }
      case E::Hour12: {
        auto h = getnum(value, false);
        if (!h || *h > 12) return std::nullopt;
        p.hour = *h;
        break;
      }
      case E::Minute: {
        auto m = getnum(value, true);
        if (!m || *m >= 60) return std::nullopt;
        p.minute = *m;
        break;
      }
      case E::Second: {
        auto s = getnum(value, true);
        if (!s || *s >= 60) return std::nullopt;
        p.second = *s;
        // Fractional seconds are read even where the layout has none,
        // unless the layout's next element reads them.
        bool layoutHasFraction = i + 1 < layout.size() && layout[i + 1].e == E::Frac;
        // The separator is consumed only if a digit follows; otherwise it stays and fails the
        // match.
        if (!layoutHasFraction && value.size() >= 2 && (value[0] == '.' || value[0] == ',') &&
            isDigitAt(value, 1)) {
          size_t n = 2;
          while (isDigitAt(value, n)) ++n;
          p.nsec = parseNanos(value.substr(1, n - 1));
          value.remove_prefix(n);
        }
        break;
      }
      case E::Frac: {
        // A missing fraction is no error; nsec stays 0.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !isDigitAt(value, 1)) break;
        size_t n = 2;
        while (isDigitAt(value, n)) ++n;
        p.nsec = parseNanos(value.substr(1, n - 1));
        value.remove_prefix(n);
        break;
      }
      case E::Year: {
        if (value.size() < 4) return std::nullopt;
        int y = 0;
        for (int k = 0; k < 4; ++k) {
          if (!isDigitAt(value, static_cast<size_t>(k))) return std::nullopt;
          y = y * 10 + (value[static_cast<size_t>(k)] - '0');
        }
        p.year = y;
        value.remove_prefix(4);
        break;
      }
      case E::ZeroMonth: {
        auto m = getnum(value, true);
        if (!m || *m < 1 || *m > 12) return std::nullopt;
        p.month = *m;
        break;
      }
      case E::PM: {
        if (value.size() < 2) return std::nullopt;
        std::string_view ap = value.substr(0, 2);
        if (ap == "PM") {
          p.pm = true;
        } else if (ap == "AM") {
          p.am = true;
        } else {
          return std::nullopt;
        }
        value.remove_prefix(2);
        break;
      }
      case E::ZoneName: {
        // Tested before the general abbreviations, since "UTC" would also pass as any three
        // capitals and then be looked up as a local zone name.
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          p.utc = true;
          value.remove_prefix(3);
          break;
        }
        size_t n = zoneNameLength(value);
        if (n == 0) return std::nullopt;
        p.zoneName = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case E::NumTZ:
      case E::NumColonTZ:
      case E::IsoTZ:
      case E::IsoColonTZ:
        if (!numericZone(value, el.e, p)) return std::nullopt;
        break;
    }
  }
  // Leftover text refuses the layout. This is what keeps the bare date layout from accepting
  // "2024-05-01 10:00" and losing the time.
  if (!value.empty()) return std::nullopt;
  // 3PM becomes 15 and 12PM stays 12; 12AM becomes 0.
  if (p.pm && p.hour < 12) {
    p.hour += 12;
  } else if (p.am && p.hour == 12) {
    p.hour = 0;
  }
  // Missing parts become January 1. A text like "3:04PM" has no year either, so it lands in year
  // 0.
  if (p.month < 0) p.month = 1;
  if (p.day < 0) p.day = 1;
  // Catches day 00 and dates such as 2023-02-29.
  if (p.day < 1 || p.day > daysIn(p.month, p.year)) return std::nullopt;
  return p;
}

// The sign does not count toward the width: -5 at width 4 gives "-0005".
std::string pad(int64_t v, int width) {
  bool negative = v < 0;
  std::string digits = std::to_string(negative ? -v : v);
  while (static_cast<int>(digits.size()) < width) digits.insert(0, "0");
  return negative ? "-" + digits : digits;
}

// The sign is taken off before splitting into hours and minutes: -19800 gives -330 minutes and
// "-0530". Seconds of an offset are dropped.
std::string formatOffset(int offset) {
  int minutes = offset / 60;
  std::string out = minutes < 0 ? "-" : "+";
  if (minutes < 0) minutes = -minutes;
  return out + pad(minutes / 60, 2) + pad(minutes % 60, 2);
}

// "2006-01-02 15:04:05.999999999 -0700 MST"
std::string formatTime(int64_t instant, int64_t nsec, int offset, const std::string& name) {
  int64_t local = instant + offset;
  // Rounding down keeps secs between 0 and 86399 for times before 1970 too.
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t year = 0;
  int month = 0, day = 0;
  civilFromDays(days, year, month, day);
  std::string out = pad(year, 4) + "-" + pad(month, 2) + "-" + pad(day, 2) + " " +
                    pad(secs / 3600, 2) + ":" + pad(secs / 60 % 60, 2) + ":" + pad(secs % 60, 2);
  if (nsec != 0) {
    // Padding to nine digits first keeps leading zeros: 5000000 becomes "005000000" and then
    // ".005".
    std::string frac = pad(nsec, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // Without a zone name the offset is printed twice.
  out += " " + formatOffset(offset) + " " + (name.empty() ? formatOffset(offset) : name);
  return out;
}

}  // namespace

// Gives the system's offset and abbreviation at an instant. The clamp matters where time_t is
// narrower than 64 bits; a time that cannot be converted falls back to UTC.
ZoneInfo SystemLocalZone(int64_t unixSeconds) {
  using Limits = std::numeric_limits<time_t>;
  int64_t clamped = unixSeconds;
  if (clamped > static_cast<int64_t>(Limits::max())) clamped = static_cast<int64_t>(Limits::max());
  if (clamped < static_cast<int64_t>(Limits::min())) clamped = static_cast<int64_t>(Limits::min());
  time_t t = static_cast<time_t>(clamped);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return {0, "UTC"};
  return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

std::optional<std::string> ParseDate(std::string_view text, const LocalZone& zone) {
  for (const Layout& layout : layouts()) {
    auto parsed = parseLayout(layout, text);
    if (!parsed) continue;
    const Parsed& p = *parsed;
    // The clock reading counted as if it were UTC. Subtracting an offset turns it into an instant:
    // 12:00 at +02:00 is 10:00 UTC.
    int64_t wall =
        daysFromCivil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
    if (p.utc) return formatTime(wall, p.nsec, 0, "UTC");
    if (p.zoneOffset) {
      int64_t instant = wall - *p.zoneOffset;
      ZoneInfo local = zone(instant);
      // The same offset as the local zone at that instant lets the output carry the local
      // abbreviation in place of a repeated offset.
      if (local.offset == *p.zoneOffset && (p.zoneName.empty() || local.name == p.zoneName)) {
        return formatTime(instant, p.nsec, local.offset, local.name);
      }
      return formatTime(instant, p.nsec, *p.zoneOffset, p.zoneName);
    }
    if (!p.zoneName.empty()) {
      // An abbreviation the local zone uses now or half a year away (its
      // other season) gives that offset, preferably one in effect at that
      // time; any other abbreviation keeps an unknown offset.
      std::optional<int> known;
      for (int64_t shift : {int64_t{0}, int64_t{-182} * 86400, int64_t{182} * 86400}) {
        ZoneInfo candidate = zone(wall + shift);
        if (candidate.name != p.zoneName) continue;
        int64_t instant = wall - candidate.offset;
        if (zone(instant).name == p.zoneName)
          return formatTime(instant, p.nsec, candidate.offset, candidate.name);
        // Kept in case no candidate is in effect at its own instant. With a local zone on CEST in
        // July, "12:00 CET" matches half a year away with 3600, is 11:00 UTC, and is printed below
        // as 13:00 +0200 CEST.
        if (!known) known = candidate.offset;
      }
      if (known) {
        int64_t instant = wall - *known;
        ZoneInfo local = zone(instant);
        return formatTime(instant, p.nsec, local.offset, local.name);
      }
      int offset = 0;
      if (p.zoneName.size() > 3 && p.zoneName.compare(0, 3, "GMT") == 0) {
        // zoneNameLength has already limited this to a sign and an hour up to 23. "GMT+3" gives
        // 10800.
        offset = std::stoi(p.zoneName.substr(3)) * 3600;
      }
      return formatTime(wall - offset, p.nsec, offset, p.zoneName);
    }
    // Without a zone the text is local time, but the offset depends on the instant being sought.
    // The first lookup treats the clock reading as UTC, the second corrects it near a clock
    // change. If clocks go from +1 to +2 at 01:00 UTC, a reading of 01:30 first gives +2, then
    // 23:30 UTC the day before gives +1, which is right.
    int offset = zone(wall).offset;
    int corrected = zone(wall - offset).offset;
    int64_t instant = wall - corrected;
    return formatTime(instant, p.nsec, corrected, zone(instant).name);
  }
  return std::nullopt;
}

Result<Dynamic> DateFunction(const std::vector<Dynamic>& args) {
  // The count is tested first, so args[0] is not touched on an empty list.
  if (args.size() != 1 || !args[0].holds<std::string>()) {
    return fail("date() expects exactly one string argument");
  }
  const auto& text = args[0].get<std::string>();
  // The result is a string, not a time value, and depends on the system's zone when the text names
  // none.
  auto parsed = ParseDate(text, SystemLocalZone);
  if (!parsed) return failf("date() could not parse {}", text);
  return Dynamic(std::move(*parsed));
}

}  // namespace zorian::evaluator
