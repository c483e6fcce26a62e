"""exporter_fixture.py -- tavrin-exporter running in a fleet's watcher
(tests/appliance/fleet.py), and what its tests read back from it.

    with Fleet([Member()]) as fleet:
        exporter = Exporter(fleet, "--probe.timeout=60")
        status, headers, body = exporter.get("/probe?target=198.18.1.1")
        exporter.series(body)         # {"name{labels}": value}
        exporter.stop()               # SIGTERM; asserts a clean exit

A test class whose tests share one fleet and one exporter derives from
ExporterCase:

    class SomeTest(ExporterCase):
        @classmethod
        def fleet_members(cls):
            return [Member(), Member(music=False)]

        @classmethod
        def set_up_fleet(cls):    # the fleet has started
            cls.exporter = Exporter(cls.fleet, "--probe.timeout=60")
"""

import os
import re
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "appliance"))
from appliance import TAVRIN_BIN, wait_for  # noqa: E402
from fleet import Fleet, Member  # noqa: E402,F401  (re-exported)

EXPORTER = TAVRIN_BIN + "/tavrin-exporter"
PORT = 9781
ERR = "/tmp/exporter.err"
METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8"


class Exporter:
    def __init__(self, fleet, arguments="", port=PORT, env=None):
        self.fleet = fleet
        self.port = port
        self.err_path = "%s.%d" % (ERR, port)
        self.process = fleet.watcher.spawn(
            "%s --web.listen-address=127.0.0.1:%d %s 2> %s" %
            (EXPORTER, port, arguments, self.err_path), env=env)
        fleet.wait_listening(port)

    def get(self, path, headers=None, timeout=90, method="GET"):
        return self.fleet.http_get(self.port, path, headers, timeout, method)

    def probe(self, target, timeout=None, debug=False):
        """(series, body text) of a successful HTTP answer to a probe."""
        headers = {"X-Prometheus-Scrape-Timeout-Seconds": str(timeout)} if timeout else {}
        path = "/probe?target=%s%s" % (target, "&debug=true" if debug else "")
        status, head, body = self.get(path, headers)
        if status != 200:
            raise AssertionError("probe of %s answered %d: %r" % (target, status, body))
        text = body.decode()
        return series(text), text

    def wait_document(self, target, timeout=90):
        """Probes target until it answers a complete document (the monitor's
        first measurement takes a few seconds after it starts)."""
        return wait_for(lambda: (lambda s: s if s[0].get("tavrin_probe_success") == "1" else None)(
            self.probe(target, timeout=30)), timeout, 0.5,
            "%s never answered a complete document" % target)

    def own_metrics(self):
        status, head, body = self.get("/metrics")
        assert status == 200, status
        return series(body.decode())

    def rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def err(self):
        return self.fleet.watcher.read(self.err_path)

    def sanitizer_reports(self):
        return [line for line in self.err().split("\n")
                if re.search(r"Sanitizer|runtime error:", line)]

    def stop(self):
        """Ends it with SIGTERM; returns its exit status (None when it had
        ended before, with its standard error printed)."""
        if self.process.popen.poll() is not None:
            sys.stderr.write("the exporter had ended with status %s:\n%s\n" %
                             (self.process.popen.returncode, self.err()))
            return None
        self.process.signal(signal.SIGTERM)
        try:
            status, _, _ = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise AssertionError("the exporter did not end on SIGTERM")
        return status


def stop_exporters(fleet, exporters):
    """Ends each exporter with SIGTERM, then closes the fleet; each must
    have ended with status 0 and no sanitizer report."""
    try:
        statuses = [e.stop() for e in exporters]
        reports = [r for e in exporters for r in e.sanitizer_reports()]
    finally:
        fleet.close()
    assert statuses == [0] * len(statuses), "exit statuses %s" % statuses
    assert not reports, "\n".join(reports)


class ExporterCase(unittest.TestCase):
    """Starts a fleet of fleet_members() before the class's tests, then its
    set_up_fleet (which makes cls.exporter), then waits for the monitors; the
    fleet is closed when any of that fails. After the tests the exporter ends
    on SIGTERM with status 0 and no sanitizer report, and the fleet is
    closed."""

    @classmethod
    def fleet_members(cls):
        raise NotImplementedError("fleet_members gives the fleet's Members")

    @classmethod
    def set_up_fleet(cls):
        raise NotImplementedError("set_up_fleet makes cls.exporter")

    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet(cls.fleet_members())
        cls.fleet.start()
        try:
            cls.set_up_fleet()
            cls.fleet.wait_monitors()
        except BaseException:
            cls.fleet.close()
            raise

    @classmethod
    def tearDownClass(cls):
        stop_exporters(cls.fleet, [cls.exporter])


def series(text):
    """The series of an exposition text: {"name{labels}": "value"}."""
    out = {}
    for line in text.split("\n"):
        if not line or line.startswith("#"):
            continue
        key, value = line.rsplit(" ", 1)
        out[key] = value
    return out


def promtool_check(fleet, text):
    """promtool check metrics on text, run in the watcher: (status, output)."""
    result = fleet.watcher.run("promtool check metrics", input=text)
    return result.returncode, result.stdout + result.stderr
