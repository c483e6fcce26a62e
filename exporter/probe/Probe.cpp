// Probe.cpp -- one probe's state: messages assembled, documents recognised,
// the debug lines a person reads when a probe fails.

#include "probe/Probe.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "probe/Document.h"
#include "probe/Metrics.h"

namespace tavrin {

ProbeSession::ProbeSession(double start) : start_(start) {}

void ProbeSession::Log(double now, const std::string& line) {
  char stamp[32];
  // now - start_ with a sign and three decimals, padded to eight characters: 1.5 s gives "
  // +1.500s ".
  snprintf(stamp, sizeof stamp, "%+8.3fs ", now - start_);
  debug_ += stamp;
  debug_ += line;
  debug_ += '\n';
}

void ProbeSession::End(double now, bool success) {
  // The count of messages without a line is written once, before the probe is marked done, and
  // then reset.
  if (unlogged_ > 0) {
    int unlogged = unlogged_;
    unlogged_ = 0;
    Log(now, std::to_string(unlogged) + " more messages skipped without a line of their own");
  }
  done_ = true;
  success_ = success;
  duration_ = now - start_;
  // Drops any partly received message and frees its memory; document_ keeps a completed document.
  message_.clear();
  message_.shrink_to_fit();
}

void ProbeSession::Fail(double now, const std::string& why) {
  if (done_) return;
  std::string line = "probe failed: " + why;
  // End runs before Log, so the line about skipped messages comes before the failure line.
  End(now, false);
  Log(now, line);
}

bool ProbeSession::Receive(double now, const char* data, size_t length, bool final, bool binary) {
  if (done_) return true;
  // The limit counts the pieces already kept plus this one, so an overlong message fails before
  // its last piece is stored.
  if (message_.size() + length > kMaxMessage) {
    Fail(now, "message longer than " + std::to_string(kMaxMessage) + " bytes, cut short after " +
                  std::to_string(message_.size() + length) + " bytes");
    return true;
  }
  message_.append(data, length);
  // Only the final piece completes a message; earlier pieces just accumulate.
  if (!final) return false;

  messages_++;
  std::string what = std::string(binary ? "binary" : "text") + " message " +
                     std::to_string(messages_) + " of " + std::to_string(message_.size()) +
                     " bytes: ";
  std::string why;
  // Deep nesting ends the probe as a failure, whereas any other text that is not a document is
  // only skipped.
  if (!binary && Nesting(message_.data(), message_.size(), kMaxNesting) > kMaxNesting) {
    // No monitor sends this; it was meant to overflow a parser's stack.
    Fail(now, what + "nested deeper than " + std::to_string(kMaxNesting) + " levels");
    return true;
  }
  if (!binary && ReadStatistics(message_, nullptr, &why)) {
    document_ = message_;
    End(now, true);
    Log(now, what + "a complete statistics document");
    return true;
  }
  // From message 51 on there is no line, only a count that End reports.
  if (messages_ > kMaxLoggedMessages) {
    unlogged_++;
  } else if (binary) {
    Log(now, what + "skipped, not text");
  } else {
    Log(now, what + "skipped, " + why + ": " + Printable(message_.data(), message_.size(), 120));
  }
  message_.clear();
  // Keeps up to 4 KiB of buffer for the next message and releases anything larger.
  if (message_.capacity() > 4096) message_.shrink_to_fit();
  return false;
}

std::string ProbeSession::Metrics() const {
  // The document's series appear only for a successful probe.
  return ProbeExposition(success_, duration_, success_ ? &document_ : nullptr);
}

std::string ProbeSession::DebugText() const {
  return "Logs for the probe:\n" + debug_ + "\nMetrics that would have been returned:\n" + Metrics();
}

double ProbeTimeout(const std::string* header, double limit, double offset) {
  // With offset 0.5, header "10" gives 9.5 and "0.3" gives -0.2, which is raised to 0.1. "abc" or
  // "10s" fails the end checks and keeps 15, before the limit clamp.
  double timeout = 15;
  if (header) {
    const char* text = header->c_str();
    char* end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    // A positive number too small for a double (5e-324, 1e-400) is still a
    // positive time-out: the smallest one, not the default.
    bool underflow = errno == ERANGE && std::fabs(value) <= DBL_MIN;
    bool positive = value > 0 || (underflow && !std::signbit(value));
    if (end != text && *end == '\0' && (errno == 0 || underflow) && std::isfinite(value) &&
        positive)
      timeout = value - offset;
  }
  // A limit of zero or less sets no upper bound.
  if (limit > 0 && timeout > limit) timeout = limit;
  if (timeout < 0.1) timeout = 0.1;
  return timeout;
}

std::string Printable(const char* data, size_t length, size_t max) {
  std::string out = "\"";
  size_t n = length < max ? length : max;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Quotes and backslashes are escaped, and other bytes outside 0x20–0x7E become \xNN, so 0xFC
    // is written as \xfc.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  if (length > max) out += "...";
  return out;
}

}  // namespace tavrin
