// Resolver.h -- host names resolved off the event loop.
//
// libwebsockets 4.1 resolves with a blocking getaddrinfo, which would hold
// every probe and every request while one name server is slow. A few threads
// resolve instead; each answer wakes the loop (lws_cancel_service), whose
// LWS_CALLBACK_EVENT_WAIT_CANCELLED takes the answers.

#ifndef TAVRIN_EXPORTER_RESOLVER_H
#define TAVRIN_EXPORTER_RESOLVER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/Target.h"

struct lws_context;

namespace tavrin {

class Resolver {
 public:
  struct Result {
    uint64_t id;
    bool ok;
    Address address;
    std::string error;
  };

  // Starts the threads; their answers wake context.
  void Start(struct lws_context* context, int threads);
  // Resolves host; the answer comes back from Take() under id.
  void Ask(uint64_t id, const std::string& host);
  // No more wake-ups: the context is about to go.
  void Stop();
  // The answers that arrived since the last call.
  std::vector<Result> Take();

 private:
  void Run();

  struct lws_context* context_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<uint64_t, std::string>> asks_;
  std::deque<Result> results_;
};

}  // namespace tavrin

#endif
