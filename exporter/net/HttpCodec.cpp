// HttpCodec.cpp -- the request head, the answer parser and Retry-After.

#include "net/HttpCodec.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "probe/Probe.h"

namespace tavrin {

namespace {

bool TokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c && strchr("!#$%&'*+-.^_`|~", c));
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Whether a comma-separated header value lists token (case aside).
bool ListHas(const std::string& value, const char* token) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    if (Lower(Trim(value.substr(start, comma - start))) == token) return true;
    start = comma + 1;
  }
  return false;
}

std::string Shown(const std::string& text) { return Printable(text.data(), text.size(), 60); }

std::string LongerThan(const char* what, size_t bound) {
  return std::string(what) + " is longer than " + std::to_string(bound) + " bytes";
}

}  // namespace

bool HttpHeaderSafe(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!TokenChar(c)) return false;
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool FormatRequestHead(const std::string& method, const std::string& target,
                       const std::string& host, const HttpHeaders& headers, size_t body_size,
                       std::string* head, std::string* err) {
  if (!HttpHeaderSafe(method, "") || target.empty() || !HttpHeaderSafe("host", host)) {
    *err = "the request line or the host cannot go into a request";
    return false;
  }
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) {
      *err = "the request's target holds a space or a control byte";
      return false;
    }
  }
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& h : headers) {
    if (!HttpHeaderSafe(h.first, h.second)) {
      *err = "the header " + Shown(h.first) + " cannot go into a request";
      return false;
    }
    out += h.first + ": " + h.second + "\r\n";
  }
  if (body_size || method == "POST" || method == "PUT")
    out += "Content-Length: " + std::to_string(body_size) + "\r\n";
  out += "\r\n";
  *head = std::move(out);
  return true;
}

AnswerParser::AnswerParser(const AnswerLimits& limits, bool head_request)
    : limits_(limits), head_request_(head_request) {}

AnswerParser::Result AnswerParser::Fail(const std::string& why) {
  error_ = why;
  state_ = kEnd;
  return result_ = kFailed;
}

std::string AnswerParser::Header(const std::string& lower_name) const {
  for (const auto& h : headers_)
    if (h.first == lower_name) return h.second;
  return "";
}

AnswerParser::Result AnswerParser::Feed(const char* data, size_t size, size_t* used) {
  size_t at = 0;
  if (size) started_ = true;
  while (at < size && result_ == kMore) {
    switch (state_) {
      case kLengthBody:
      case kChunkData: {
        size_t take = static_cast<size_t>(std::min<unsigned long long>(remaining_, size - at));
        body_.append(data + at, take);
        at += take;
        remaining_ -= take;
        if (remaining_ == 0) {
          if (state_ == kLengthBody) result_ = kDone;
          else state_ = kChunkEnd;
        }
        break;
      }
      case kCloseBody: {
        size_t take = size - at;
        if (body_.size() + take > limits_.max_body) {
          at += take;
          Fail(LongerThan("the answer's body", limits_.max_body));
          break;
        }
        body_.append(data + at, take);
        at += take;
        break;
      }
      case kEnd:
        at = size;
        break;
      default: {
        // A line: status, header, chunk size, chunk end or trailer.
        const char* nl = static_cast<const char*>(memchr(data + at, '\n', size - at));
        size_t take = nl ? static_cast<size_t>(nl - (data + at)) + 1 : size - at;
        if (line_.size() + take > limits_.max_line + 2) {
          at += take;
          Fail(LongerThan("a line of the answer", limits_.max_line));
          break;
        }
        line_.append(data + at, take);
        at += take;
        if (state_ == kStatusLine || state_ == kHeaders || state_ == kTrailers) {
          head_bytes_ += take;
          if (head_bytes_ > limits_.max_head_bytes) {
            Fail(LongerThan("the answer's head", limits_.max_head_bytes));
            break;
          }
        }
        // What cannot become a status line fails at once, not when a line
        // feed comes (an answer in another protocol may never send one).
        if (state_ == kStatusLine &&
            line_.compare(0, std::min<size_t>(line_.size(), 7), "HTTP/1.", 0,
                          std::min<size_t>(line_.size(), 7)) != 0) {
          std::string shown = line_.substr(0, line_.find('\n'));
          Fail("not an HTTP answer: " + Shown(shown));
          break;
        }
        if (!nl) break;
        std::string line;
        line.swap(line_);
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Line(line);
        break;
      }
    }
  }
  if (used) *used = at;
  return result_;
}

AnswerParser::Result AnswerParser::Close() {
  if (result_ != kMore) return result_;
  if (state_ == kCloseBody) {
    state_ = kEnd;
    return result_ = kDone;
  }
  if (!started_) return Fail("the connection closed before an answer came");
  return Fail("the connection closed in the middle of the answer");
}

AnswerParser::Result AnswerParser::Line(const std::string& line) {
  switch (state_) {
    case kStatusLine:
      return StatusLine(line);
    case kHeaders:
    case kTrailers:
      return HeaderLine(line);
    case kChunkSize:
      return ChunkSizeLine(line);
    case kChunkEnd:
      if (!line.empty()) return Fail("a chunk is longer than its size said");
      state_ = kChunkSize;
      return kMore;
    default:
      return kMore;
  }
}

AnswerParser::Result AnswerParser::StatusLine(const std::string& line) {
  // HTTP/1.x SP 3DIGIT [SP reason]: nothing else is an answer.
  const char* p = line.c_str();
  if (line.size() < 12 || strncmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') ||
      p[8] != ' ' || !isdigit(static_cast<unsigned char>(p[9])) ||
      !isdigit(static_cast<unsigned char>(p[10])) || !isdigit(static_cast<unsigned char>(p[11])) ||
      (line.size() > 12 && p[12] != ' '))
    return Fail("not an HTTP answer: " + Shown(line));
  int status = (p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0');
  if (status < 100 || status > 599) return Fail("not an HTTP status: " + Shown(line));
  if (status == 101) return Fail("a switch of protocols nobody asked for");
  version_minor_ = p[7] - '0';
  status_ = status;
  headers_.clear();
  fields_ = 0;
  state_ = kHeaders;
  return kMore;
}

AnswerParser::Result AnswerParser::HeaderLine(const std::string& line) {
  if (line.empty()) {
    if (state_ == kTrailers) {
      state_ = kEnd;
      return result_ = kDone;
    }
    return HeadDone();
  }
  if (++fields_ > limits_.max_headers)
    return Fail("the answer has more than " + std::to_string(limits_.max_headers) + " headers");
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return Fail("a header line without a name: " + Shown(line));
  std::string name = line.substr(0, colon);
  for (unsigned char c : name)
    if (!TokenChar(c)) return Fail("a header name that is not a token: " + Shown(name));
  if (state_ == kTrailers) return kMore;  // trailers are read and dropped
  headers_.emplace_back(Lower(name), Trim(line.substr(colon + 1)));
  return kMore;
}

AnswerParser::Result AnswerParser::HeadDone() {
  head_bytes_ = 0;
  if (status_ < 200) {
    // An interim answer: the final one follows on the same connection.
    interim_++;
    state_ = kStatusLine;
    return kMore;
  }
  final_head_ = true;
  std::string connection = Header("connection");
  keep_alive_ = version_minor_ == 1 ? !ListHas(connection, "close")
                                    : ListHas(connection, "keep-alive");
  if (head_request_ || status_ == 204 || status_ == 304) {
    state_ = kEnd;
    return result_ = kDone;
  }
  bool has_te = false, has_length = false;
  std::string te, length;
  for (const auto& h : headers_) {
    if (h.first == "transfer-encoding") {
      te += (has_te ? "," : "") + h.second;
      has_te = true;
    } else if (h.first == "content-length") {
      length += (has_length ? "," : "") + h.second;
      has_length = true;
    }
  }
  if (has_te) {
    // Only chunked is read; any other coding would need undoing.
    if (Lower(Trim(te)) != "chunked") return Fail("a transfer coding not read here: " + Shown(te));
    state_ = kChunkSize;
    return kMore;
  }
  if (has_length) {
    // One value, or a list of the same value (RFC 9110 8.6).
    std::string first;
    size_t start = 0;
    while (start <= length.size()) {
      size_t comma = length.find(',', start);
      if (comma == std::string::npos) comma = length.size();
      std::string one = Trim(length.substr(start, comma - start));
      if (one.empty() || one.find_first_not_of("0123456789") != std::string::npos)
        return Fail("a Content-Length that is not a number: " + Shown(length));
      if (!first.empty() && one != first) return Fail("two different Content-Length values");
      first = one;
      start = comma + 1;
    }
    first.erase(0, std::min(first.find_first_not_of('0'), first.size()));
    if (first.size() > 18 || (first.empty() ? 0 : std::stoull(first)) > limits_.max_body)
      return Fail(LongerThan("the answer's body", limits_.max_body));
    remaining_ = first.empty() ? 0 : std::stoull(first);
    if (remaining_ == 0) {
      state_ = kEnd;
      return result_ = kDone;
    }
    state_ = kLengthBody;
    return kMore;
  }
  // Neither: the body runs to the connection's close.
  keep_alive_ = false;
  state_ = kCloseBody;
  return kMore;
}

AnswerParser::Result AnswerParser::ChunkSizeLine(const std::string& line) {
  // 1*HEXDIG, then chunk extensions that are read and dropped. The size is
  // bounded digit by digit, so no count of digits can overflow it.
  size_t i = 0;
  unsigned long long size = 0;
  const unsigned long long room = limits_.max_body - body_.size();
  for (; i < line.size() && isxdigit(static_cast<unsigned char>(line[i])); i++) {
    int digit = isdigit(static_cast<unsigned char>(line[i])) ? line[i] - '0'
                                                              : (line[i] | 0x20) - 'a' + 10;
    size = size * 16 + static_cast<unsigned>(digit);
    if (size > room)
      return Fail(LongerThan("the answer's body", limits_.max_body));
  }
  if (i == 0) return Fail("a chunk size that is not a number: " + Shown(line));
  std::string rest = Trim(line.substr(i));
  if (!rest.empty() && rest[0] != ';') return Fail("a chunk size that is not a number: " + Shown(line));
  if (size == 0) {
    state_ = kTrailers;
    fields_ = 0;
    head_bytes_ = 0;
    return kMore;
  }
  remaining_ = size;
  state_ = kChunkData;
  return kMore;
}

namespace {

int Month(const char* p) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (int m = 0; m < 12; m++)
    if (strncmp(p, kMonths + 3 * m, 3) == 0) return m;
  return -1;
}

bool WeekDay(const std::string& name, bool long_form) {
  static const char* const kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* const kLong[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                      "Friday", "Saturday", "Sunday"};
  for (int d = 0; d < 7; d++)
    if (name == (long_form ? kLong[d] : kShort[d])) return true;
  return false;
}

// Reads exactly n digits at *p.
bool Digits(const char** p, int n, int* out) {
  int v = 0;
  for (int i = 0; i < n; i++) {
    if (!isdigit(static_cast<unsigned char>((*p)[i]))) return false;
    v = v * 10 + ((*p)[i] - '0');
  }
  *p += n;
  *out = v;
  return true;
}

bool Literal(const char** p, const char* text) {
  size_t n = strlen(text);
  if (strncmp(*p, text, n) != 0) return false;
  *p += n;
  return true;
}

bool TimeOfDay(const char** p, struct tm* tm) {
  return Digits(p, 2, &tm->tm_hour) && Literal(p, ":") && Digits(p, 2, &tm->tm_min) &&
         Literal(p, ":") && Digits(p, 2, &tm->tm_sec) && tm->tm_hour < 24 && tm->tm_min < 60 &&
         tm->tm_sec < 61;
}

// An HTTP date in any of its three forms, as seconds since the epoch.
bool HttpDate(const std::string& text, time_t* out) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  const char* p = text.c_str();
  size_t comma = text.find(',');
  int month;
  if (comma == 3) {
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    if (!WeekDay(text.substr(0, 3), false)) return false;
    p += 4;
    if (!Literal(&p, " ") || !Digits(&p, 2, &tm.tm_mday) || !Literal(&p, " ") ||
        (month = Month(p)) < 0)
      return false;
    p += 3;
    if (!Literal(&p, " ") || !Digits(&p, 4, &tm.tm_year) || !Literal(&p, " ") ||
        !TimeOfDay(&p, &tm) || !Literal(&p, " GMT") || *p)
      return false;
    tm.tm_year -= 1900;
  } else if (comma != std::string::npos && comma > 3) {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    if (!WeekDay(text.substr(0, comma), true)) return false;
    p += comma + 1;
    int year;
    if (!Literal(&p, " ") || !Digits(&p, 2, &tm.tm_mday) || !Literal(&p, "-") ||
        (month = Month(p)) < 0)
      return false;
    p += 3;
    if (!Literal(&p, "-") || !Digits(&p, 2, &year) || !Literal(&p, " ") || !TimeOfDay(&p, &tm) ||
        !Literal(&p, " GMT") || *p)
      return false;
    tm.tm_year = year < 70 ? year + 100 : year;
  } else {
    // asctime: Sun Nov  6 08:49:37 1994
    if (text.size() < 4 || !WeekDay(text.substr(0, 3), false)) return false;
    p += 3;
    if (!Literal(&p, " ") || (month = Month(p)) < 0) return false;
    p += 3;
    if (!Literal(&p, " ")) return false;
    if (*p == ' ') {
      p++;
      if (!Digits(&p, 1, &tm.tm_mday)) return false;
    } else if (!Digits(&p, 2, &tm.tm_mday)) {
      return false;
    }
    if (!Literal(&p, " ") || !TimeOfDay(&p, &tm) || !Literal(&p, " ") ||
        !Digits(&p, 4, &tm.tm_year) || *p)
      return false;
    tm.tm_year -= 1900;
  }
  if (tm.tm_mday < 1 || tm.tm_mday > 31) return false;
  tm.tm_mon = month;
  time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  *out = t;
  return true;
}

}  // namespace

double ParseRetryAfter(const std::string& value, time_t now) {
  std::string v = Trim(value);
  if (v.empty()) return -1;
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    // More digits than a double tells apart are a wait longer than any cap.
    if (v.size() > 15) return 1e15;
    return static_cast<double>(std::stoull(v));
  }
  time_t when;
  if (!HttpDate(v, &when)) return -1;
  return when > now ? static_cast<double>(when - now) : 0;
}

}  // namespace tavrin
