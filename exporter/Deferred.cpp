// Deferred.cpp -- the loop's queue of work for its next turn.

#include "Deferred.h"

#include <utility>

namespace tavrin {

bool Deferred::Add(std::function<void()> work) {
  bool was_empty = queue_.empty();
  queue_.push_back(std::move(work));
  return was_empty;
}

bool Deferred::Run() {
  std::deque<std::function<void()>> now;
  now.swap(queue_);
  for (std::function<void()>& work : now) work();
  return !queue_.empty();
}

}  // namespace tavrin
