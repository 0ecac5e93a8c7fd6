// The token bucket behind the bandwidth limits, at chosen moments.
#include "bandwidth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using vq::TokenBucket;
using namespace std::chrono_literals;

struct Step {
  std::chrono::milliseconds at;    // from the start
  int64_t setRate = -1;            // when 0 or more: a change of rate at `at`
  int64_t take = 0;                // bytes taken at `at` (after a change of rate)
  std::chrono::milliseconds wait;  // the wait `take` (or `owed`) gives
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

class Bucket : public ::testing::TestWithParam<Case> {};

TEST_P(Bucket, WaitsAsTheRateAllows) {
  const auto start = TokenBucket::Clock::time_point{} + 1h;
  TokenBucket bucket;
  for (const Step& step : GetParam().steps) {
    const auto now = start + step.at;
    if (step.setRate >= 0) bucket.setRate(step.setRate, now);
    const auto wait = step.take > 0 ? bucket.take(step.take, now) : bucket.owed(now);
    const double ms = std::chrono::duration<double, std::milli>(wait).count();
    EXPECT_NEAR(ms, static_cast<double>(step.wait.count()), 0.5)
        << "at " << step.at.count() << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Bucket,
    ::testing::Values(
        Case{"NoLimit", {{0ms, 0, 1 << 30, 0ms}, {1ms, -1, 1 << 30, 0ms}}},
        // A new limit holds from the first byte: no credit to start with.
        Case{"NewLimitStartsWithoutCredit", {{0ms, 1000, 500, 500ms}}},
        // Two takers at once share one budget: the second waits for both.
        Case{"TakersShareTheBudget", {{0ms, 1000, 300, 300ms}, {0ms, -1, 300, 600ms}}},
        // Credit refills at the rate while nothing is taken, but only up
        // to a quarter of a second's worth.
        Case{"CreditIsCapped",
             {{0ms, 1000, 0, 0ms}, {10000ms, -1, 250, 0ms}, {10000ms, -1, 100, 100ms}}},
        // A debt shrinks as time passes.
        Case{"DebtIsPaidOverTime", {{0ms, 1000, 1000, 1000ms}, {400ms, -1, 0, 600ms}}},
        // A lower rate counts from its change, for the debt already owed too.
        Case{"LowerRateCountsAtOnce", {{0ms, 1000, 1000, 1000ms}, {500ms, 250, 0, 2000ms}}},
        Case{"HigherRateCountsAtOnce", {{0ms, 1000, 1000, 1000ms}, {500ms, 5000, 0, 100ms}}},
        // Turning the limit off lets every waiting transfer go at once.
        Case{"LimitOffReleasesEveryone", {{0ms, 1000, 5000, 5000ms}, {100ms, 0, 0, 0ms}}}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
