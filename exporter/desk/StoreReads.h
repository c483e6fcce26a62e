// StoreReads.h -- a set of reads that together make one view of the store
// (a fleet refresh, one appliance's page), and the store's state as a page
// shows it.
//
// The set sends its reads at once (the reader spreads them over its
// connections) and folds each answer into its sink as it arrives, one series
// at a time, so no answer is kept longer than its own reading. The set ends
// when every read is answered, or at the first one that fails: half a view
// would mislead (without the success column every appliance would read as
// unreachable), so a failed set is a failed view. No clock and no network
// of its own: the unit tests drive it with a fake reader.

#ifndef TAVRIN_EXPORTER_STORE_READS_H
#define TAVRIN_EXPORTER_STORE_READS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "desk/StoreAnswer.h"
#include "desk/StoreReader.h"

namespace tavrin {

// The store as a page shows it: "ok", "unreachable" (no connection), "slow"
// (no answer in time), "refused" (an HTTP error or the query API's error) or
// "garbage" (an answer that is not the query API's), with a line saying why.
struct StoreState {
  std::string state = "ok";
  std::string reason;
  bool ok() const { return state == "ok"; }
  // {"state":...,"reason":...}
  std::string Json() const;
};

// The state one reply puts the store in; for an answered 200, also whether
// its body reads as the query API's (sink gets its series).
StoreState ReadReply(const StoreReply& reply,
                     const std::function<void(const StoreSeries&)>& sink);

class ReadSet {
 public:
  using Sink = std::function<void(const StoreSeries&)>;
  explicit ReadSet(StoreReader* reader) : reader_(reader) {}
  // Gives up the reads still in flight; done is not called.
  ~ReadSet();
  ReadSet(const ReadSet&) = delete;
  ReadSet& operator=(const ReadSet&) = delete;

  // A read; fallback, when given, is sent instead where the store refuses
  // request (a function one store has and another lacks).
  void Add(const StoreRequest& request, Sink sink, const StoreRequest* fallback = nullptr);
  // Sends every read. done runs once, from the reader's completion of the
  // last answer or of the first failure (the other reads are given up). The
  // set may be destroyed inside done.
  void Start(std::function<void(const StoreState&)> done);

  size_t reads() const { return reads_.size(); }
  // The longest time a read of the set took, in seconds.
  double slowest() const { return slowest_; }

 private:
  void Answered(size_t index, const StoreReply& reply);

  struct Read {
    StoreRequest request;
    Sink sink;
    uint64_t id = 0;  // in flight while not 0
    bool has_fallback = false;
    StoreRequest fallback;
  };
  void Send(size_t index, const StoreRequest& request);
  StoreReader* reader_;
  std::vector<Read> reads_;
  size_t waiting_ = 0;
  double slowest_ = 0;
  std::function<void(const StoreState&)> done_;
};

}  // namespace tavrin

#endif
