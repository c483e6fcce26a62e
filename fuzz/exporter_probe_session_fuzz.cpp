// exporter_probe_session_fuzz.cpp -- what a probe makes of the websocket
// messages an appliance sends it, in pieces, and of a scrape's time-out
// header.
//
// The input is a series of pieces, each a control byte (bit 0: last piece of
// its message, bit 1: binary, bits 2-7: length) and that many bytes. A probe
// succeeds only on a complete statistics document, which it then keeps
// exactly, and fails at once on a text nested deeper than the document
// reader's bound; once over, it changes no more; its metrics are a valid
// exposition and its debug text holds nothing unprintable from the messages. The
// time-out taken from the header is finite, at least 0.1 s and at most the
// limit.

#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <string>

#include "probe/Document.h"
#include "probe/Metrics.h"
#include "probe/Probe.h"
#include "exposition_check.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::ProbeSession probe(100);
  double now = 100;
  std::string message;  // the message being assembled, as the probe should see it
  size_t at = 0;
  while (at < size) {
    const uint8_t control = data[at++];
    const bool final = control & 1, binary = control & 2;
    size_t length = control >> 2;
    if (length > size - at) length = size - at;
    const char* piece = reinterpret_cast<const char*>(data + at);
    at += length;
    now += 0.01;

    const bool was_done = probe.done();
    const std::string document_before = probe.document();
    const bool over = probe.Receive(now, piece, length, final, binary);
    FUZZ_CHECK(over == probe.done());
    if (was_done) {
      FUZZ_CHECK(over && probe.document() == document_before);
      continue;
    }
    message.append(piece, length);
    if (final) {
      const bool document = !binary && tavrin::ReadStatistics(message, nullptr, nullptr);
      const bool too_deep =
          !binary && tavrin::Nesting(message.data(), message.size(), tavrin::kMaxNesting) >
                         tavrin::kMaxNesting;
      FUZZ_CHECK(probe.done() == (document || too_deep) && probe.success() == document);
      if (document) FUZZ_CHECK(probe.document() == message);
      message.clear();
    } else {
      FUZZ_CHECK(!probe.done());
    }
  }
  if (!probe.done()) probe.Fail(now + 1, "deadline");
  FUZZ_CHECK(probe.done() && probe.duration() >= 0);
  FUZZ_CHECK(IsExposition(probe.Metrics()));
  for (unsigned char c : probe.debug()) FUZZ_CHECK(c == '\n' || (c >= 0x20 && c < 0x7F));

  // The whole input as X-Prometheus-Scrape-Timeout-Seconds.
  const std::string header(reinterpret_cast<const char*>(data), size);
  const double limit = size > 0 ? data[0] % 40 : 0;
  const double timeout = tavrin::ProbeTimeout(&header, limit);
  FUZZ_CHECK(std::isfinite(timeout) && timeout >= 0.1);
  if (limit >= 0.1) FUZZ_CHECK(timeout <= limit);
  return 0;
}
