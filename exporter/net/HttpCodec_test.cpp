// The client's HTTP/1.1: what it sends, what it takes as an answer and what
// it refuses, fed whole and a byte at a time; and Retry-After.

#include "net/HttpCodec.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

// Parsed keeps the last Result of the feeding, the count of bytes the parser claimed summed over
// every Feed call, and the parser itself, so a case can still call Close or read status, body and
// error afterwards.
struct Parsed {
  AnswerParser::Result result;
  size_t used;
  AnswerParser parser;
};

// Feeds the bytes in one Feed call or one byte per call, so each case also checks that the parser
// carries its state across any split; max_body is the only limit a case changes, and every other
// limit keeps its default.
Parsed Parse(const std::string& bytes, bool one_at_a_time, size_t max_body = 1 << 20) {
  AnswerLimits limits;
  limits.max_body = max_body;
  Parsed p{AnswerParser::kMore, 0, AnswerParser(limits)};
  if (!one_at_a_time) {
    p.result = p.parser.Feed(bytes.data(), bytes.size(), &p.used);
    return p;
  }
  // The loop stops at the first kDone or kFailed because the parser takes nothing more after
  // either, so bytes after a finished answer are never fed.
  for (size_t i = 0; i < bytes.size() && p.result == AnswerParser::kMore; i++) {
    size_t used = 0;
    p.result = p.parser.Feed(bytes.data() + i, 1, &used);
    // A byte the parser claims gives used 1 and one it leaves gives 0, so the sum must equal what
    // a whole Feed reports for the same input.
    p.used += used;
  }
  return p;
}

TEST(AnswerParser, ReadsAnswersWholeOrInPieces) {
  const struct {
    const char* name;
    std::string bytes;
    int status;
    std::string body;
    bool keep_alive;
    int interim;
  } kCases[] = {
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true, 0},
      {"length", "HTTP/1.1 400 Bad Request\r\nContent-Length: 5\r\n\r\nhello", 400, "hello", true, 0},
      {"no reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, "", true, 0},
      {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nok",
       200, "ok", true, 0},
      {"chunked, extensions, trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\nA\r\n, world!!!\r\n"
       "0\r\nX-Trailer: 1\r\n\r\n",
       200, "hello, world!!!", true, 0},
      {"interim answers skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
       204, "", true, 3},
      {"close asked", "HTTP/1.1 503 X\r\nConnection: close\r\nRetry-After: 5\r\nContent-Length: 1\r\n\r\nx",
       503, "x", false, 0},
      {"1.0 keeps nothing", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", false, 0},
      {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
       200, "", true, 0},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "ok", true, 0},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304, "", true, 0},
  };
  // Every case's expected used is its whole input, so no case leaves trailing bytes; the 304 case
  // passes only because its Content-Length of 10 is not read as a body.
  for (bool one : {false, true}) {
    for (const auto& c : kCases) {
      Parsed p = Parse(c.bytes, one);
      ASSERT_EQ(AnswerParser::kDone, p.result) << c.name << ": " << p.parser.error();
      EXPECT_EQ(c.bytes.size(), p.used) << c.name;
      EXPECT_EQ(c.status, p.parser.status()) << c.name;
      EXPECT_EQ(c.body, p.parser.body()) << c.name;
      EXPECT_EQ(c.keep_alive, p.parser.keep_alive()) << c.name;
      EXPECT_EQ(c.interim, p.parser.interim()) << c.name;
    }
  }
  // The name is matched whatever its case and the value comes back trimmed: "  7 " gives "7".
  Parsed p = Parse("HTTP/1.1 429 Too Many\r\nRETRY-after:  7 \r\nContent-Length: 0\r\n\r\n", false);
  EXPECT_EQ("7", p.parser.Header("retry-after"));
}

TEST(AnswerParser, RefusesWhatIsNotAnAnswerAndLengthsBeyondItsBounds) {
  // 101 fields is one past the default max_headers of 100, so the 101st field is the one refused.
  const std::string many_headers = [] {
    std::string s = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 101; i++) s += "X-" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
  }();
  const struct {
    std::string bytes;
    const char* why;
  } kCases[] = {
      // Statuses atoi would have read as 200 and 404.
      {"HTTP/1.1 4294967496 OK\r\n\r\n", "not an HTTP answer"},
      {"HTTP/1.1 -4294966892 X\r\n\r\n", "not an HTTP answer"},
      {"HTTP/1.1 20 OK\r\n\r\n", "not an HTTP answer"},
      {"HTTP/1.1 2000\r\n\r\n", "not an HTTP answer"},
      {"HTTP/1.1  200 OK\r\n\r\n", "not an HTTP answer"},
      {"HTTP/1.1 099 X\r\n\r\n", "not an HTTP status"},
      {"HTTP/1.1 600 X\r\n\r\n", "not an HTTP status"},
      {"HTTP/2 200\r\n\r\n", "not an HTTP answer"},
      {"ICY 200 OK\r\n\r\n", "not an HTTP answer"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", "switch of protocols"},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "not an HTTP answer"},
      {"<html>", "not an HTTP answer"},
      // Chunk sizes past what the body may hold, whatever their width.
      {"HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\n", "longer than"},
      {"HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\nffffffff80000000\r\n", "longer than"},
      {"HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(40, 'f') + "\r\n",
       "longer than"},
      {"HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "chunk size that is not"},
      {"HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", "chunk size that is not"},
      {"HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n3 x\r\n", "chunk size that is not"},
      {"HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", "longer than its size"},
      {"HTTP/1.1 200 X\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "transfer coding"},
      {"HTTP/1.1 200 X\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", "two different Content-Length"},
      {"HTTP/1.1 200 X\r\nContent-Length: -1\r\n\r\n", "not a number"},
      {"HTTP/1.1 200 X\r\nContent-Length: 1e3\r\n\r\n", "not a number"},
      {"HTTP/1.1 200 X\r\nContent-Length: 99999999999999999999999\r\n\r\n", "longer than"},
      {"HTTP/1.1 200 X\r\nContent-Length: 2000000\r\n\r\n", "longer than"},
      {"HTTP/1.1 200 X\r\nno colon\r\n\r\n", "without a name"},
      {"HTTP/1.1 200 X\r\nBad Name: 1\r\n\r\n", "not a token"},
      {many_headers, "more than 100 headers"},
      {"HTTP/1.1 200 X\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "line of the answer is longer"},
      {"HTTP/1.1 200 X\r\n" + [] {
             // Each line is 3 + 4000 + 2 = 4005 bytes, under max_line 8192, but twenty of them
             // plus the 16-byte status line make 80116 bytes, past max_head_bytes 65536, so only
             // the head bound can refuse this.
             std::string s;
             for (int i = 0; i < 20; i++) s += "X: " + std::string(4000, 'a') + "\r\n";
             return s;
           }(),
       "head is longer"},
  };
  for (bool one : {false, true}) {
    for (const auto& c : kCases) {
      Parsed p = Parse(c.bytes, one);
      // Only the first 60 bytes go into the message, because some inputs run to tens of kilobytes.
      EXPECT_EQ(AnswerParser::kFailed, p.result) << c.bytes.substr(0, 60);
      // The error is matched by a fragment, so a case fixes only the telling words of the message
      // and fails if the refusal came for another reason.
      EXPECT_NE(std::string::npos, p.parser.error().find(c.why))
          << c.bytes.substr(0, 60) << ": " << p.parser.error();
    }
  }
}

TEST(AnswerParser, EndsAtTheAnswerAndReadsToTheCloseOnlyWhenTheAnswerSaysSo) {
  // What follows an answer is not taken.
  std::string two = "HTTP/1.1 204 X\r\n\r\nHTTP/1.1 204 X\r\n\r\n";
  Parsed p = Parse(two, false);
  EXPECT_EQ(AnswerParser::kDone, p.result);
  // Each answer is 18 bytes, so used must be 18 of the 36; the second answer is left for whoever
  // reads next.
  EXPECT_EQ(two.size() / 2, p.used);

  // No length: the body runs to the close, within its bound.
  p = Parse("HTTP/1.1 200 OK\r\n\r\nsome", false);
  // Without Content-Length or chunked coding the body ends only at the close, so Feed cannot
  // finish and stays at kMore until Close.
  EXPECT_EQ(AnswerParser::kMore, p.result);
  EXPECT_EQ(AnswerParser::kDone, p.parser.Close());
  EXPECT_EQ("some", p.parser.body());
  // A body ended by the close leaves no connection to carry another request.
  EXPECT_FALSE(p.parser.keep_alive());
  // 100 body bytes against a max_body of 10 fail inside Feed, before any Close.
  p = Parse("HTTP/1.1 200 OK\r\n\r\n" + std::string(100, 'x'), false, 10);
  EXPECT_EQ(AnswerParser::kFailed, p.result);

  // Any other answer cut by the close fails; nothing at all says so too.
  for (const char* cut : {"", "HTTP/1.1 2", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
                          "HTTP/1.1 100 Continue\r\n\r\n"}) {
    Parsed q = Parse(cut, false);
    // Each of these is short of a whole final answer, the last one too, because a 100 is only
    // interim.
    EXPECT_EQ(AnswerParser::kFailed, q.parser.Close()) << cut;
    // Only the empty input leaves started false, so a caller can tell a silent peer from a cut
    // answer.
    EXPECT_EQ(*cut != 0, q.parser.started()) << cut;
  }
  // The final head without its whole body still tells the status.
  Parsed q = Parse("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", false);
  // The head is whole though the body is 3 bytes short, so a caller can still report the status
  // after a close.
  EXPECT_TRUE(q.parser.final_head());
  EXPECT_FALSE(Parse("HTTP/1.1 100 Continue\r\n\r\n", false).parser.final_head());
}

TEST(FormatRequestHead, WritesTheHeadAndRefusesHeadersThatWouldBreakIt) {
  std::string head, err;
  ASSERT_TRUE(FormatRequestHead("POST", "/api/v1/write", "gate.example:8427",
                                {{"Content-Encoding", "snappy"}, {"User-Agent", "t/1"}}, 12, &head,
                                &err));
  // Content-Length comes after the caller's headers and Host comes first, in that order.
  EXPECT_EQ("POST /api/v1/write HTTP/1.1\r\nHost: gate.example:8427\r\nContent-Encoding: snappy\r\n"
            "User-Agent: t/1\r\nContent-Length: 12\r\n\r\n",
            head);
  ASSERT_TRUE(FormatRequestHead("GET", "/api/v1/query?query=up", "h", {}, 0, &head, &err));
  // A GET with a body of 0 gets no Content-Length line at all.
  EXPECT_EQ("GET /api/v1/query?query=up HTTP/1.1\r\nHost: h\r\n\r\n", head);
  // The four bad headers are a line break in a value, a line break in a name, an empty name and a
  // NUL in a value; the NUL needs the sized string constructor, since a plain literal would end at
  // it.
  const HttpHeaders kBad[] = {{{"Authorization", "Bearer a\r\nX-Injected: 1"}},
                              {{"X\r\nY", "1"}},
                              {{"", "1"}},
                              {{"A", std::string("a\0b", 3)}}};
  for (const auto& headers : kBad)
    EXPECT_FALSE(FormatRequestHead("POST", "/", "h", headers, 0, &head, &err)) << headers[0].first;
  // A space in the target would split the request line, and a line break in the host would add a
  // header, so both are refused like a bad header.
  EXPECT_FALSE(FormatRequestHead("POST", "/a b", "h", {}, 0, &head, &err));
  EXPECT_FALSE(FormatRequestHead("POST", "/", "h\r\nX: 1", {}, 0, &head, &err));
}

TEST(ParseRetryAfter, TakesSecondsAndTheThreeDateFormsAndIgnoresTheRest) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const time_t now = 784111777;
  const struct {
    const char* value;
    double seconds;
  } kCases[] = {
      {"0", 0},
      {"120", 120},
      {" 30 ", 30},
      {"007", 7},
      {"99999999999999999999999", 1e15},  // huge: the cap bounds it
      {"Sun, 06 Nov 1994 08:50:37 GMT", 60},
      {"Sunday, 06-Nov-94 08:49:47 GMT", 10},
      {"Sun Nov  6 08:49:57 1994", 20},
      {"Mon, 07 Nov 1994 08:49:37 GMT", 86400},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0},  // past: no wait
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"", -1},
      {"-5", -1},
      {"1.5", -1},
      {"5s", -1},
      {"soon", -1},
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 25:49:37 GMT", -1},
      {"Sun, 32 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", -1},
      {"Sun Nov 6 08:49:37 1994", -1},
  };
  // Exact equality on doubles holds because every expected wait is a whole number of seconds or
  // -1.
  for (const auto& c : kCases) EXPECT_EQ(c.seconds, ParseRetryAfter(c.value, now)) << c.value;
}

}  // namespace
}  // namespace tavrin
