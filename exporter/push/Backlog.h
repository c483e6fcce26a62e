// Backlog.h -- the probes that wait to be pushed.
//
// The pusher, on the loop, adds one entry per probe, takes batches, sends
// them, and says how each went. The backlog holds at most capacity
// probes: when it is full the oldest goes, counted. A batch is either the
// newest probe on its own, when it has not been offered yet, or the oldest
// probes (at most max_probes, at most max_bytes of compressed bodies
// together): so after an outage the backlog drains oldest first while each
// fresh probe still goes out as soon as it is there.

#ifndef TAVRIN_EXPORTER_BACKLOG_H
#define TAVRIN_EXPORTER_BACKLOG_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace tavrin {

struct BacklogEntry {
  uint64_t seq = 0;        // set by Add, rising
  int64_t timestamp_ms = 0;
  size_t samples = 0;
  std::string request;     // the probe's WriteRequest, protobuf-encoded, snappy-compressed
};

struct Batch {
  std::vector<uint64_t> seqs;
  size_t samples = 0;
  std::vector<std::string> requests;  // compressed, oldest first
};

class Backlog {
 public:
  Backlog(size_t capacity, size_t max_probes, size_t max_bytes);

  // Adds a probe; returns the samples of the probes dropped to make room.
  size_t Add(BacklogEntry entry);

  // The next batch to send; false when the backlog is empty.
  bool Next(Batch* batch);

  // The batch was delivered or will never be: its probes leave. Returns
  // the samples of those that were still there (some may have been dropped
  // for room meanwhile).
  size_t Remove(const Batch& batch);

  // Whether the newest probe was never offered in a batch.
  bool fresh() const { return !entries_.empty() && entries_.back().seq > offered_; }

  size_t size() const { return entries_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  const size_t capacity_, max_probes_, max_bytes_;
  std::deque<BacklogEntry> entries_;
  uint64_t next_seq_ = 1;
  uint64_t offered_ = 0;  // the newest seq handed out in a batch
  size_t bytes_ = 0;
};

}  // namespace tavrin

#endif
