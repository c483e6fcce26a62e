"""fleet_outage.py -- a fleet of pushing exporters, the store taken away and
brought back, and what arrived: for tests/push_outage_test.py and
scripts/bench-outage.

    with FleetOutage(exporters=50, interval=15) as fleet:
        fleet.wait_pushing()           # every exporter has had a push accepted
        fleet.stop_store()             # SIGTERM: the store flushes and ends
        fleet.start_store()            # the same data, listening again
        fleet.wait_drained(600)        # {name: seconds from the store's start
                                       # until its backlog was empty}
        fleet.findings()               # {name: what is wrong}: empty when every
                                       # probe is stored exactly once
        fleet.gate_requests            # [(time, requests so far)], each second
        fleet.stop_exporters()         # SIGTERM each: [(name, problem)]

Each exporter is the real tavrin-exporter in push mode in the fleet's
watcher, with the credential scripts/enrol-appliance made for it and the flags
debian/push/push-start makes from enrol-appliance's lines, probing an address
of its own that one stand-in process (scripts/appliance_stand_in.py, answering
the documented example document after 0.2 s, as a real monitor does) holds
for every appliance. The gate (vmauth with the shipped flags and TLS, a
certificate made at start) and the store (VictoriaMetrics with the shipped
flags) run in the watcher as tests/appliance/central.py starts them. A thread
in the watcher reads the gate's vmauth_user_requests_total every second.
"""

import http.client
import ipaddress
import json
import os
import signal
import ssl
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "appliance"))
from appliance import wait_for  # noqa: E402
from central import ADMIN_KEY, Central, GATE_CA, GATE_PORT, STORE_PORT  # noqa: E402
from document_schema import example_document  # noqa: E402
from exporter_fixture import Exporter  # noqa: E402
from fleet import Fleet, Member, in_namespace  # noqa: E402

STAND_IN = os.path.join(HERE, "..", "scripts", "appliance_stand_in.py")
FIRST_ADDRESS = ipaddress.ip_address("198.18.16.0")
FIRST_PORT = 9800
BACKLOG = "tavrin_exporter_push_backlog_probes"
PROBES = "tavrin_exporter_push_probes_total"
DROPPED = "tavrin_exporter_push_samples_dropped_total"


class FleetOutage:
    def __init__(self, exporters, interval):
        self.count, self.interval = exporters, interval
        self.fleet = None
        self.central = None
        self.exporters = {}        # name -> Exporter
        self.gate_requests = []    # [(time.time(), requests the gate has had)]
        self._sampling = threading.Event()

    def __enter__(self):
        self.fleet = Fleet([Member(boot=None, music=False)]).__enter__()
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._sampling.set()
        if self.fleet:
            self.fleet.close()
            self.fleet = None

    # --- the fleet ----------------------------------------------------------

    def _start(self):
        holder = self.fleet.members[0].app
        addresses = [str(FIRST_ADDRESS + i) for i in range(self.count)]
        holder.run("ip -batch -", input="".join("addr add %s/15 dev eth0\n" % a
                                                for a in addresses), check=True)
        holder.write("/tmp/document.json", example_document())
        stand_in = holder.spawn("/usr/bin/python3 %s /tmp/document.json --delay 0.2" % STAND_IN)
        if stand_in.popen.stdout.readline() != "ready\n":
            raise RuntimeError("stand-in did not start: " + stand_in.popen.stderr.read())
        watcher = self.fleet.watcher
        self.central = Central(watcher)
        self.central.start_store()
        self.central.start_gate(tls=True)
        threading.Thread(target=in_namespace, args=(watcher.pid, self._sample_gate),
                         daemon=True).start()
        for i, address in enumerate(addresses):
            name = "shop-%03d" % (i + 1)
            settings = self.central.enrol(name)
            password_file = "/tmp/%s.password" % name
            watcher.write(password_file, settings["PUSH_PASSWORD"], 0o600)
            self.exporters[name] = Exporter(
                self.fleet, "--push.url=%s --push.instance=%s --push.ca-file=%s "
                "--push.basic-auth-user=%s --push.basic-auth-password-file=%s "
                "--push.target=%s:7081 --push.interval=%ds" %
                (settings["PUSH_URL"], settings["PUSH_INSTANCE"], GATE_CA, settings["PUSH_USER"],
                 password_file, address, self.interval), port=FIRST_PORT + i)

    def _sample_gate(self):
        """Runs in the watcher's network namespace: the gate's request count
        each second, on one kept connection."""
        context = ssl.create_default_context(cadata=self.central.gate_ca)
        conn = None
        tick = time.time()
        while not self._sampling.is_set():
            try:
                conn = conn or http.client.HTTPSConnection("127.0.0.1", GATE_PORT, timeout=5,
                                                           context=context)
                conn.request("GET", "/metrics?authKey=" + ADMIN_KEY)
                text = conn.getresponse().read().decode()
                total = sum(float(line.rsplit(" ", 1)[1]) for line in text.split("\n")
                            if line.startswith("vmauth_user_requests_total{"))
                self.gate_requests.append((time.time(), total))
            except (OSError, http.client.HTTPException):
                conn = None
            tick += 1
            time.sleep(max(0, tick - time.time()))

    def metrics(self, name):
        """An exporter's own series: {"name{labels}": float}."""
        return {k: float(v) for k, v in self.exporters[name].own_metrics().items()}

    def wait_pushing(self, timeout=120):
        """Waits until every exporter has had a push accepted."""
        for name in self.exporters:
            wait_for(lambda: self.metrics(name).get("tavrin_exporter_push_samples_total", 0) > 0,
                     timeout, 0.5, "%s never had a push accepted" % name)

    # --- the store ----------------------------------------------------------

    def stop_store(self):
        store = self.central.processes.pop("victoria-metrics")
        store.signal(signal.SIGTERM)
        store.wait(timeout=60)

    def start_store(self):
        self.central.start_store()

    def backlogs(self):
        return {name: self.metrics(name)[BACKLOG] for name in self.exporters}

    def wait_drained(self, timeout):
        """Polls every exporter's backlog; returns {name: seconds from now
        until its backlog first read empty} (a probe waits in the backlog
        only while it is sent, so each empties once its outage has gone out)."""
        start = time.monotonic()
        drained = {}
        while len(drained) < len(self.exporters):
            for name in sorted(set(self.exporters) - set(drained)):
                if self.metrics(name)[BACKLOG] == 0:
                    drained[name] = time.monotonic() - start
            if len(drained) < len(self.exporters) and time.monotonic() - start > timeout:
                raise AssertionError("backlogs not drained after %d s: %s" % (timeout, {
                    n: self.metrics(n)[BACKLOG] for n in self.exporters if n not in drained}))
            time.sleep(0.2)
        return drained

    # --- what arrived -------------------------------------------------------

    def stored(self):
        """{instance: [timestamp ms of each tavrin_probe_success sample]}."""
        self.central.request(STORE_PORT, "GET", "/internal/force_flush")
        status, body = self.central.request(STORE_PORT, "GET", "/api/v1/export?" +
                                            urllib.parse.urlencode(
                                                {"match[]": "tavrin_probe_success"}))
        if status != 200:
            raise RuntimeError("export: HTTP %d %s" % (status, body[:300]))
        out = {}
        for line in body.split("\n"):
            if line.strip():
                row = json.loads(line)
                out.setdefault(row["metric"].get("instance"), []).extend(row["timestamps"])
        return out

    def findings(self, outage=None, attempts=30):
        """{name: problem} for every appliance whose probes are not in the
        store exactly once: each probe it made (its probes total) stored, no
        timestamp twice, none more than 1.5 intervals after the one before,
        nothing dropped, and with outage=(start, end) in seconds since the
        epoch, a probe every interval through it. A probe is counted when it
        starts and pushed about 0.2 s later, so an exporter is judged only by
        a round in which it started no probe from a second before the
        store's export until after it, with an empty backlog at both ends."""
        problems, pending = {}, set(self.exporters)
        for _ in range(attempts):
            before = {name: self.metrics(name) for name in pending}
            time.sleep(1)
            stored = self.stored()
            after = {name: self.metrics(name) for name in pending}
            for name in sorted(pending):
                a, b = before[name], after[name]
                if a[PROBES] != b[PROBES] or a[BACKLOG] or b[BACKLOG]:
                    continue
                pending.discard(name)
                problem = self._judge(b, sorted(stored.get(name, [])), outage)
                if problem:
                    problems[name] = problem
            if not pending:
                return problems
        for name in pending:
            problems[name] = "never quiet: a probe made or waiting at every reading"
        return problems

    def _judge(self, metrics, stamps, outage):
        made = int(metrics[PROBES])
        dropped = sum(v for k, v in metrics.items() if k.startswith(DROPPED))
        twice = len(stamps) - len(set(stamps))
        gaps = [b - a for a, b in zip(stamps, stamps[1:]) if b - a > 1500 * self.interval]
        problem = []
        if len(stamps) != made:
            problem.append("%d probes made, %d stored" % (made, len(stamps)))
        if twice:
            problem.append("%d timestamps stored twice" % twice)
        if gaps:
            problem.append("gaps of %s ms" % gaps)
        if dropped:
            problem.append("%d samples dropped" % dropped)
        if outage:
            during = [t for t in stamps if outage[0] * 1000 <= t <= outage[1] * 1000]
            expected = int((outage[1] - outage[0]) / self.interval) - 1
            if len(during) < expected:
                problem.append("%d probes stored from the outage, %d expected" %
                               (len(during), expected))
        return "; ".join(problem)

    def stop_exporters(self):
        """SIGTERM to each exporter: [(name, problem)] of those that did not
        end with status 0 or wrote a sanitizer report."""
        out = []
        for name, exporter in self.exporters.items():
            status = exporter.stop()
            reports = exporter.sanitizer_reports()
            if status != 0 or reports:
                out.append((name, "status %s %s" % (status, "\n".join(reports[:5]))))
        return out

    # --- the gate's load ----------------------------------------------------

    def rates(self, start, end):
        """[requests the gate had in each second from start to end] (seconds
        since the epoch), from the samples taken each second."""
        samples = [(t, n) for t, n in self.gate_requests if start <= t <= end + 1]
        return [b[1] - a[1] for a, b in zip(samples, samples[1:])]

