/*
 * Keeps an instant as UTC seconds since 1970 plus nanoseconds and a display offset, and turns it
 * to and from text with its own calendar arithmetic. Formatting adds the offset and splits the sum
 * through `civilFromSeconds`; parsing walks the text with `Scanner`, checks the ranges, then goes
 * back through `daysFromCivil` and subtracts the offset. The log, day and clock forms use the
 * platform's offset for that instant instead of the one the time carries.
 */
#include "timeutil.h"

#include <charconv>
#include <chrono>
#include <iterator>

#include "json.h"
#include "platform/platform.h"

namespace vq {
namespace {

constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls last and month lengths follow one formula;
  // January and February belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too, so `yoe` stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself: era 4, yoe
  // 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// The inverse of `daysFromCivil`, with the time of day split off first.
Civil civilFromSeconds(int64_t s) {
  int64_t days = s / kSecondsPerDay;
  int64_t rem = s % kSecondsPerDay;
  // Division truncates towards zero, so a time before 1970 borrows a day: -1 becomes day -1 and
  // second 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days passed so far in the era before dividing by 365; otherwise the last
  // days of a year would slip into the next.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c{};
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

// `width` counts digits without the sign, so -5 at width 2 gives "-05"; longer values are not cut.
void appendDigits(std::string& out, int64_t value, int width) {
  // Negated as unsigned, since the smallest int64_t has no positive counterpart.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : value;
  char digits[20];
  const char* end = std::to_chars(std::begin(digits), std::end(digits), magnitude).ptr;
  const auto length = static_cast<int>(end - digits);
  if (value < 0) out += '-';
  if (length < width) out.append(static_cast<size_t>(width - length), '0');
  out.append(digits, static_cast<size_t>(length));
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  // On failure the position stays put, but `out` may already hold a partial number.
  bool digits(int n, int64_t& out) {
    if (pos_ + n > s_.size()) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos_ += n;
    return true;
  }
  bool literal(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool atEnd() const { return pos_ == s_.size(); }
  bool digitNext() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  // Has no bounds check: call it only after `digitNext` or `peek` returned true.
  char next() { return s_[pos_++]; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table.
unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

Time::Time() : sec_(kZeroUnix), nsec_(0), offset_(0) {}

Time Time::fromUnix(int64_t seconds, int32_t nanos, int32_t offsetSeconds) {
  Time t;
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  // Keeps the nanoseconds within 0 to 999999999, which `isZero` and the fraction printed by
  // `appendRFC3339` rely on: 5 s and -1 ns become 4 s and 999999999 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  t.sec_ = seconds;
  t.nsec_ = nanos;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const int64_t sec = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
  return fromUnix(sec, static_cast<int32_t>(ns - sec * 1000000000));
}

bool Time::isZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

Time Time::local() const { return fromUnix(sec_, nsec_, platform::localOffsetSeconds(sec_)); }

Time Time::add(std::chrono::nanoseconds d) const {
  const int64_t ns = d.count();
  // Both parts are below a second in size, so their sum stays under 2000000000 and fits an
  // int32_t; `fromUnix` carries the excess.
  return fromUnix(sec_ + ns / 1000000000, nsec_ + static_cast<int32_t>(ns % 1000000000), offset_);
}

std::chrono::nanoseconds Time::since(const Time& other) const {
  return std::chrono::seconds(sec_ - other.sec_) + std::chrono::nanoseconds(nsec_ - other.nsec_);
}

std::string formatRFC3339(const Time& t) {
  std::string out;
  out.reserve(36);
  appendRFC3339(out, t);
  return out;
}

void appendRFC3339(std::string& out, const Time& t) {
  const Civil c = civilFromSeconds(t.unixSeconds() + t.offsetSeconds());
  appendDigits(out, c.year, 4);
  out += '-';
  appendDigits(out, c.month, 2);
  out += '-';
  appendDigits(out, c.day, 2);
  out += 'T';
  appendDigits(out, c.hour, 2);
  out += ':';
  appendDigits(out, c.minute, 2);
  out += ':';
  appendDigits(out, c.second, 2);
  if (t.nanos() != 0) {
    out += '.';
    appendDigits(out, t.nanos(), 9);
    // `nanos` isn't zero here, so trimming stops at a digit and never reaches the point: 500000000
    // leaves ".5".
    out.erase(out.find_last_not_of('0') + 1);
  }
  const int32_t off = t.offsetSeconds();
  if (off == 0) {
    out += 'Z';
  } else {
    const int32_t mins = (off < 0 ? -off : off) / 60;
    out += off < 0 ? '-' : '+';
    appendDigits(out, mins / 60, 2);
    out += ':';
    appendDigits(out, mins % 60, 2);
  }
}

Result<Time> parseRFC3339(std::string_view text) {
  // Made only when needed: a large configuration holds many times.
  const auto bad = [&] {
    return Error::make("parsing time \"" + std::string(text) + "\": not an RFC 3339 time");
  };
  Scanner s(text);
  int64_t year, month, day, hour, minute, second;
  if (!s.digits(4, year) || !s.literal('-') || !s.digits(2, month) || !s.literal('-') ||
      !s.digits(2, day) || !s.literal('T') || !s.digits(2, hour) || !s.literal(':') ||
      !s.digits(2, minute) || !s.literal(':') || !s.digits(2, second)) {
    return bad();
  }
  // The month is tested before `daysIn` uses it. A leap second (60) is refused.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return Error::make("parsing time \"" + std::string(text) + "\": value out of range");
  }
  int64_t nanos = 0;
  if (s.literal('.')) {
    if (!s.digitNext()) return bad();
    int n = 0;
    while (s.digitNext()) {
      const char c = s.next();
      // Digits past the ninth are read but dropped, so a longer fraction is cut, not rounded; a
      // shorter one is scaled up below, ".5" to 500000000.
      if (n < 9) nanos = nanos * 10 + (c - '0');
      ++n;
    }
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (!s.literal('Z')) {
    // Noted before `literal` consumes the sign.
    const bool minus = s.peek('-');
    if (!s.literal('+') && !s.literal('-')) return bad();
    int64_t oh, om;
    if (!s.digits(2, oh) || !s.literal(':') || !s.digits(2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (minus ? -1 : 1);
  }
  if (!s.atEnd()) return bad();
  const int64_t local =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
          kSecondsPerDay +
      hour * 3600 + minute * 60 + second;
  // The text gives local time, so 02:00+02:00 is stored as 00:00 UTC with offset 7200.
  return Time::fromUnix(local - offset, static_cast<int32_t>(nanos), static_cast<int32_t>(offset));
}

namespace {

Civil localCivil(const Time& t) {
  const Time l = t.local();
  return civilFromSeconds(l.unixSeconds() + l.offsetSeconds());
}

}  // namespace

std::string formatLogStamp(const Time& t) {
  const Civil c = localCivil(t);
  std::string out;
  appendDigits(out, c.year, 4);
  out += '/';
  appendDigits(out, c.month, 2);
  out += '/';
  appendDigits(out, c.day, 2);
  out += ' ';
  appendDigits(out, c.hour, 2);
  out += ':';
  appendDigits(out, c.minute, 2);
  out += ':';
  appendDigits(out, c.second, 2);
  return out;
}

std::string formatLocalDay(const Time& t) {
  const Civil c = localCivil(t);
  std::string out;
  appendDigits(out, c.year, 4);
  out += '-';
  appendDigits(out, c.month, 2);
  out += '-';
  appendDigits(out, c.day, 2);
  return out;
}

std::string formatLocalClock(const Time& t) {
  const Civil c = localCivil(t);
  std::string out;
  appendDigits(out, c.hour, 2);
  out += ':';
  appendDigits(out, c.minute, 2);
  return out;
}

// Returns the first second after the day, so the day itself lies strictly before the result.
Result<int64_t> endOfLocalDay(std::string_view day) {
  const auto bad = [&] { return Error::make(quoted(day) + " isn't a day written YYYY-MM-DD"); };
  const auto number = [&](size_t at, size_t n, unsigned& out) {
    const char* end = day.data() + at + n;
    // Parsing must use up all `n` characters; a letter or a sign stops it early and fails the
    // test.
    return std::from_chars(day.data() + at, end, out).ptr == end;
  };
  unsigned y = 0, m = 0, d = 0;
  if (day.size() != 10 || day[4] != '-' || day[7] != '-' || !number(0, 4, y) || !number(5, 2, m) ||
      !number(8, 2, d)) {
    return bad();
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(y)),
                                         std::chrono::month(m), std::chrono::day(d)};
  // Refuses days that the calendar lacks, such as 2023-02-29.
  if (!date.ok()) return bad();
  // Midnight after the day in UTC, moved by the local offset in force then
  // (asked again at the moved instant, in case that crosses a change).
  const int64_t utc = (daysFromCivil(y, m, d) + 1) * kSecondsPerDay;
  int64_t local = utc - platform::localOffsetSeconds(utc);
  local = utc - platform::localOffsetSeconds(local);
  return local;
}

}  // namespace vq
