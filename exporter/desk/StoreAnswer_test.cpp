// The store's answers read one series at a time: VictoriaMetrics 1.79's own
// answers (captured here, trimmed), its error, and what a store that is not
// one might send.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "desk/StoreAnswer.h"
#include "desk/StoreReads.h"

namespace tavrin {
namespace {

// max by (instance, peer) (tavrin_ping_loss_ratio), instant.
const char kLossVector[] =
    R"({"status":"success","data":{"resultType":"vector","result":[)"
    R"({"metric":{"instance":"shop-berlin-2","peer":"gateway"},"value":[1797146640,"0"]},)"
    R"({"metric":{"instance":"shop-köln-3","peer":"hubstation"},"value":[1797146640,"0.25"]}]}})";

// max by (peer) (tavrin_ping_loss_ratio{instance="shop-köln-3"}), step 300.
const char kLossMatrix[] =
    R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{"peer":"hubstation"},)"
    R"("values":[[1797144840,"0.25"],[1797145140,"0.25"],[1797145440,"NaN"]]}]}})";

// A query the store cannot run (HTTP 422).
const char kRefused[] =
    R"({"status":"error","errorType":"422","error":"error when executing query=\"count(\" for )"
    R"((time=1797146639197, step=300000): singleExpr: unexpected token \"\"; want \"(\", \"{\", )"
    R"(\"-\", \"+\"; unparsed data: \"\""})";

// Collects every series the reader hands on, each callback returning true so the reading never
// stops early.
std::vector<StoreSeries> ReadAll(const std::string& body, bool* ok, std::string* why) {
  std::vector<StoreSeries> out;
  *ok = ReadStoreAnswer(body,
                        [&out](StoreSeries& s) {
                          out.push_back(s);
                          return true;
                        },
                        why);
  return out;
}

TEST(ReadStoreAnswer, ReadsVectorsAndMatrices) {
  bool ok = false;
  std::string why;
  std::vector<StoreSeries> v = ReadAll(kLossVector, &ok, &why);
  ASSERT_TRUE(ok) << why;
  ASSERT_EQ(2u, v.size());
  // The label holds non-ASCII text, which is passed through unchanged.
  EXPECT_EQ("shop-köln-3", *v[1].Label("instance"));
  EXPECT_EQ("hubstation", *v[1].Label("peer"));
  EXPECT_EQ(nullptr, v[1].Label("job"));
  ASSERT_EQ(1u, v[1].points.size());
  // The sample's time is read as a JSON number, and its value from the string "0.25".
  EXPECT_EQ(1797146640, v[1].points[0].first);
  EXPECT_EQ(0.25, v[1].points[0].second);

  std::vector<StoreSeries> m = ReadAll(kLossMatrix, &ok, &why);
  ASSERT_TRUE(ok) << why;
  ASSERT_EQ(1u, m.size());
  ASSERT_EQ(3u, m[0].points.size());
  EXPECT_EQ(1797145140, m[0].points[1].first);
  // The string "NaN" is parsed by strtod into a NaN value.
  EXPECT_TRUE(std::isnan(m[0].points[2].second));
}

// Each body must fail with a one-line reason of at most 400 bytes that holds the given phrase.
TEST(ReadStoreAnswer, SaysWhatIsWrongWithAnAnswerThatIsNotOne) {
  const struct {
    std::string body;
    const char* why;
  } kCases[] = {
      {kRefused, "the store refused the query: \"error when executing query=\\\"count(\\\""},
      {"", "not JSON"},
      {"<html><body>502 Bad Gateway</body></html>", "not JSON"},
      {R"({"status":"success","data":{"resultType":"vector","result":[]}} trailing)", "not JSON"},
      {R"({"status":"success"})", "no status \"success\" with data.result"},
      {R"({"data":{"result":[]}})", "no status \"success\" with data.result"},
      {R"({"status":"success","data":{"result":{}}})", "not JSON of the query API"},
      {R"({"status":"success","data":{"result":[{"metric":{},"value":[1,"1"]},{"value":[1,"1"]}]}})",
       "a series of another form"},
      {R"({"status":"success","data":{"result":[{"metric":{"a":1},"value":[1,"1"]}]}})",
       "a series of another form"},
      {R"({"status":"success","data":{"result":[{"metric":{},"value":["x","1"]}]}})",
       "a series of another form"},
      {R"({"status":"success","data":{"result":[{"metric":{},"value":[1e999,"1"]}]}})", "not JSON"},
      {std::string(100000, '[') + std::string(100000, ']'), "nested deeper than"},
      {"{\"status\":\"success\",\"data\":{\"result\":[" + std::string(40, '{'), "nested deeper than"},
      // The store's words are shown short, however long and odd they are.
      {"{\"status\":\"error\",\"error\":\"" + std::string(5000, '\xff') + "\"}",
       "the store refused the query: \"\\xff\\xff"},
  };
  for (const auto& c : kCases) {
    bool ok = true;
    std::string why;
    ReadAll(c.body, &ok, &why);
    EXPECT_FALSE(ok) << c.body.substr(0, 80);
    EXPECT_NE(std::string::npos, why.find(c.why)) << c.body.substr(0, 80) << " gave: " << why;
    // A reason with a line break or more than 400 bytes fails here, whatever the store sent.
    EXPECT_EQ(std::string::npos, why.find('\n')) << why;
    EXPECT_LE(why.size(), 400u) << why;
  }
}

// The callback returns false for the first series, so only one is seen; why, though set
// beforehand, comes back empty.
TEST(ReadStoreAnswer, StopsWhenTheReaderHasEnough) {
  int seen = 0;
  std::string why = "x";
  EXPECT_FALSE(ReadStoreAnswer(kLossVector,
                               [&seen](StoreSeries&) {
                                 seen++;
                                 return false;
                               },
                               &why));
  EXPECT_EQ(1, seen);
  EXPECT_EQ("", why);
}

TEST(ReadReply, TellsTheStoresStateFromWhatCameBack) {
  // Each reply is turned into "state[+number of series]|reason", so one string checks the state,
  // the series count and the reason together.
  auto state = [](bool answered, int status, const std::string& body, const char* kind) {
    StoreReply r;
    r.answered = answered;
    r.status = status;
    r.body = body;
    r.kind = kind;
    r.why = answered ? "" : "no answer from 127.0.0.1:8428: connection refused";
    int series = 0;
    StoreState s = ReadReply(r, [&series](const StoreSeries&) { series++; });
    return s.state + (series ? "+" + std::to_string(series) : "") + "|" + s.reason;
  };
  EXPECT_EQ("ok+2|", state(true, 200, kLossVector, ""));
  EXPECT_EQ("unreachable|no answer from 127.0.0.1:8428: connection refused",
            state(false, 0, "", "unreachable"));
  EXPECT_EQ("slow|no answer from 127.0.0.1:8428: connection refused", state(false, 0, "", "slow"));
  // HTTP 422 with the store's error JSON reads as refused and quotes the store's words.
  EXPECT_EQ(0u, state(true, 422, kRefused, "").find("refused|the store answered HTTP 422: \"error when"));
  // HTTP 401 with a body that is not JSON is refused without quoting the body.
  EXPECT_EQ("refused|the store answered HTTP 401", state(true, 401, "Unauthorized\n", ""));
  EXPECT_EQ(0u, state(true, 200, "<html>", "").find("garbage|the store's answer is not JSON"));
  // Even with HTTP 200, an error status in the JSON reads as refused.
  EXPECT_EQ(0u, state(true, 200, kRefused, "").find("refused|the store refused the query"));
}

}  // namespace
}  // namespace tavrin
