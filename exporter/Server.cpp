// Server.cpp -- the one event loop: the context, its protocols, the signals
// that end it.

#include "Server.h"

#include <ifaddrs.h>
#include <libwebsockets.h>
#include <malloc.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "desk/Desk.h"
#include "Loop.h"
#include "net/ConnectionOwner.h"
#include "probe/ProbeClient.h"
#include "push/Pusher.h"
#include "web/Relay.h"
#include "web/Request.h"
#include "web/Routes.h"

namespace tavrin {

// The packages' version, from debian/changelog (set by exporter/CMakeLists.txt).
#ifndef TAVRIN_EXPORTER_VERSION
#error "TAVRIN_EXPORTER_VERSION is not defined: build with CMake"
#endif
const char kVersion[] = TAVRIN_EXPORTER_VERSION;

Loop* g_loop = nullptr;

Loop::Loop() : probes(std::make_unique<ProbeTable>()), relays(std::make_unique<RelayTable>()) {}

Loop::~Loop() { TearDown(); }

void Loop::TearDown() {
  // The pusher's probe and request, and the desk's reads, go first: they
  // lean on the probes and the resolver. Then the relays and the probes
  // let go of their connections and questions, and nobody is told.
  pusher.reset();
  desk.reset();
  relays->Clear();
  probes->Clear();
  later.Clear();
  if (context) lws_sul_cancel(&later_timer);
  access.Stop();
  resolver.Stop();
}

namespace {

void RunLater(lws_sorted_usec_list_t*) {
  if (g_loop->later.Run()) lws_sul_schedule(g_loop->context, 0, &g_loop->later_timer, RunLater, 1);
}

}  // namespace

void Later(std::function<void()> work) {
  if (g_loop->later.Add(std::move(work)))
    lws_sul_schedule(g_loop->context, 0, &g_loop->later_timer, RunLater, 1);
}

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void TrimHeap() {
  static double last = 0;
  double now = Now();
  if (now - last < 1) return;
  last = now;
  malloc_trim(0);
}

namespace {

const struct lws_protocols kProtocols[] = {
    {"http", CallbackHttp, sizeof(HttpSession), 0, 0, nullptr, 0},
    {"tavrin-probe", ConnectionOwner::Callback, 0, 1024, 0, nullptr, 0},
    {"monitoring", CallbackRelay, sizeof(RelayLink), 0, 0, nullptr, 0},
    {"tavrin-relay", ConnectionOwner::Callback, 0, 1024, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

void OnSignal(int) {
  if (g_loop) {
    g_loop->stop = true;
    lws_cancel_service(g_loop->context);
  }
}

void LogLine(int level, const char* line) {
  // A receiver's certificate that fails verification: the pusher says why,
  // once per kind of failure, not at every retry as the library would.
  if (strncmp(line, "SSL error: ", 11) == 0) return;
  fprintf(stderr, "tavrin-exporter: lws %s: %s", level == LLL_ERR ? "error" : "warning", line);
}

}  // namespace

int Serve(const Options& options) {
  std::string host, err;
  int port = 0;
  if (!ParseListenAddress(options.listen_address, &host, &port, &err)) {
    fprintf(stderr, "tavrin-exporter: %s\n", err.c_str());
    return 2;
  }
  // libwebsockets 4.1 looks a listen address up among the interfaces first
  // and, when it cannot read them (getifaddrs needs a netlink socket, which
  // a sandbox may forbid), binds every address instead: refuse rather than
  // listen wider than asked.
  if (!host.empty()) {
    struct ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
      fprintf(stderr, "tavrin-exporter: cannot listen on %s alone: the interfaces cannot be "
              "read (getifaddrs: %s)\n", options.listen_address.c_str(), strerror(errno));
      return 1;
    }
    freeifaddrs(interfaces);
  }
  auto loop = std::make_unique<Loop>();
  loop->options = options;
  g_loop = loop.get();

  lws_set_log_level(LLL_ERR | LLL_WARN, LogLine);
  struct lws_context_creation_info info;
  memset(&info, 0, sizeof info);
  info.port = port;
  info.iface = host.empty() ? nullptr : host.c_str();
  info.protocols = kProtocols;
  info.gid = -1;
  info.uid = -1;
  // Every request waiting for its probe holds a header table, and so does
  // every client connection until its handshake is answered.
  info.max_http_header_pool2 = 4096;
  // Prometheus' requests and the monitor's handshake answers take a few
  // hundred bytes; each table costs its data size per probe in flight. It
  // holds twice the longest head answered (kMaxRequestHead in Routes.cpp),
  // so that a longer one is still read whole and answered 431.
  info.max_http_header_data = 8192;
  // The library's own time-out of a client handshake must not come before
  // the probe's deadline.
  info.timeout_secs = static_cast<unsigned int>(options.probe_timeout) + 5;
  info.connect_timeout_secs = 60;
  if (!options.web_config_file.empty()) {
    if (!loop->access.Load(options.web_config_file, &err)) {
      fprintf(stderr, "tavrin-exporter: %s\n", err.c_str());
      g_loop = nullptr;
      return 1;
    }
    loop->access.Configure(&info);
  }
  loop->context = lws_create_context(&info);
  if (!loop->context) {
    fprintf(stderr, "tavrin-exporter: cannot listen on %s\n", options.listen_address.c_str());
    g_loop = nullptr;
    return 1;
  }
  struct lws_context* context = loop->context;
  loop->resolver.Start([context] { lws_cancel_service(context); });
  loop->access.Watch(loop->context);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  fprintf(stderr, "tavrin-exporter %s listening on %s%s\n", kVersion, options.listen_address.c_str(),
          loop->access.tls() ? " (TLS)" : "");
  if (!options.push.url.empty()) loop->pusher = Pusher::Start(options.push, options.probe_timeout);
  if (!options.store.url.empty()) loop->desk = Desk::Start(options.store);
  while (!loop->stop) lws_service(loop->context, 0);

  // A push in flight, the desk's reads, the relays and the probes still in
  // flight are given up without an answer; the resolver's threads are
  // joined (one inside getaddrinfo when its lookup ends).
  loop->TearDown();
  lws_context_destroy(loop->context);
  loop->context = nullptr;
  g_loop = nullptr;
  return 0;
}

}  // namespace tavrin
