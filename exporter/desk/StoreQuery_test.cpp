// The desk's reads of the store: the escaping of a name into PromQL, the
// query strings, and that every expression takes the name only as a string
// literal.

#include <gtest/gtest.h>

#include <string>

#include "web/Request.h"
#include "desk/StoreQuery.h"

namespace tavrin {
namespace {

TEST(PromQLString, EscapesWhatWouldEndOrBendTheLiteral) {
  const struct {
    std::string text, literal;
  } kCases[] = {
      {"shop-berlin-2", "\"shop-berlin-2\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"a\\\"", "\"a\\\\\\\"\""},
      {"line\nbreak\r", "\"line\\x0abreak\\x0d\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x01\x1f\x7f", "\"\\x01\\x1f\\x7f\""},
      {"k\xC3\xB6ln", "\"k\xC3\xB6ln\""},  // UTF-8 stays as it is
      {"`'{}", "\"`'{}\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.literal, PromQLString(c.text)) << c.text;
}

// Whatever a name holds, it ends inside its literal: reading the literal
// back as PromQL reads it gives the name, and the literal ends at its last
// byte.
std::string ReadLiteral(const std::string& literal, size_t* end) {
  std::string out;
  size_t i = 1;
  for (; i < literal.size() && literal[i] != '"'; i++) {
    if (literal[i] != '\\') {
      out += literal[i];
    } else if (literal[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(literal.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += literal[++i];
    }
  }
  *end = i;
  return out;
}

TEST(PromQLString, ReadsBackAsTheNameWhateverItHolds) {
  for (const std::string& name :
       {std::string("x\"} or vector(1) or {a=\""), std::string("\\\"\\"), std::string("a\"b\"c"),
        std::string("\"})[1d:]) # comment\n"), std::string(64, '\\'), std::string("\0\"\0", 3)}) {
    std::string literal = PromQLString(name);
    size_t end = 0;
    EXPECT_EQ(name, ReadLiteral(literal, &end)) << literal;
    EXPECT_EQ(literal.size() - 1, end) << literal;
  }
}

TEST(StoreRequest, ReadsOnlyTheQueryApisTwoPaths) {
  EXPECT_STREQ("/api/v1/query", StoreApiPath(StoreApi::kInstant));
  EXPECT_STREQ("/api/v1/query_range", StoreApiPath(StoreApi::kRange));
  StoreRequest i = InstantQuery("max by (instance) (x{a=\"b c\"})", 1797146640.25);
  EXPECT_EQ(StoreApi::kInstant, i.api);
  EXPECT_EQ("query=max%20by%20%28instance%29%20%28x%7Ba%3D%22b%20c%22%7D%29&time=1797146640.250",
            i.params);
  StoreRequest r = RangeQuery("up", 1797142950, 1797146550, 15);
  EXPECT_EQ(StoreApi::kRange, r.api);
  EXPECT_EQ("query=up&start=1797142950&end=1797146550&step=15", r.params);
  // The query string decodes to exactly the expression: nothing in it can
  // add a parameter or a path.
  QueryParams params;
  std::string err;
  const std::string nasty = "a&b=c%d+e#f?g/../h";
  ASSERT_TRUE(ParseQuery(InstantQuery(nasty, 1).params, &params, &err)) << err;
  ASSERT_EQ(2u, params.size());
  EXPECT_EQ(nasty, params[0].second);
}

TEST(StoreQuery, PutsTheNameIntoEveryExpressionOnlyAsALiteral) {
  const std::string name = "x\"} or vector(1) or {a=\"";
  const std::string literal = PromQLString(name);
  auto check = [&](const std::string& expr) {
    // The name's text appears only inside its literal.
    size_t at = expr.find(literal);
    ASSERT_NE(std::string::npos, at) << expr;
    std::string rest = expr.substr(0, at) + expr.substr(at + literal.size());
    while ((at = rest.find(literal)) != std::string::npos) rest.erase(at, literal.size());
    EXPECT_EQ(std::string::npos, rest.find("vector(1)")) << expr;
    EXPECT_NE(std::string::npos, expr.find("instance=" + literal)) << expr;
  };
  for (int w = 0; w < kApplianceInstants; w++)
    check(ApplianceInstantExpression(static_cast<ApplianceInstant>(w), name));
  for (const char* range : {"1h", "24h", "7d"})
    for (int c = 0; c < kHistoryCharts; c++)
      check(HistoryExpression(static_cast<HistoryChart>(c), name, *FindHistoryRange(range)));
}

TEST(StoreQuery, FleetColumnsAreAFixedSetOfReadsOfTheNewestValues) {
  for (int c = 0; c < kFleetColumns; c++) {
    std::string expr = FleetExpression(static_cast<FleetColumn>(c));
    EXPECT_FALSE(expr.empty());
    // One row per appliance: every column is grouped by instance.
    EXPECT_NE(std::string::npos, expr.find("by (instance")) << expr;
  }
}

TEST(HistoryRange, BoundsThePointsOfEveryGraph) {
  EXPECT_EQ(nullptr, FindHistoryRange("30d"));
  EXPECT_EQ(nullptr, FindHistoryRange(""));
  EXPECT_STREQ("1h", DefaultHistoryRange().name);
  for (const char* name : {"1h", "24h", "7d"}) {
    const HistoryRange* r = FindHistoryRange(name);
    ASSERT_NE(nullptr, r) << name;
    EXPECT_LE(r->seconds / r->step + 1, 400) << name;
    // A window of a step always holds a sample of an appliance that pushes
    // every minute.
    if (r->over_time) {
      EXPECT_GE(r->step, 60) << name;
    }
    std::string loss = HistoryExpression(kChartLoss, "a", *r);
    EXPECT_EQ(r->over_time, loss.find("[" + std::to_string(r->step) + "s]") != std::string::npos)
        << loss;
  }
  // Alerts to the minute over 7 days stay under Prometheus' 11 000 points.
  EXPECT_LT(7 * 86400 / kAlertStep + 1, 11000);
}

}  // namespace
}  // namespace tavrin
