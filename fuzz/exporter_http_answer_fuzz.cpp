// exporter_http_answer_fuzz.cpp -- what the HTTP client makes of any bytes a
// server (or anyone on the path of a plain http URL) sends.
//
// The input's first byte sets the body's bound and how the bytes are cut
// into pieces; the rest is fed to AnswerParser in those pieces, then the
// connection closes. Whatever the bytes, the parser ends at most once, never
// takes more bytes than it was given, keeps no more body than its bound,
// gives a status of three digits (100 to 599, never 101 or an interim one)
// with a whole answer, and says why when it fails. Fed the same bytes whole,
// it comes to the same answer. The rest of the input is also read as a
// Retry-After value, which is -1 or a wait of 0 or more.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "net/HttpCodec.h"
#include "fuzz_check.h"

namespace {

struct Outcome {
  tavrin::AnswerParser::Result result;
  int status;
  std::string body;
  size_t used;
};

Outcome Run(const std::string& bytes, const tavrin::AnswerLimits& limits, size_t piece) {
  tavrin::AnswerParser parser(limits);
  size_t at = 0, used_total = 0;
  tavrin::AnswerParser::Result r = tavrin::AnswerParser::kMore;
  while (at < bytes.size() && r == tavrin::AnswerParser::kMore) {
    size_t n = std::min(piece, bytes.size() - at);
    size_t used = 0;
    r = parser.Feed(bytes.data() + at, n, &used);
    FUZZ_CHECK(used <= n);
    // Until it ends, every byte is taken.
    FUZZ_CHECK(r != tavrin::AnswerParser::kMore || used == n);
    used_total += used;
    at += n;
    FUZZ_CHECK(parser.body().size() <= limits.max_body);
  }
  if (r == tavrin::AnswerParser::kMore) r = parser.Close();
  FUZZ_CHECK(r != tavrin::AnswerParser::kMore);
  // Ended: nothing more is taken, and the outcome stays.
  size_t more = 1;
  FUZZ_CHECK(parser.Feed("x", 1, &more) == r && more == 0);
  FUZZ_CHECK(parser.Close() == r);
  if (r == tavrin::AnswerParser::kDone) {
    FUZZ_CHECK(parser.status() >= 200 && parser.status() <= 599);
    FUZZ_CHECK(parser.final_head());
    for (const auto& h : parser.headers())
      for (char c : h.first) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  } else {
    FUZZ_CHECK(!parser.error().empty());
    FUZZ_CHECK(parser.error().find('\n') == std::string::npos);
  }
  return {r, parser.status(), parser.body(), used_total};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  tavrin::AnswerLimits limits;
  limits.max_body = (control & 0x0f) * 64;
  limits.max_line = 256;
  limits.max_head_bytes = 2048;
  limits.max_headers = 16;
  const size_t piece = (control >> 4) + 1;

  Outcome cut = Run(bytes, limits, piece);
  Outcome whole = Run(bytes, limits, bytes.size() + 1);
  FUZZ_CHECK(cut.result == whole.result);
  if (cut.result == tavrin::AnswerParser::kDone) {
    FUZZ_CHECK(cut.status == whole.status && cut.body == whole.body && cut.used == whole.used);
  }

  double wait = tavrin::ParseRetryAfter(bytes, 784111777);
  FUZZ_CHECK(wait == -1 || wait >= 0);
  return 0;
}
