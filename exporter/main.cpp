// main.cpp -- tavrin-exporter's command line; the work is in Server.cpp and the files around it.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Server.h"

namespace {

const char kUsage[] =
    "usage: tavrin-exporter [flags]\n"
    "\n"
    "Prometheus exporter for Tavrin Music Server appliances (multi-target):\n"
    "GET /probe?target=HOST[:PORT] asks the appliance's monitor (port 7081 by\n"
    "default) for its statistics document and answers it as metrics.\n"
    "\n"
    "flags:\n"
    "  --web.listen-address=[HOST]:PORT  address to serve HTTP on (default :9781)\n"
    "  --probe.timeout=SECONDS           upper bound of every probe's time-out (default 30)\n"
    "  --probe.allow=CIDR                probe only addresses in CIDR (repeatable;\n"
    "                                    default: every address)\n"
    "  --web.dashboard-dir=DIR           the dashboard's files\n"
    "                                    (default /usr/share/tavrin-exporter/dashboard)\n"
    "  --web.config.file=FILE            TLS and basic-auth users, in the Prometheus\n"
    "                                    exporters' web configuration format\n"
    "  --web.max-relays=N                dashboard connections through /ws at once\n"
    "                                    (default 64)\n"
    "  --help                            show this and exit\n"
    "  --version                         show the version and exit\n";

int Usage(const char* error) {
  fprintf(stderr, "tavrin-exporter: %s\n%s", error, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::Options options;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      printf("tavrin-exporter %s\n", tavrin::kVersion);
      return 0;
    }
    // --name=value or --name value
    std::string name = arg, value;
    bool has_value = false;
    size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name != "--web.listen-address" && name != "--probe.timeout" && name != "--probe.allow" &&
        name != "--web.dashboard-dir" && name != "--web.config.file" && name != "--web.max-relays")
      return Usage(("unknown flag " + arg).c_str());
    if (!has_value) {
      if (i + 1 >= argc) return Usage(("flag " + name + " needs a value").c_str());
      value = argv[++i];
    }
    if (name == "--web.listen-address") {
      options.listen_address = value;
    } else if (name == "--probe.timeout") {
      char* end = nullptr;
      double t = strtod(value.c_str(), &end);
      if (value.empty() || *end || !(t > 0) || t > 86400)
        return Usage("--probe.timeout must be a number of seconds above 0");
      options.probe_timeout = t;
    } else if (name == "--probe.allow") {
      std::string err;
      if (!options.allow.Add(value, &err)) return Usage(err.c_str());
    } else if (name == "--web.config.file") {
      if (value.empty()) return Usage("--web.config.file needs a file name");
      options.web_config_file = value;
    } else if (name == "--web.max-relays") {
      char* end = nullptr;
      long n = strtol(value.c_str(), &end, 10);
      if (value.empty() || *end || n < 0 || n > 100000)
        return Usage("--web.max-relays must be a number from 0 to 100000");
      options.max_relays = static_cast<int>(n);
    } else {
      options.dashboard_dir = value;
    }
  }
  // One descriptor per probe and per scrape: use all the process may have.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return tavrin::Serve(options);
}
