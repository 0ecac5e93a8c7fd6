// Instants with a zone offset, and their RFC 3339 text form.
//
// `Time` is a moment (Unix seconds and nanoseconds) together with the UTC
// offset it was written in. The zero time is 0001-01-01T00:00:00Z and means
// "not set". Text form: as many fractional-second digits as needed (none
// when the fraction is zero), "Z" for a zero offset, otherwise "+hh:mm".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace vq {

class Time {
 public:
  Time();  // the zero time

  static Time fromUnix(int64_t seconds, int32_t nanos, int32_t offsetSeconds = 0);
  static Time now();  // current time in UTC

  int64_t unixSeconds() const { return sec_; }
  int32_t nanos() const { return nsec_; }
  int32_t offsetSeconds() const { return offset_; }
  bool isZero() const;

  Time utc() const { return fromUnix(sec_, nsec_, 0); }
  Time local() const;  // same instant, the local zone's offset at that instant
  Time add(std::chrono::nanoseconds d) const;
  // this - other
  std::chrono::nanoseconds since(const Time& other) const;

  // Comparisons are of instants; the offset does not matter.
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool after(const Time& o) const { return o.before(*this); }
  // Same instant and same offset: the text forms are equal.
  bool identical(const Time& o) const { return *this == o && offset_ == o.offset_; }

 private:
  int64_t sec_;
  int32_t nsec_;
  int32_t offset_;
};

std::string formatRFC3339(const Time& t);
// The same text added to `out`, for writers of many times.
void appendRFC3339(std::string& out, const Time& t);
Result<Time> parseRFC3339(std::string_view text);

// "2006/01/02 15:04:05" in local time: the prefix of every log line.
std::string formatLogStamp(const Time& t);
// "2006-01-02": the local day of `t`, which orders as the days do.
std::string formatLocalDay(const Time& t);
// "15:04": the local hour and minute of `t`.
std::string formatLocalClock(const Time& t);

// The first instant after the local day written "YYYY-MM-DD" (the start of
// the next local day), in Unix seconds: a time is on or before that day
// exactly when it is below this. Fails with "%q isn't a day written
// YYYY-MM-DD" for anything else, impossible dates included.
Result<int64_t> endOfLocalDay(std::string_view day);

}  // namespace vq
