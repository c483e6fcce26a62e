// Resolver.h -- host names resolved off the loop.
//
// libwebsockets 4.1 resolves with a blocking getaddrinfo, which would hold
// every probe and every request while one name server is slow. A few threads
// resolve instead, each started when a name would otherwise wait (up to the
// limit; none for an exporter that only meets addresses), and joined when
// the loop stops.
// A name waits in a bounded queue; one asked beyond the bound is answered at
// once with an error (from the loop, like every answer). Each answer wakes
// the loop, which hands it to its owner (Deliver); an owner that goes away
// cancels its question, and a lookup not yet taken is never made.
//
// DESIGN: the loop puts questions in asks_ and the threads put answers in
// results_, both under mutex_; a thread holds no lock during getaddrinfo and
// never calls an owner. owners_ is the loop's alone, so an answer whose
// owner cancelled finds nobody to tell.

#ifndef TAVRIN_EXPORTER_RESOLVER_H
#define TAVRIN_EXPORTER_RESOLVER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/Target.h"

namespace tavrin {

struct ResolverLimits {
  size_t threads = 4;
  size_t queue = 1024;  // names waiting for a thread
};

class Resolver {
 public:
  struct Result {
    bool ok = false;
    Address address;
    std::string error;  // when not ok
  };

  // Whoever asked; told once, from the loop, unless it cancelled.
  class Owner {
   public:
    virtual void Resolved(const Result& result) = 0;

   protected:
    ~Owner() = default;
  };

  using Limits = ResolverLimits;

  // How a name is looked up: getaddrinfo, its first IPv4 or IPv6 address.
  using Lookup = std::function<Result(const std::string& host)>;
  static Result GetAddrInfo(const std::string& host);

  explicit Resolver(const Limits& limits = Limits(), Lookup lookup = GetAddrInfo);
  ~Resolver();  // Stop()
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Lets questions in; wake is called from a resolver thread when an answer
  // waits (lws_cancel_service), and from the loop for a refusal.
  void Start(std::function<void()> wake);
  // Loop thread: how many resolver threads there are.
  size_t Threads() const { return threads_.size(); }
  // Loop thread: resolves host for owner; returns a ticket, never 0.
  uint64_t Ask(Owner* owner, const std::string& host);
  // Loop thread: the owner of ticket is not told (0, or a ticket answered
  // already, is ignored).
  void Cancel(uint64_t ticket);
  // Loop thread: hands the answers that came to their owners.
  void Deliver();
  // No more wake-ups; questions not taken are dropped, and every thread is
  // joined (one inside getaddrinfo when its lookup ends).
  void Stop();

 private:
  struct Question {
    uint64_t ticket;
    std::string host;
  };
  struct Answer {
    uint64_t ticket;
    Result result;
  };

  void Run();  // a resolver thread

  const Limits limits_;
  const Lookup lookup_;
  uint64_t next_ticket_ = 1;
  std::unordered_map<uint64_t, Owner*> owners_;  // loop thread only
  std::vector<std::thread> threads_;             // loop thread only
  bool running_ = false;                         // loop thread only: Start, not Stop

  std::mutex mutex_;  // guards what follows
  std::condition_variable work_;
  std::function<void()> wake_;
  std::deque<Question> asks_;
  std::deque<Answer> results_;
  bool stop_ = false;
  size_t idle_ = 0;  // threads that will take the next question without a new one
};

}  // namespace tavrin

#endif
