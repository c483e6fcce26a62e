// request_queue_fuzz.cpp -- the requests that clients and the countdown put
// on the queue for the collector, as requestIsAnswered admits them, under any
// order of asking and taking.
//
// Each byte is one step: the collector takes the oldest request, the router
// gets a reply or takes one, or a client asks (the next byte gives the text:
// some of the three categories and a word that names none, of 32). Whatever
// the order, no two waiting requests have the same text, the waiting requests stay within
// kMaxRequestsWaiting and one more per category, and a request is refused
// exactly when one with its text waits, or kMaxRequestsWaiting wait and name
// between them every category it names (nobody loses an answer).

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <deque>
#include <string>

#include "Router.h"
#include "SysStats.h"
#include "fuzz_check.h"

namespace {

const char kCollector[] = "SysStats";
const char kRouter[] = "Router";

bool Names(const wqueue& message, const char* name) {
  return std::find(message.subscribers.begin(), message.subscribers.end(), name) !=
         message.subscribers.end();
}

// The text a client asks with: bits 0 to 2 pick the categories, the others a
// word that names none ("x0" to "x31"), or none at all for 0.
std::string RequestText(uint8_t choice) {
  std::string text;
  const char* const words[] = {"network", "system", "services"};
  for (int bit = 0; bit < 3; ++bit) {
    if (choice & (1 << bit)) text += std::string(text.empty() ? "" : ",") + words[bit];
  }
  if (choice >> 3) text += (text.empty() ? "x" : ",x") + std::to_string(choice >> 3);
  return text;
}

void TakeOldest(std::deque<wqueue>* queue, const char* name) {
  for (auto it = queue->begin(); it != queue->end(); ++it) {
    if (Names(*it, name)) {
      queue->erase(it);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::deque<wqueue> queue;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t step = data[i];
    switch (step % 8) {
      case 0:
        TakeOldest(&queue, kCollector);
        continue;
      case 1: {
        wqueue reply;
        reply.subscribers = {kRouter};
        reply.message = "{\"network\":{}}";
        queue.push_back(reply);
        continue;
      }
      case 2:
        TakeOldest(&queue, kRouter);
        continue;
      default:
        break;
    }
    wqueue request;
    request.subscribers = {kCollector};
    request.message = RequestText(i + 1 < size ? data[++i] : step);

    size_t waiting = 0;
    bool same = false;
    Categories named;
    for (const wqueue& message : queue) {
      if (!Names(message, kCollector)) continue;
      ++waiting;
      same = same || message.message == request.message;
      addCategories(message.message, &named);
    }
    Categories asked;
    addCategories(request.message, &asked);
    const bool covered = (!asked.network || named.network) && (!asked.system || named.system) &&
                         (!asked.services || named.services);

    const bool answered = requestIsAnswered(queue, request);
    // Refused exactly when answered: nobody loses an answer, and below the
    // bound only the same text is refused.
    FUZZ_CHECK(answered == (same || (waiting >= kMaxRequestsWaiting && covered)));
    if (!answered) queue.push_back(request);

    // What waits for the collector: distinct texts, and bounded.
    std::deque<std::string> texts;
    for (const wqueue& message : queue) {
      if (Names(message, kCollector)) texts.push_back(message.message);
    }
    FUZZ_CHECK(texts.size() <= kMaxRequestsWaiting + 3);
    std::sort(texts.begin(), texts.end());
    FUZZ_CHECK(std::adjacent_find(texts.begin(), texts.end()) == texts.end());
  }
  return 0;
}
