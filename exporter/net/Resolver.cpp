// Resolver.cpp -- getaddrinfo on a few threads, answers handed to the loop.

#include "net/Resolver.h"

#include <libwebsockets.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

namespace tavrin {

void Resolver::Start(struct lws_context* context, int threads) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = context;
  }
  for (int i = 0; i < threads; i++) std::thread([this] { Run(); }).detach();
}

void Resolver::Ask(uint64_t id, const std::string& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  asks_.push_back({id, host});
  wake_.notify_one();
}

void Resolver::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = nullptr;
}

std::vector<Resolver::Result> Resolver::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Result> out(results_.begin(), results_.end());
  results_.clear();
  return out;
}

void Resolver::Run() {
  for (;;) {
    std::pair<uint64_t, std::string> ask;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return !asks_.empty(); });
      ask = asks_.front();
      asks_.pop_front();
    }
    Result r{ask.first, false, Address(), ""};
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(ask.second.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      r.error = gai_strerror(rc);
    } else {
      for (struct addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
          r.address.family = AF_INET;
          memcpy(r.address.bytes, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
          r.ok = true;
          break;
        }
        if (a->ai_family == AF_INET6) {
          r.address.family = AF_INET6;
          memcpy(r.address.bytes, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
          r.ok = true;
          break;
        }
      }
      if (!r.ok) r.error = "no IPv4 or IPv6 address";
      freeaddrinfo(list);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(r);
    // Under the lock, so that Stop() is never followed by a wake-up of a
    // destroyed context.
    if (context_) lws_cancel_service(context_);
  }
}

}  // namespace tavrin
