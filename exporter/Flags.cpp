// Flags.cpp -- every flag of tavrin-exporter, declared once, and --help
// written from the declarations.

#include "Flags.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include "Duration.h"
#include "desk/HttpStoreReader.h"
#include "push/Pusher.h"
#include "web/Request.h"

namespace tavrin {

namespace {

// Opens --help, ahead of the sections Render adds from the declared flags.
const char kSynopsis[] =
    "usage: tavrin-exporter [flags]\n"
    "\n"
    "Prometheus exporter for Tavrin Music Server appliances (multi-target):\n"
    "GET /probe?target=HOST[:PORT] asks the appliance's monitor (port 7081 by\n"
    "default) for its statistics document and answers it as metrics.\n";

// The groups of --help, in its order: each flag names its group.
struct Section {
  const char* group;
  const char* heading;
};
// The last entry has an empty group. It collects the options CLI11 files under its own group
// "Options", which are --help and --version.
const Section kSections[] = {
    {"web", "web: what the exporter serves, and to whom"},
    {"probe", "probe: GET /probe?target=HOST[:PORT], and the dashboard's /ws"},
    {"desk",
     "the support desk (/fleet, /appliance): read the fleet from a central store"},
    {"push",
     "push mode (for an appliance behind NAT): probe one appliance on a schedule\n"
     "and send its series by Prometheus remote write"},
    {"", ""},  // --help and --version
};

// Reads one value of a flag into the options; returns why the value cannot
// be used, or "" when it was taken.
using Setter = std::function<std::string(const std::string& value)>;

// One flag with its value: name, the value's name in --help, its group, its
// help and the default --help shows (empty: none is shown). set is called
// for every value given, in order, so that the last one wins and a
// repeatable flag (set accumulates) sees each.
void Flag(CLI::App& app, const char* name, const char* value_name, const char* group,
          const char* help, const char* default_text, Setter set) {
  // The option has no callback of its own. Its value reaches Options only through the check below,
  // where a non-empty returned string fails the parse.
  CLI::Option* option = app.add_option(name, CLI::callback_t(), help, false);
  option->type_name(value_name)
      ->group(group)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->check(CLI::Validator(
          [set, name](std::string& value) {
            // CLI11 puts the flag's name before the reason; a reason that
            // names it already (the parsers shared with the rest of the
            // exporter do) does not say it twice.
            std::string why = set(value), prefix = name;
            // For example, "--push.url: must be https" comes back as "must be https", because the
            // flag's name is followed by ": ". "--push.url needs ..." loses the name and its blank
            // in the same way.
            for (const char* after : {": ", " "})
              if (why.compare(0, prefix.size() + strlen(after), prefix + after) == 0)
                return why.substr(prefix.size() + strlen(after));
            return why;
          },
          ""));
  // This is the text --help prints after the help, such as "the host's name". It need not be a
  // value the flag could take.
  if (*default_text) option->default_str(default_text);
}

// Takes any value, the empty one included.
Setter Text(std::string* field) {
  return [field](const std::string& value) {
    *field = value;
    return std::string();
  };
}

// An empty value is refused as "needs <what>" and leaves the field as it was.
Setter NonEmpty(std::string* field, const char* what) {
  return [field, what](const std::string& value) {
    if (value.empty()) return std::string("needs ") + what;
    *field = value;
    return std::string();
  };
}

// ParseDuration writes the field only when it succeeds, so a bad value leaves the earlier one in
// place.
Setter DurationMs(int64_t* field) {
  return [field](const std::string& value) {
    std::string err;
    return ParseDuration(value, field, &err) ? std::string() : err;
  };
}

void DeclareFlags(CLI::App& app, Options* o) {
  // The address is parsed only to check it. Options keeps the text as it was given.
  Flag(app, "--web.listen-address", "[HOST]:PORT", "web", "address to serve HTTP on", ":9781",
       [o](const std::string& value) {
         std::string host, err;
         int port = 0;
         if (!ParseListenAddress(value, &host, &port, &err)) return err;
         o->listen_address = value;
         return std::string();
       });
  Flag(app, "--web.config.file", "FILE", "web",
       "TLS and basic-auth users, in the Prometheus exporters' web configuration format", "",
       NonEmpty(&o->web_config_file, "a file name"));
  Flag(app, "--web.dashboard-dir", "DIR", "web", "the dashboard's and the desk's files",
       "/usr/share/tavrin-exporter/dashboard", Text(&o->dashboard_dir));
  Flag(app, "--web.max-relays", "N", "web", "dashboard connections through /ws at once", "64",
       [o](const std::string& value) {
         char* end = nullptr;
         long n = strtol(value.c_str(), &end, 10);
         // *end is non-zero when characters follow the digits, so "12x" is refused. An empty value
         // is refused before end is looked at. 0 is allowed.
         if (value.empty() || *end || n < 0 || n > 100000)
           return std::string("must be a number from 0 to 100000");
         o->max_relays = static_cast<int>(n);
         return std::string();
       });

  Flag(app, "--probe.timeout", "SECONDS", "probe", "upper bound of every probe's time-out", "30",
       [o](const std::string& value) {
         char* end = nullptr;
         double t = strtod(value.c_str(), &end);
         // !(t > 0) also refuses NaN, since every comparison with NaN is false. "inf" fails the
         // bound of 86400.
         if (value.empty() || *end || !(t > 0) || t > 86400)
           return std::string("must be a number of seconds above 0, at most 86400");
         o->probe_timeout = t;
         return std::string();
       });
  Flag(app, "--probe.allow", "CIDR", "probe",
       "probe only addresses in CIDR (repeatable; default: every address)", "",
       [o](const std::string& value) {
         std::string err;
         return o->allow.Add(value, &err) ? std::string() : err;
       });
  // TakeAll, set after the declaration, makes every --probe.allow reach allow.Add in turn, so the
  // list grows with each one.
  app.get_option("--probe.allow")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  StoreOptions* store = &o->store;
  Flag(app, "--web.query-url", "URL", "desk",
       "the store's query API (VictoriaMetrics or Prometheus; http:// or https://); the desk "
       "is on when set",
       "", Text(&store->url));
  Flag(app, "--web.query-ca-file", "FILE", "desk",
       "verify https against FILE's CAs (default the system's CA store)", "",
       Text(&store->ca_file));
  Flag(app, "--web.query-basic-auth-user", "USER", "desk", "basic auth user ...", "",
       Text(&store->credentials.basic_auth_user));
  Flag(app, "--web.query-basic-auth-password-file", "FILE", "desk",
       "... and the file holding its password", "",
       Text(&store->credentials.basic_auth_password_file));
  Flag(app, "--web.query-bearer-token-file", "FILE", "desk",
       "send the token in FILE as a bearer token", "",
       Text(&store->credentials.bearer_token_file));

  PushOptions* push = &o->push;
  Flag(app, "--push.url", "URL", "push",
       "the receiver's remote-write URL (http:// or https://); push mode is on when set", "",
       Text(&push->url));
  Flag(app, "--push.target", "HOST[:PORT]", "push", "the appliance to probe", "127.0.0.1:7081",
       Text(&push->target));
  Flag(app, "--push.interval", "DURATION", "push", "time between probes (15s, 1m, 2h)", "1m",
       DurationMs(&push->interval_ms));
  Flag(app, "--push.job", "NAME", "push", "the series' job label", "tavrin", Text(&push->job));
  // When the flag is not given, CheckTogether fills the instance label with HostName() in push
  // mode.
  Flag(app, "--push.instance", "NAME", "push", "the series' instance label", "the host's name",
       Text(&push->instance));
  Flag(app, "--push.backlog", "DURATION", "push",
       "probes kept while the receiver cannot be reached", "24h of probes",
       DurationMs(&push->backlog_ms));
  Flag(app, "--push.ca-file", "FILE", "push",
       "verify https against FILE's CAs (default the system's CA store; verification is "
       "always on)",
       "", Text(&push->ca_file));
  Flag(app, "--push.basic-auth-user", "USER", "push", "basic auth user ...", "",
       Text(&push->basic_auth_user));
  Flag(app, "--push.basic-auth-password-file", "FILE", "push",
       "... and the file holding its password", "", Text(&push->basic_auth_password_file));
  Flag(app, "--push.bearer-token-file", "FILE", "push",
       "send the token in FILE as a bearer token", "", Text(&push->bearer_token_file));
}

// The flags that only mean something together, checked once all are read;
// "" when they go together.
std::string CheckTogether(Options* o) {
  // Push mode is checked before the desk, and the first reason found is the one reported.
  std::string err;
  if (!o->push.url.empty()) {
    if (!CheckPushOptions(o->push, &err)) return err;
    // The host name is filled in only after the push flags pass, and only when --push.instance
    // gave none.
    if (o->push.instance.empty()) o->push.instance = HostName();
  }
  const StoreOptions& s = o->store;
  // Without --web.query-url, giving any of its companion flags is an error, not something quietly
  // ignored.
  if (!s.url.empty()) {
    if (!CheckStoreOptions(s, &err)) return err;
  } else if (!s.ca_file.empty() || !s.credentials.basic_auth_user.empty() ||
             !s.credentials.basic_auth_password_file.empty() ||
             !s.credentials.bearer_token_file.empty()) {
    return "the --web.query-* flags need --web.query-url";
  }
  return "";
}

// Words of text, wrapped to width with indent spaces before each line but
// the first.
std::string Wrapped(const std::string& text, size_t indent, size_t width) {
  // Splitting on whitespace also folds any line breaks and runs of blanks in the help into single
  // blanks.
  std::istringstream words(text);
  std::string out, word;
  size_t column = indent;
  bool first = true;
  while (words >> word) {
    // With indent 36 and width 79, a word goes to a new line when the blank plus the word would
    // reach past column 79. The first word never breaks, so a word longer than the space overruns
    // it.
    if (!first && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      column++;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out;
}

std::string Render(const CLI::App& app) {
  const size_t kColumn = 36, kWidth = 79;
  std::string out = kSynopsis;
  for (const Section& section : kSections) {
    out += "\n";
    if (*section.heading) out += std::string(section.heading) + ":\n";
    for (const CLI::Option* option : app.get_options()) {
      // An option goes in the section named by its group. The section with an empty group also
      // takes CLI11's default group "Options".
      if (option->get_group() != section.group &&
          !(!*section.group && option->get_group() == "Options"))
        continue;
      std::string name = option->get_name(false, false);
      // "=VALUE" is added only to options that take a value, so the bare flags --help and
      // --version show just their names.
      if (!option->get_type_name().empty() && option->get_expected_max() > 0)
        name += "=" + option->get_type_name();
      std::string help = option->get_description();
      if (!option->get_default_str().empty()) help += " (default " + option->get_default_str() + ")";
      std::string line = "  " + name;
      // A name that leaves room for two blanks before column 36 is padded out to it. "
      // --web.query-basic-auth-password-file=FILE" is 43 characters, so it gets two blanks and its
      // help starts on the same line.
      line += line.size() + 2 <= kColumn ? std::string(kColumn - line.size(), ' ') : "  ";
      out += line + Wrapped(help, kColumn, kWidth) + "\n";
    }
  }
  return out;
}

}  // namespace

// The options are a throwaway: nothing is parsed, so no check runs and nothing is written. --help
// can then be printed whatever the command line held.
std::string HelpText() {
  CLI::App app("", "tavrin-exporter");
  Options unused;
  DeclareFlags(app, &unused);
  // The same help and version flags as ParseFlags, so that Render lists them under the last,
  // unnamed section.
  app.set_help_flag("-h,--help", "show this and exit");
  app.add_flag("--version", "show the version and exit");
  return Render(app);
}

int ParseFlags(int argc, const char* const* argv, Options* options) {
  CLI::App app("", "tavrin-exporter");
  DeclareFlags(app, options);
  app.set_help_flag("-h,--help", "show this and exit");
  bool version = false;
  app.add_flag("--version", version, "show the version and exit");
  std::string err;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CLI11's own help text is replaced by the one rendered from the declarations.
    fputs(HelpText().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    err = e.what();
  }
  // --version counts only when the whole line parsed, so "--version --bad" exits 2.
  if (err.empty() && version) {
    printf("tavrin-exporter %s\n", kVersion);
    return 0;
  }
  // The flags that go together are checked only after a clean parse, and not after --help or
  // --version.
  if (err.empty()) err = CheckTogether(options);
  if (err.empty()) return -1;
  fprintf(stderr, "tavrin-exporter: %s\n\n%s", err.c_str(), HelpText().c_str());
  return 2;
}

}  // namespace tavrin
