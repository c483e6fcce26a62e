// Deferred.h -- work the loop runs on its next turn.
//
// A completion (a probe's end, a desk's answer) is never run from inside the
// call that ended it: the asker may still be inside ProbeTable::Start, or in a
// callback of the connection that just went. It is queued here and the loop
// runs it on its next turn, in the order it was queued. Work queued while
// the queue runs waits for the turn after, so a completion that starts
// another cannot keep the loop from its sockets.
// Loop thread only.

#ifndef TAVRIN_EXPORTER_DEFERRED_H
#define TAVRIN_EXPORTER_DEFERRED_H

#include <deque>
#include <functional>

namespace tavrin {

class Deferred {
 public:
  // Queues work; true when the queue was empty, so that the caller asks the
  // loop for a turn.
  bool Add(std::function<void()> work);
  // Runs what was queued before this call, oldest first; true when work was
  // queued meanwhile (the loop needs another turn).
  bool Run();
  // Drops what waits, unrun.
  void Clear() { queue_.clear(); }
  bool empty() const { return queue_.empty(); }

 private:
  std::deque<std::function<void()>> queue_;
};

}  // namespace tavrin

#endif
