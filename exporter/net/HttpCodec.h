// HttpCodec.h -- HTTP/1.1 as a client speaks it, as pure functions: the
// request head it sends, the answer it reads, and the Retry-After value.
//
// No network here: HttpClient feeds the parser the bytes a connection
// brought, and the unit tests and the fuzz target feed it tables. Whatever
// sits at the other end (the gate, a proxy, anyone on the path of a plain
// http URL) writes what is parsed here, so every length is bounded before it
// is believed: a chunk size, a Content-Length, a header line, the number of
// headers, the body kept.

#ifndef TAVRIN_EXPORTER_HTTP_CODEC_H
#define TAVRIN_EXPORTER_HTTP_CODEC_H

#include <time.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Whether a header name is an RFC 9110 token and its value holds no line
// break nor other control character but a tab.
bool HttpHeaderSafe(const std::string& name, const std::string& value);

// "METHOD TARGET HTTP/1.1", Host, the headers as given, Content-Length
// when there is a body (or the method is POST or PUT), and the empty line.
// False, saying why, when a header could break the head apart.
bool FormatRequestHead(const std::string& method, const std::string& target,
                       const std::string& host, const HttpHeaders& headers, size_t body_size,
                       std::string* head, std::string* err);

// The bounds an answer is read within.
struct AnswerLimits {
  size_t max_line = 8192;         // one status or header line, or a chunk-size line
  size_t max_headers = 100;       // header fields of one head (trailers count too)
  size_t max_head_bytes = 65536;  // one head, interim answers each on their own
  size_t max_body = 1 << 20;      // the body, chunked decoding undone
};

// Reads one answer, fed in pieces as they came. Interim answers (1xx but
// 101) are skipped, any number of them; the status line must be
// "HTTP/1.x SP 3DIGIT" with the status 100 to 599; the body is read by
// Content-Length, by chunks (sizes bounded by what max_body leaves, chunk
// extensions and trailers read and dropped) or to the connection's close.
class AnswerParser {
 public:
  enum Result { kMore, kDone, kFailed };

  explicit AnswerParser(const AnswerLimits& limits = AnswerLimits(), bool head_request = false);

  // Takes bytes; *used says how many belong to this answer (the rest, after
  // kDone, came after it). Once kDone or kFailed, takes nothing more.
  Result Feed(const char* data, size_t size, size_t* used);
  // The peer closed the connection: ends a body read to the close, fails
  // any other unfinished answer.
  Result Close();

  Result result() const { return result_; }
  bool started() const { return started_; }  // a byte of an answer came
  int status() const { return status_; }
  // Whether the final answer's head (not an interim one) came whole.
  bool final_head() const { return final_head_; }
  const HttpHeaders& headers() const { return headers_; }  // names lower-case
  const std::string& body() const { return body_; }
  std::string& body() { return body_; }
  // Whether the connection may carry another request after this answer.
  bool keep_alive() const { return keep_alive_; }
  int interim() const { return interim_; }  // interim answers skipped
  // Why it failed, one line, already printable.
  const std::string& error() const { return error_; }
  // The value of a header (the first of that name), or empty.
  std::string Header(const std::string& lower_name) const;

 private:
  enum State { kStatusLine, kHeaders, kLengthBody, kCloseBody, kChunkSize, kChunkData,
               kChunkEnd, kTrailers, kEnd };

  Result Fail(const std::string& why);
  Result Line(const std::string& line);
  Result StatusLine(const std::string& line);
  Result HeaderLine(const std::string& line);
  Result HeadDone();
  Result ChunkSizeLine(const std::string& line);

  AnswerLimits limits_;
  bool head_request_;
  State state_ = kStatusLine;
  Result result_ = kMore;
  bool started_ = false;
  std::string line_;          // a line being read
  size_t head_bytes_ = 0;     // of the head being read
  size_t fields_ = 0;         // header fields of the head being read
  int version_minor_ = 1;
  int status_ = 0;
  int interim_ = 0;
  bool final_head_ = false;
  HttpHeaders headers_;
  std::string body_;
  unsigned long long remaining_ = 0;  // of the Content-Length body or of a chunk
  bool keep_alive_ = false;
  std::string error_;
};

// The wait a Retry-After value asks for, in seconds from now: delay-seconds
// (digits only; a huge number is taken as a huge wait), or an HTTP date in
// the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT") or either obsolete
// form (RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT", asctime "Sun Nov  6
// 08:49:37 1994"); a date already past asks for 0. -1 for anything else.
double ParseRetryAfter(const std::string& value, time_t now);

}  // namespace tavrin

#endif
