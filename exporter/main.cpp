// main.cpp -- tavrin-exporter's command line; the work is in Server.cpp and the files around it.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Duration.h"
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
    "\n"
    "the support desk (/fleet, /appliance): read the fleet from a central store:\n"
    "  --web.query-url=URL               the store's query API (VictoriaMetrics or\n"
    "                                    Prometheus; http:// or https://); the desk\n"
    "                                    is on when set\n"
    "  --web.query-ca-file=FILE          verify https against FILE's CAs (default the\n"
    "                                    system's CA store)\n"
    "  --web.query-basic-auth-user=USER  basic auth user ...\n"
    "  --web.query-basic-auth-password-file=FILE  ... and the file holding its password\n"
    "  --web.query-bearer-token-file=FILE  send the token in FILE as a bearer token\n"
    "\n"
    "push mode (for an appliance behind NAT): probe one appliance on a schedule\n"
    "and send its series by Prometheus remote write:\n"
    "  --push.url=URL                    the receiver's remote-write URL (http:// or\n"
    "                                    https://); push mode is on when set\n"
    "  --push.target=HOST[:PORT]         the appliance to probe (default 127.0.0.1:7081)\n"
    "  --push.interval=DURATION          time between probes (default 1m; 15s, 1m, 2h)\n"
    "  --push.job=NAME                   the series' job label (default tavrin)\n"
    "  --push.instance=NAME              the series' instance label (default the host's name)\n"
    "  --push.backlog=DURATION           probes kept while the receiver cannot be\n"
    "                                    reached (default 24h of probes)\n"
    "  --push.ca-file=FILE               verify https against FILE's CAs (default the\n"
    "                                    system's CA store; verification is always on)\n"
    "  --push.basic-auth-user=USER       basic auth user ...\n"
    "  --push.basic-auth-password-file=FILE  ... and the file holding its password\n"
    "  --push.bearer-token-file=FILE     send the token in FILE as a bearer token\n"
    "\n"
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
    static const char* const kFlags[] = {
        "--web.listen-address", "--probe.timeout", "--probe.allow", "--web.dashboard-dir",
        "--web.config.file", "--web.max-relays",
        "--web.query-url", "--web.query-ca-file", "--web.query-basic-auth-user",
        "--web.query-basic-auth-password-file", "--web.query-bearer-token-file",
        "--push.url", "--push.target", "--push.interval", "--push.job", "--push.instance",
        "--push.backlog", "--push.ca-file", "--push.basic-auth-user",
        "--push.basic-auth-password-file", "--push.bearer-token-file"};
    bool known = false;
    for (const char* flag : kFlags) known = known || name == flag;
    if (!known) return Usage(("unknown flag " + arg).c_str());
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
    } else if (name == "--web.dashboard-dir") {
      options.dashboard_dir = value;
    } else if (name.compare(0, 12, "--web.query-") == 0) {
      std::string* field =
          name == "--web.query-url"                 ? &options.store.url
          : name == "--web.query-ca-file"           ? &options.store.ca_file
          : name == "--web.query-basic-auth-user"   ? &options.store.credentials.basic_auth_user
          : name == "--web.query-bearer-token-file" ? &options.store.credentials.bearer_token_file
                                                    : &options.store.credentials.basic_auth_password_file;
      *field = value;
    } else if (name == "--push.interval" || name == "--push.backlog") {
      int64_t ms = 0;
      std::string err;
      if (!tavrin::ParseDuration(value, &ms, &err)) return Usage((name + ": " + err).c_str());
      (name == "--push.interval" ? options.push.interval_ms : options.push.backlog_ms) = ms;
    } else {
      std::string* field = name == "--push.url"        ? &options.push.url
                           : name == "--push.target"   ? &options.push.target
                           : name == "--push.job"      ? &options.push.job
                           : name == "--push.instance" ? &options.push.instance
                           : name == "--push.ca-file"  ? &options.push.ca_file
                           : name == "--push.basic-auth-user" ? &options.push.basic_auth_user
                           : name == "--push.basic-auth-password-file"
                               ? &options.push.basic_auth_password_file
                               : &options.push.bearer_token_file;
      *field = value;
    }
  }
  if (!options.push.url.empty()) {
    std::string err;
    if (!tavrin::CheckPushOptions(options.push, &err)) return Usage(err.c_str());
    if (options.push.instance.empty()) options.push.instance = tavrin::HostName();
  }
  if (!options.store.url.empty()) {
    std::string err;
    if (!tavrin::CheckStoreOptions(options.store, &err)) return Usage(err.c_str());
  } else if (!options.store.ca_file.empty() || !options.store.credentials.basic_auth_user.empty() ||
             !options.store.credentials.basic_auth_password_file.empty() ||
             !options.store.credentials.bearer_token_file.empty()) {
    return Usage("the --web.query-* flags need --web.query-url");
  }
  // One descriptor per probe and per scrape: use all the process may have.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return tavrin::Serve(options);
}
