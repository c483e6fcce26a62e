// Metrics.cpp -- the statistics document mapped to the exporter's series.

#include "probe/Metrics.h"

#include <picojson.h>
#include <prometheus/gauge.h>
#include <prometheus/text_serializer.h>

#include <cmath>
#include <sstream>

#include "probe/Document.h"

namespace tavrin {

namespace {

// The member under name when it is an object, else null; a member that holds -1, a string or any
// other non-object counts as absent.
const picojson::object* ObjectMember(const picojson::object& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || !it->second.is<picojson::object>()) return nullptr;
  return &it->second.get<picojson::object>();
}

// The number under name, unless it is missing, not a number or the failure
// value -1: a member that holds no measurement gives no series.
bool Number(const picojson::object& o, const char* name, double* value) {
  auto it = o.find(name);
  if (it == o.end() || !it->second.is<double>()) return false;
  double v = it->second.get<double>();
  // v == -1 is the failure value; isfinite keeps NaN and infinities out of the samples, so such a
  // member gives no series either.
  if (v == -1 || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// 1 when the member holds the failure value -1, 0 when it holds anything
// else, -1 (no series) when it is missing.
int Failed(const picojson::object& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end()) return -1;
  // Only the number -1 marks a failure: cpu:{...} or a string gives 0, cpu:-1 gives 1.
  return it->second.is<double>() && it->second.get<double>() == -1 ? 1 : 0;
}

// The string under name, passed through ValidUtf8 so it can stand in a label value; a missing or
// non-string member gives an empty label, which still makes a series.
std::string String(const picojson::object& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || !it->second.is<std::string>()) return "";
  return ValidUtf8(it->second.get<std::string>());
}

using GaugeFamily = prometheus::Family<prometheus::Gauge>;

// Builds a gauge family with this name and help and registers it on *r, returning the family so
// that callers can add labelled samples.
GaugeFamily& Gauge(prometheus::Registry* r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(*r);
}

// Precondition: doc has object members network, services and system, as ReadStatistics checks
// before calling; the three dereferences below rely on it. Each value that Number rejects yields
// no sample.
void AddSeries(const picojson::object& doc, prometheus::Registry* r) {
  const picojson::object& network = *ObjectMember(doc, "network");
  const picojson::object& services = *ObjectMember(doc, "services");
  const picojson::object& system = *ObjectMember(doc, "system");
  static const char* const kPeers[] = {"gateway", "hubstation", "internet"};

  // Both families are registered once, before the loop; each peer that is an object adds samples
  // labelled with its name.
  auto& loss = Gauge(r, "tavrin_ping_loss_ratio", "Share of the pings to the peer that were lost (0 to 1).");
  auto& rtt = Gauge(r, "tavrin_ping_rtt_seconds", "Round-trip time of the pings to the peer.");
  for (const char* peer : kPeers) {
    const picojson::object* ping = ObjectMember(network, peer);
    if (!ping) continue;
    double v;
    bool all_lost = false;
    // Loss is a percentage: 25 becomes a ratio of 0.25, 100 becomes 1.
    if (Number(*ping, "Loss", &v)) {
      loss.Add({{"peer", peer}}).Set(v / 100);
      // No reply came back: the times the appliance reports (0) measure nothing.
      all_lost = v >= 100;
    }
    // A peer that lost every ping gets no round-trip series at all.
    if (all_lost) continue;
    static const struct { const char* member; const char* stat; } kStats[] = {
        {"Min", "min"}, {"Avg", "avg"}, {"Max", "max"}};
    // Times are in milliseconds: Min 18.25 becomes 0.01825 s.
    for (const auto& s : kStats)
      if (Number(*ping, s.member, &v)) rtt.Add({{"peer", peer}, {"stat", s.stat}}).Set(v / 1000);
  }

  const picojson::object* cpu = ObjectMember(system, "cpu");
  // A cpu member that is missing or -1 is replaced by an empty object, so every lookup below finds
  // nothing and no load, core, task or uptime series appears.
  static const picojson::object kEmpty;
  if (!cpu) cpu = &kEmpty;
  double v;
  static const struct { const char* member; const char* name; const char* help; } kLoads[] = {
      {"Avg1", "tavrin_load1", "Load average over 1 minute."},
      {"Avg5", "tavrin_load5", "Load average over 5 minutes."},
      {"Avg15", "tavrin_load15", "Load average over 15 minutes."}};
  for (const auto& l : kLoads)
    if (Number(*cpu, l.member, &v)) Gauge(r, l.name, l.help).Add({}).Set(v);
  if (Number(*cpu, "Cores", &v)) Gauge(r, "tavrin_cpu_cores", "Processor cores.").Add({}).Set(v);
  auto& tasks = Gauge(r, "tavrin_tasks", "Tasks by state, as top counts them.");
  static const struct { const char* member; const char* state; } kTasks[] = {
      {"Tasks_Running", "running"}, {"Tasks_Sleeping", "sleeping"},
      {"Tasks_Zombie", "zombie"}, {"Tasks_Total", "all"}};
  for (const auto& t : kTasks)
    if (Number(*cpu, t.member, &v)) tasks.Add({{"state", t.state}}).Set(v);
  if (Number(*cpu, "Uptime", &v))
    Gauge(r, "tavrin_uptime_seconds", "Time since the appliance booted.").Add({}).Set(v);

  const picojson::object* disk = ObjectMember(system, "disk");
  if (disk) {
    // Used and Free are in GiB: Used 3 becomes 3 × 1073741824 = 3221225472 bytes.
    const double kGiB = 1073741824.0;
    if (Number(*disk, "Used", &v))
      Gauge(r, "tavrin_disk_used_bytes", "Used space of the system disk.").Add({}).Set(v * kGiB);
    if (Number(*disk, "Free", &v))
      Gauge(r, "tavrin_disk_free_bytes", "Free space of the system disk.").Add({}).Set(v * kGiB);
  }

  // Only a JSON boolean makes a sample; any other type, or no member, gives none.
  auto tms = system.find("serviceTMS");
  if (tms != system.end() && tms->second.is<bool>())
    Gauge(r, "tavrin_music_service_up", "1 when the music service answers on its port 9000.")
        .Add({})
        .Set(tms->second.get<bool>() ? 1 : 0);

  // Always one sample of value 1, even when both labels are empty.
  Gauge(r, "tavrin_build_info", "The appliance's web-services version and update level; always 1.")
      .Add({{"version", String(services, "version")}, {"updatelevel", String(services, "updatelevel")}})
      .Set(1);

  auto& failed = Gauge(r, "tavrin_measurement_failed",
                       "1 when the appliance could not measure the member, else 0.");
  // A peer, cpu or disk member present in any form gets 0 or 1; an absent one gives no sample,
  // because Failed returns -1.
  for (const char* peer : kPeers) {
    int f = Failed(network, peer);
    if (f >= 0) failed.Add({{"member", peer}}).Set(f);
  }
  for (const char* member : {"cpu", "disk"}) {
    int f = Failed(system, member);
    if (f >= 0) failed.Add({{"member", member}}).Set(f);
  }
}

}  // namespace

// Checks in order: parseable within the nesting bound, an object, then all three categories as
// objects; only then are series added. why may be null, as in ProbeFamilies.
bool ReadStatistics(const std::string& text, prometheus::Registry* registry, std::string* why) {
  picojson::value value;
  std::string reason;
  if (!ReadDocument(text, &value, &reason)) {
    if (why) *why = reason;
    return false;
  }
  if (!value.is<picojson::object>()) {
    if (why) *why = "JSON but not an object";
    return false;
  }
  const picojson::object& doc = value.get<picojson::object>();
  std::string missing;
  // Collects every missing category, in fixed order and joined by commas: a document with only
  // network gives "services, system".
  for (const char* category : {"network", "services", "system"}) {
    if (!ObjectMember(doc, category)) missing += std::string(missing.empty() ? "" : ", ") + category;
  }
  if (!missing.empty()) {
    if (why) *why = "partial document, no object for " + missing;
    return false;
  }
  // With a null registry this is only a check, which is how ProbeSession::Receive uses it.
  if (registry) AddSeries(doc, registry);
  return true;
}

std::string ProbeExposition(bool success, double duration_seconds, const std::string* document) {
  return Exposition(ProbeFamilies(success, duration_seconds, document));
}

std::vector<prometheus::MetricFamily> ProbeFamilies(bool success, double duration_seconds,
                                                   const std::string* document) {
  // A fresh registry for each call. Success and duration are registered before any document
  // series, so they come first in the output. The result of ReadStatistics is ignored: an
  // incomplete document just adds nothing, and success comes from the caller, not from the
  // document.
  prometheus::Registry registry;
  Gauge(&registry, "tavrin_probe_success", "1 when a complete statistics document arrived in time.")
      .Add({})
      .Set(success ? 1 : 0);
  Gauge(&registry, "tavrin_probe_duration_seconds", "Time from connect to the document, or to giving up.")
      .Add({})
      .Set(duration_seconds);
  if (document) ReadStatistics(*document, &registry, nullptr);
  return registry.Collect();
}

std::string Exposition(const std::vector<prometheus::MetricFamily>& families) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

std::string ValidUtf8(const std::string& text) {
  // U+FFFD, the replacement character, in its UTF-8 bytes.
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    size_t length = 0;
    unsigned int min = 0;
    unsigned int code = 0;
    // NUL is valid UTF-8 but is replaced as well, as the header promises.
    if (c == 0) {
      out += kReplacement;
      i++;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, code = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code = c & 0x07, min = 0x10000;
    }
    // Catches sequences cut off at the end: 0xC3 as the last byte has i + 2 > n.
    bool ok = length > 0 && i + length <= n;
    // Gathers six payload bits per continuation byte: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    for (size_t k = 1; ok && k < length; k++) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else code = (code << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are invalid.
    if (ok && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) ok = false;
    // ED A0 80 decodes to 0xD800, a surrogate, and C0 AF decodes to 0x2F, below the minimum 0x80;
    // both fail here.
    if (ok) {
      out.append(text, i, length);
      i += length;
    } else {
      // Only the lead byte is consumed, so its continuation bytes are then met alone and each
      // replaced: ED A0 80 gives three U+FFFD.
      out += kReplacement;
      i++;
    }
  }
  return out;
}

}  // namespace tavrin
