// output_tail_fuzz.cpp -- a command's standard output as the shell runner
// reads it: in pieces of any size, into the bounded tail (OutputTail).
//
// The first byte gives a small limit (1 to 64 bytes), the second how many of
// the bytes after it give the sizes of the pieces (used in turn, 0 being an
// empty read; one read when none is above 0); the rest is the output.
// Whatever arrives, the kept text is at most the limit, a suffix of the
// output, the output itself when it fits, and once cut it starts at the first
// line start of the last limit bytes (the last limit bytes when no line
// starts there). Taking empties the tail, and a tail taken from serves the
// next command the same way. The real bound (kMaxCommandOutput) keeps every
// input libFuzzer gives whole.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "SysStats.h"
#include "fuzz_check.h"

namespace {

// Appends output to tail in pieces whose sizes come from sizes, in turn.
void Feed(OutputTail* tail, const std::string& output, const std::string& sizes) {
  const bool whole = sizes.find_first_not_of('\0') == std::string::npos;
  size_t at = 0;
  for (size_t turn = 0; at < output.size(); ++turn) {
    size_t n = whole ? output.size() : static_cast<uint8_t>(sizes[turn % sizes.size()]);
    if (n > output.size() - at) n = output.size() - at;
    tail->Append(output.data() + at, n);
    at += n;
  }
}

// What the tail must keep of output under limit: the whole output when it
// fits; otherwise from the first line start among the last limit bytes, that
// is a start that leaves something, or the last limit bytes when there is none.
std::string Expected(const std::string& output, size_t limit) {
  if (output.size() <= limit) return output;
  for (size_t start = output.size() - limit; start < output.size(); ++start) {
    if (output[start - 1] == '\n') return output.substr(start);
  }
  return output.substr(output.size() - limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = 1 + data[0] % 64;
  const size_t count = data[1] % 8;
  if (size < 2 + count) return 0;
  const std::string sizes(reinterpret_cast<const char*>(data) + 2, count);
  const std::string output(reinterpret_cast<const char*>(data) + 2 + count, size - 2 - count);

  OutputTail tail(limit);
  for (int command = 0; command < 2; ++command) {
    Feed(&tail, output, sizes);
    const std::string kept = tail.Take();
    FUZZ_CHECK(kept.size() <= limit);
    FUZZ_CHECK(kept.size() <= output.size());
    FUZZ_CHECK(output.compare(output.size() - kept.size(), kept.size(), kept) == 0);
    if (output.size() <= limit) FUZZ_CHECK(kept == output);
    if (output.size() > limit) {
      const size_t start = output.size() - kept.size();
      // Cut at a line start, or one line fills the whole window.
      FUZZ_CHECK(output[start - 1] == '\n' || kept.size() == limit);
      FUZZ_CHECK(!kept.empty());
    }
    FUZZ_CHECK(kept == Expected(output, limit));
    FUZZ_CHECK(tail.Take().empty());
  }

  OutputTail real(kMaxCommandOutput);
  Feed(&real, output, sizes);
  FUZZ_CHECK(real.Take() == output);
  return 0;
}
