// StoreReader.h -- the desk's one door to the store: it sends a StoreRequest
// (one of the query API's two read paths, StoreQuery.h) and hands back the
// answer. Nothing else reaches the store: no path, header or body from a
// browser passes through here.
//
// The running exporter reads through HttpStoreReader (HttpStoreReader.h);
// the unit tests through a fake that answers as a test tells it.

#ifndef TAVRIN_EXPORTER_STORE_READER_H
#define TAVRIN_EXPORTER_STORE_READER_H

#include <cstdint>
#include <functional>
#include <string>

#include "desk/StoreQuery.h"

namespace tavrin {

// How one read ended.
struct StoreReply {
  bool answered = false;  // a whole HTTP answer came
  int status = 0;
  std::string body;
  // When not answered: a line for a person, and its kind: "unreachable"
  // (no connection), "slow" (the time-out), "garbage" (not HTTP, too large).
  std::string why, kind;
  double seconds = 0;  // from sending to the answer's last byte
};

class StoreReader {
 public:
  virtual ~StoreReader() = default;
  // Sends request. done runs once, from a later pass of the loop (never
  // inside Read), unless the read is cancelled first. Returns the read's id.
  virtual uint64_t Read(const StoreRequest& request, std::function<void(const StoreReply&)> done) = 0;
  // Gives up a read; its done is not called.
  virtual void Cancel(uint64_t id) = 0;
};

}  // namespace tavrin

#endif
