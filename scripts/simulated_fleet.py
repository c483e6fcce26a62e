"""simulated_fleet.py -- a fleet of simulated Tavrin appliances watched by a
real Prometheus through tavrin-exporter (pull), or pushing through the gate
into the central store (--push), with the Alertmanager and a webhook printer,
for a person to look at.

    python3 scripts/simulated_fleet.py [--push] [--appliances N] [--port PORT]
                                       [--alertmanager-port PORT] [--desk-port PORT]
                                       [--stop-music] [--scrape-interval SECONDS]

N appliances (tests/appliance/fleet.py: each in namespaces of its own, with an
address from 198.18.0.0/15, booted through the launcher with the doubles of
scripts/appliance-files, the real `vigild -z` started by the launcher) and a
watcher namespace beside them that runs tavrin-exporter and Prometheus
(Debian's 2.42) on its own 127.0.0.1, Prometheus' data in the watcher's private
/tmp. Prometheus' port is relayed to the host's 127.0.0.1:PORT (9090), where
its web UI and query API answer. Prometheus' configuration is the example
prometheus/prometheus.yml with its alert rules; only the scrape interval is
shorter (15 s), since the appliances are simulated and their pings cost nothing.

With --push, every appliance runs tavrin-exporter in push mode beside its
monitor instead: each is enrolled with scripts/enrol-appliance (its name,
appliance-1, appliance-2, ..., is its instance label), gets the printed lines
as /etc/default/tavrin-exporter-push, is started from it by the packaged
debian/push/push-start as its unit would, and pushes every SECONDS through vmauth
(the gate, 198.18.0.1:8427 in the watcher) into VictoriaMetrics; vmalert
evaluates the same rules against the store. The store's query API is relayed
to the host's 127.0.0.1:PORT (8428); Debian's VictoriaMetrics has no web UI,
so the support desk stands in for it: a tavrin-exporter in the watcher with
--web.query-url reading the store, its /fleet relayed to the host's
127.0.0.1:DESK_PORT (9781). Without --push the same desk reads Prometheus.

Both forms run the Alertmanager (central/alertmanager.yml, its UI relayed to
127.0.0.1:9093) and the webhook printer it notifies: each notice is printed
as it comes, lines starting "notification |". After the first data a table
per appliance is printed, read back through the query API of Prometheus or
the store, and again every minute; --stop-music stops the last appliance's
music service after the first table, so that a notice comes. Ctrl-C ends it
all: the namespaces, every process in them and the stored data go. Run as
root.
"""

import argparse
import json
import os
import signal
import sys
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "appliance"))
from appliance import TAVRIN_BIN, wait_for  # noqa: E402
from central import ALERTMANAGER_PORT, Central, STORE_PORT, start_pusher  # noqa: E402
from fleet import Fleet, WATCHER  # noqa: E402
from port_relay import start_relay  # noqa: E402

PROMETHEUS_DIR = os.path.join(ROOT, "prometheus")
EXPORTER_PORT = 9781
PROMETHEUS_PORT = 9090  # inside the watcher
GIB = 1 << 30


def prometheus_config(interval, appliances_file):
    """The example configuration with this fleet's file and interval."""
    with open(os.path.join(PROMETHEUS_DIR, "prometheus.yml")) as f:
        text = f.read()
    timeout = min(10, interval)
    for old, new in [("scrape_interval: 60s", "scrape_interval: %ds" % interval),
                     ("scrape_timeout: 10s", "scrape_timeout: %ds" % timeout),
                     ("evaluation_interval: 60s", "evaluation_interval: %ds" % interval),
                     ("- tavrin.rules.yml",
                      "- " + os.path.join(PROMETHEUS_DIR, "tavrin.rules.yml")),
                     ("- appliances.yml", "- " + appliances_file)]:
        text = text.replace(old, new)
    return text


# --- reading Prometheus back --------------------------------------------------

class Queries:
    def __init__(self, fleet, port=PROMETHEUS_PORT):
        self.fleet = fleet
        self.port = port

    def vector(self, expr):
        """[(labels, value)] of an instant query."""
        status, _, body = self.fleet.http_get(
            self.port, "/api/v1/query?" + urllib.parse.urlencode({"query": expr}),
            timeout=30)
        try:
            answer = json.loads(body)
        except ValueError:
            answer = {}
        if status != 200 or answer.get("status") != "success":
            raise RuntimeError("query %r: HTTP %d %s" % (expr, status, body[:300]))
        return [(r["metric"], float(r["value"][1])) for r in answer["data"]["result"]]

    def by_instance(self, expr):
        return {labels.get("instance"): value for labels, value in self.vector(expr)}


def fmt_loss(values, instance):
    parts = []
    for peer in ("gateway", "hubstation", "internet"):
        value = values[peer].get(instance)
        parts.append("-" if value is None else "%d%%" % round(value * 100))
    return "/".join(parts)


def table(queries, instances):
    q = queries.by_instance
    up = q('up{job="tavrin"}')
    success = q("tavrin_probe_success")
    took = q("tavrin_probe_duration_seconds")
    music = q("tavrin_music_service_up")
    loss = {peer: q('tavrin_ping_loss_ratio{peer="%s"}' % peer)
            for peer in ("gateway", "hubstation", "internet")}
    rtt = q('tavrin_ping_rtt_seconds{peer="internet",stat="avg"}')
    load1 = q("tavrin_load1")
    tasks = q('tavrin_tasks{state="all"}')
    zombies = q('tavrin_tasks{state="zombie"}')
    free = q("tavrin_disk_free_bytes")
    used = q("tavrin_disk_used_bytes")
    uptime = q("tavrin_uptime_seconds")
    version = {labels.get("instance"): "%s (%s)" % (labels.get("version"),
                                                    labels.get("updatelevel"))
               for labels, _ in queries.vector("tavrin_build_info")}
    alerts = {}
    for labels, _ in queries.vector('ALERTS{alertstate="firing"}'):
        alerts.setdefault(labels.get("instance"), []).append(labels["alertname"])

    def get(values, instance, form):
        value = values.get(instance)
        return "-" if value is None else form(value)

    rows = [("appliance", "up", "probe", "took", "music", "loss gw/hub/inet", "inet rtt",
             "load1", "tasks", "zombies", "disk free/used", "uptime", "version", "alerts")]
    for i in instances:
        rows.append((
            i, get(up, i, lambda v: "%d" % v),
            get(success, i, lambda v: "ok" if v == 1 else "FAILED"),
            get(took, i, lambda v: "%.0f ms" % (v * 1000)),
            get(music, i, lambda v: "up" if v == 1 else "DOWN"),
            fmt_loss(loss, i),
            get(rtt, i, lambda v: "%.2f ms" % (v * 1000)),
            get(load1, i, lambda v: "%.2f" % v),
            get(tasks, i, lambda v: "%d" % v),
            get(zombies, i, lambda v: "%d" % v),
            "%s/%s GiB" % (get(free, i, lambda v: "%.0f" % (v / GIB)),
                           get(used, i, lambda v: "%.0f" % (v / GIB))),
            get(uptime, i, lambda v: "%d s" % v),
            version.get(i, "-"),
            ",".join(sorted(alerts.get(i, []))) or "-"))
    widths = [max(len(r[c]) for r in rows) for c in range(len(rows[0]))]
    return "\n".join("  ".join(cell.ljust(w) for cell, w in zip(r, widths)).rstrip()
                     for r in rows)


# --- the whole -------------------------------------------------------------------

def stopped(signo, frame):
    raise KeyboardInterrupt


def start_pull(fleet, central, args):
    watcher = fleet.watcher
    watcher.write("/tmp/appliances.yml", "- targets:\n" +
                  "".join("    - %s\n" % m.address for m in fleet.members))
    watcher.write("/tmp/prometheus.yml",
                  prometheus_config(args.scrape_interval, "/tmp/appliances.yml"))
    # The exporter Prometheus scrapes is also the desk, reading Prometheus.
    watcher.spawn("%s/tavrin-exporter --web.listen-address=127.0.0.1:%d %s "
                  "> /tmp/exporter.log 2>&1" % (TAVRIN_BIN, EXPORTER_PORT,
                                                desk_flags(PROMETHEUS_PORT)))
    watcher.spawn("prometheus --config.file=/tmp/prometheus.yml "
                  "--storage.tsdb.path=$(mktemp -d /tmp/prometheus-data.XXXXXX) "
                  "--web.listen-address=127.0.0.1:%d > /tmp/prometheus.log 2>&1"
                  % PROMETHEUS_PORT)
    fleet.wait_listening(EXPORTER_PORT)
    fleet.wait_listening(PROMETHEUS_PORT, timeout=60)
    return [m.address for m in fleet.members]


def desk_flags(store_port):
    """The support desk's flags: the store it reads, the pages, and the
    fleet's addresses for the links to live dashboards."""
    return ("--web.query-url=http://127.0.0.1:%d --web.dashboard-dir=%s "
            "--probe.allow=198.18.0.0/15" % (store_port, os.path.join(ROOT, "dashboard")))


def start_push(fleet, central, args):
    """Store, gate, vmalert in the watcher; each appliance enrolled and its
    exporter pushing. Returns the instance names."""
    central.start_store()
    central.start_gate(tls=True)
    central.start_vmalert(os.path.join(PROMETHEUS_DIR, "tavrin.rules.yml"),
                          "%ds" % args.scrape_interval)
    names = []
    for index, member in enumerate(fleet.members, 1):
        name = "appliance-%d" % index
        settings = central.enrol(name)
        start_pusher(member.app, settings, "%ds" % args.scrape_interval)
        names.append(name)
    # The names resolve in the watcher, so the desk reaches each appliance and
    # links its live dashboard, as it would on a network where they do.
    hosts = fleet.watcher.read("/etc/hosts")
    fleet.watcher.write("/etc/hosts", hosts + "".join(
        "%s %s\n" % (m.address, n) for m, n in zip(fleet.members, names)))
    fleet.watcher.spawn("%s/tavrin-exporter --web.listen-address=127.0.0.1:%d %s "
                        "> /tmp/desk.log 2>&1" % (TAVRIN_BIN, EXPORTER_PORT, desk_flags(STORE_PORT)))
    fleet.wait_listening(EXPORTER_PORT)
    return names


def main(argv):
    parser = argparse.ArgumentParser(description="A simulated fleet of Tavrin appliances "
                                     "in a real Prometheus, or pushing into the central "
                                     "store.")
    parser.add_argument("--push", action="store_true",
                        help="the appliances push through the gate into VictoriaMetrics")
    parser.add_argument("--appliances", type=int, default=3, metavar="N",
                        help="how many appliances (default 3)")
    parser.add_argument("--port", type=int,
                        help="the host's 127.0.0.1 port for Prometheus (default 9090) or, "
                             "with --push, the store (default 8428)")
    parser.add_argument("--alertmanager-port", type=int, default=9093,
                        help="the host's 127.0.0.1 port for the Alertmanager (default 9093)")
    parser.add_argument("--desk-port", type=int, default=9781,
                        help="the host's 127.0.0.1 port for the support desk (default 9781)")
    parser.add_argument("--stop-music", action="store_true",
                        help="after the first table, stop the last appliance's music "
                             "service, so that a notice arrives")
    parser.add_argument("--scrape-interval", type=int, default=15, metavar="SECONDS",
                        help="Prometheus' scrape interval, or the push interval (default 15)")
    args = parser.parse_args(argv[1:])
    if not 1 <= args.appliances <= 1000:
        parser.error("--appliances must be between 1 and 1000")
    if args.port is None:
        args.port = 8428 if args.push else 9090
    if os.geteuid() != 0:
        raise SystemExit("the simulated fleet needs root (namespaces); run it with sudo")

    print("starting %d appliances (198.18.1.1 on), each booting through the launcher ..." %
          args.appliances, flush=True)
    # SIGTERM (kill, timeout) ends it all as Ctrl-C does.
    signal.signal(signal.SIGTERM, stopped)
    fleet = Fleet.of(args.appliances, boot="launcher")
    relays = []
    try:
        fleet.start()
        watcher = fleet.watcher
        central = Central(watcher, address=WATCHER)
        central.start_alertmanager(show=lambda line: print(line, flush=True))
        if args.push:
            instances = start_push(fleet, central, args)
            inner_port, what = STORE_PORT, "the store"
        else:
            instances = start_pull(fleet, central, args)
            inner_port, what = PROMETHEUS_PORT, "Prometheus"
        # The UIs, relayed to the host's 127.0.0.1.
        for host_port, port, option in [(args.port, inner_port, "--port"),
                                         (args.alertmanager_port, ALERTMANAGER_PORT,
                                          "--alertmanager-port"),
                                         (args.desk_port, EXPORTER_PORT, "--desk-port")]:
            relays.append(start_relay(
                watcher.pid, host_port, port,
                cannot_listen="cannot listen on the host's 127.0.0.1:%d (%s); choose another "
                              "with " + option,
                new_session=True))
        if args.push:
            print("the appliances push every %d s through vmauth (%s:8427) into "
                  "VictoriaMetrics; vmalert evaluates prometheus/tavrin.rules.yml"
                  % (args.scrape_interval, WATCHER))
            print("support desk: http://127.0.0.1:%d/fleet  (every appliance from the store; "
                  "the store's query API: http://127.0.0.1:%d/api/v1/query?query=tavrin_probe_success)"
                  % (args.desk_port, args.port))
        else:
            print("tavrin-exporter and Prometheus run in the watcher (198.18.0.1); "
                  "Prometheus scrapes every %d s" % args.scrape_interval)
            print("Prometheus UI: http://127.0.0.1:%d/  (e.g. /graph?g0.expr=tavrin_probe_success)"
                  % args.port)
            print("support desk: http://127.0.0.1:%d/fleet  (the same appliances, read from "
                  "Prometheus)" % args.desk_port)
        print("Alertmanager UI: http://127.0.0.1:%d/  (notices go to the webhook printer, "
              "printed below as \"notification |\")" % args.alertmanager_port)
        print("waiting for the first data (each monitor's first measurement takes about "
              "10 s) ... Ctrl-C ends it all", flush=True)

        queries = Queries(fleet, inner_port)
        count = len(instances)

        def all_answered():
            try:  # Prometheus answers 503 until its storage is ready
                values = queries.by_instance("tavrin_probe_success").values()
            except (RuntimeError, OSError):
                return False
            return len([v for v in values if v == 1]) == count
        try:
            wait_for(all_answered, max(120, 3 * args.scrape_interval + count), 1)
        except AssertionError:
            print("not every appliance answered yet; the table shows what %s has" % what)
        while True:
            print("\n%s  read back from %s\n%s" % (time.strftime("%H:%M:%S"), what,
                                                   table(queries, instances)),
                  flush=True)
            if args.stop_music:
                args.stop_music = False
                fleet.members[-1].stop_music()
                print("\nstopped the music service of %s: TavrinMusicServiceDown fires "
                      "after the rule's 5 minutes, and its notice follows" % instances[-1],
                      flush=True)
            time.sleep(60)
    except KeyboardInterrupt:
        print("\nending the fleet ...", flush=True)
    finally:
        # A second Ctrl-C, or timeout's signal to the whole process group
        # after the one to this process, must not cut the clean-up short:
        # the appliances' folders would stay behind.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        for relay_process in relays:
            relay_process.kill()
            relay_process.wait()
        fleet.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
