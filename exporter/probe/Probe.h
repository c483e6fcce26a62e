// Probe.h -- what one probe has seen so far, and when it is over.
//
// ProbeSession is the probe's state without the network: the web side feeds
// it the events of its websocket client connection (connected, handshake,
// message pieces, close, deadline) and reads back whether the probe is over,
// whether it succeeded, its debug lines and its metrics. The unit tests drive
// it with made-up events; the fuzz targets may feed it bytes.

#ifndef TAVRIN_EXPORTER_PROBE_H
#define TAVRIN_EXPORTER_PROBE_H

#include <cstddef>
#include <string>

namespace tavrin {

// The longest message a probe keeps; a longer one ends the probe. A real
// statistics document is about 600 bytes.
constexpr size_t kMaxMessage = 256 * 1024;
// The most messages a probe describes in its debug lines; later ones are
// only counted, so that a flood of texts cannot grow the lines without end.
constexpr int kMaxLoggedMessages = 50;

class ProbeSession {
 public:
  // start is the time the probe began, in seconds on any monotonic clock.
  explicit ProbeSession(double start);

  // A debug line, stamped with the time since the start.
  void Log(double now, const std::string& line);

  // The probe gives up: no complete document. Ignored once the probe is over.
  void Fail(double now, const std::string& why);

  // One piece of a received websocket message. final is true on the last
  // piece of the message. Returns true when the probe is over (a complete
  // document arrived, or the message is too long or nested too deeply).
  bool Receive(double now, const char* data, size_t length, bool final, bool binary);

  bool done() const { return done_; }
  bool success() const { return success_; }
  double duration() const { return duration_; }
  const std::string& debug() const { return debug_; }
  const std::string& document() const { return document_; }

  // The metrics of the probe in the text exposition format.
  std::string Metrics() const;
  // The answer to a probe with &debug=true: the debug lines, then the
  // metrics the probe would have returned.
  std::string DebugText() const;

 private:
  void End(double now, bool success);

  double start_;
  bool done_ = false;
  bool success_ = false;
  double duration_ = 0;
  int messages_ = 0;
  int unlogged_ = 0;      // messages skipped without a debug line
  std::string message_;   // the message being received
  std::string document_;  // the complete document, once it is there
  std::string debug_;
};

// The probe's time-out in seconds: the value of the
// X-Prometheus-Scrape-Timeout-Seconds header less offset (0.5 s), or 15 s
// when the header is missing or not a positive number (a positive number too
// small for a double counts as positive); never more than
// limit (--probe.timeout) and never less than 0.1 s.
double ProbeTimeout(const std::string* header, double limit, double offset = 0.5);

// The bytes of text in printable form for a debug line, cut to at most max
// bytes ("...").
std::string Printable(const char* data, size_t length, size_t max);

}  // namespace tavrin

#endif
