// Backlog.cpp -- a bounded queue of probes waiting to be pushed.

#include "push/Backlog.h"

#include <algorithm>

namespace tavrin {

// capacity and max_probes are raised to at least 1, so Add's loop ends and a batch holds a probe.
// max_bytes is not raised, because a batch's first entry is always taken whatever its size.
Backlog::Backlog(size_t capacity, size_t max_probes, size_t max_bytes)
    : capacity_(std::max<size_t>(capacity, 1)),
      max_probes_(std::max<size_t>(max_probes, 1)),
      max_bytes_(max_bytes) {}

size_t Backlog::Add(BacklogEntry entry) {
  size_t dropped = 0;
  while (entries_.size() >= capacity_) {
    dropped += entries_.front().samples;
    bytes_ -= entries_.front().request.size();
    entries_.pop_front();
  }
  entry.seq = next_seq_++;
  bytes_ += entry.request.size();
  entries_.push_back(std::move(entry));
  return dropped;
}

bool Backlog::Next(Batch* batch) {
  batch->seqs.clear();
  batch->requests.clear();
  batch->samples = 0;
  if (entries_.empty()) return false;
  auto take = [&](const BacklogEntry& e) {
    batch->seqs.push_back(e.seq);
    batch->samples += e.samples;
    batch->requests.push_back(e.request);
  };
  const BacklogEntry& newest = entries_.back();
  // With a single entry the loop below takes it anyway.
  if (newest.seq > offered_ && entries_.size() > 1) {
    // A fresh probe goes before the rest of the backlog.
    take(newest);
  } else {
    size_t bytes = 0;
    for (const BacklogEntry& e : entries_) {
      if (!batch->seqs.empty() &&
          (batch->seqs.size() >= max_probes_ || bytes + e.request.size() > max_bytes_))
        break;
      bytes += e.request.size();
      take(e);
    }
  }
  // offered_ moves to the newest even for an oldest-first batch, so fresh() turns false until Add.
  offered_ = std::max(offered_, newest.seq);
  return true;
}

size_t Backlog::Remove(const Batch& batch) {
  size_t samples = 0;
  for (uint64_t seq : batch.seqs) {
    // lower_bound works because seqs rise along the deque and erase keeps that order. A seq that
    // was already dropped is skipped.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                               [](const BacklogEntry& e, uint64_t s) { return e.seq < s; });
    if (it != entries_.end() && it->seq == seq) {
      samples += it->samples;
      bytes_ -= it->request.size();
      entries_.erase(it);
    }
  }
  return samples;
}

}  // namespace tavrin
