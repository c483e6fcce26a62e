// Duration_test.cpp -- Prometheus' duration syntax, as the flags read it.

#include "Duration.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

TEST(ParseDuration, AcceptsPrometheusSyntaxAndRefusesTheRest) {
  // Each case traced by hand: "1m30s500ms" is 60000 + 30000 + 500 = 90500, and "1y" is 365 days of
  // 86400000 ms.
  const struct { const char* text; int64_t ms; } kGood[] = {
      {"0", 0},          {"15s", 15000},          {"1m", 60000},     {"2h", 7200000},
      {"24h", 86400000}, {"1h30m", 5400000},      {"100ms", 100},    {"1d", 86400000},
      {"1w", 604800000}, {"1y", 31536000000LL},   {"1m30s500ms", 90500}, {"0s", 0}};
  for (const auto& c : kGood) {
    int64_t ms = -1;
    std::string err;
    EXPECT_TRUE(ParseDuration(c.text, &ms, &err)) << c.text << ": " << err;
    EXPECT_EQ(c.ms, ms) << c.text;
  }
  // The last two cases must be refused with a reason and must not wrap to a wrong total.
  for (const char* bad : {"", "1", "s", "1.5m", "-1m", "1m1h", "1s1s", "1x", "1M", " 1m", "1m ",
                          "99999999999999999999s", "9223372036854775807y"}) {
    int64_t ms = -1;
    std::string err;
    EXPECT_FALSE(ParseDuration(bad, &ms, &err)) << bad;
    EXPECT_FALSE(err.empty()) << bad;
    // Flags.cpp writes the reason into a single line on standard error, so it may not hold a line
    // break.
    EXPECT_EQ(std::string::npos, err.find('\n')) << bad;
  }
}

}  // namespace
}  // namespace tavrin
