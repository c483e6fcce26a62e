#!/usr/bin/python3
"""A real Prometheus scrapes tavrin-exporter, which probes real `vigild -z`
daemons, and answers queries with the right values.

The fleet (tests/appliance/fleet.py): a healthy appliance, one whose Hubstation
does not answer, one with the music service's port closed and one stopped. In
the watcher namespace run the exporter and Prometheus (127.0.0.1 there, its data
in the watcher's private /tmp). Prometheus' configuration is the shipped example
prometheus/prometheus.yml with its relabelling and alert rules, only with the
appliances' file and 2 s intervals instead of 60 s, so that the test also shows
that the rules' metric names are the ones the exporter exposes.
"""

import json
import os
import sys
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "appliance"))
from appliance import TAVRIN_BIN, wait_for  # noqa: E402
from fleet import Fleet, Member, UPDATELEVEL, VERSION  # noqa: E402

PROMETHEUS_DIR = os.path.join(os.path.dirname(HERE), "prometheus")
EXPORTER_PORT = 9781
PROMETHEUS_PORT = 9090
GIB = 1 << 30


def test_config(appliances_file):
    """The example configuration, with fast intervals and this test's files."""
    with open(os.path.join(PROMETHEUS_DIR, "prometheus.yml")) as f:
        text = f.read()
    replacements = [
        ("scrape_interval: 60s", "scrape_interval: 2s"),
        ("scrape_timeout: 10s", "scrape_timeout: 2s"),
        ("evaluation_interval: 60s", "evaluation_interval: 2s"),
        ("- tavrin.rules.yml", "- " + os.path.join(PROMETHEUS_DIR, "tavrin.rules.yml")),
        ("- appliances.yml", "- " + appliances_file),
        ("replacement: 127.0.0.1:9781", "replacement: 127.0.0.1:%d" % EXPORTER_PORT),
    ]
    for old, new in replacements:
        if text.count(old) != 1:
            raise AssertionError("prometheus.yml no longer holds %r once" % old)
        text = text.replace(old, new)
    return text


class PrometheusFleetTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet([Member(), Member(hubstation=False), Member(music=False),
                           Member(boot=None)]).__enter__()
        try:
            cls.healthy, cls.silent_hub, cls.no_music, cls.stopped = \
                [m.address for m in cls.fleet.members]
            watcher = cls.fleet.watcher
            watcher.write("/tmp/appliances.yml", "- targets: [%s]\n" %
                          ", ".join(m.address for m in cls.fleet.members))
            watcher.write("/tmp/prometheus.yml", test_config("/tmp/appliances.yml"))
            cls.exporter = watcher.spawn("%s/tavrin-exporter --web.listen-address=127.0.0.1:%d"
                                         % (TAVRIN_BIN, EXPORTER_PORT))
            cls.prometheus = watcher.spawn(
                "prometheus --config.file=/tmp/prometheus.yml "
                "--storage.tsdb.path=$(mktemp -d) --web.listen-address=127.0.0.1:%d "
                "> /tmp/prometheus.log 2>&1" % PROMETHEUS_PORT)
            cls.fleet.wait_listening(EXPORTER_PORT)
            cls.fleet.wait_listening(PROMETHEUS_PORT, timeout=60)
            # It listens before its storage is ready, and answers 503 until then.
            wait_for(lambda: cls.fleet.http_get(PROMETHEUS_PORT, "/-/ready")[0] == 200, 60, 0.2,
                     "Prometheus did not become ready")
        except BaseException:
            cls.fleet.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.fleet.close()

    def query(self, expr):
        """{instance: value} of an instant query."""
        status, _, body = self.fleet.http_get(
            PROMETHEUS_PORT, "/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
        answer = json.loads(body)
        self.assertEqual((200, "success"), (status, answer["status"]), body)
        return {r["metric"].get("instance"): float(r["value"][1])
                for r in answer["data"]["result"]}

    def wait_query(self, expr, expected, timeout=120):
        """Waits until the query answers exactly expected ({instance: value})."""
        seen = {}

        def matches():
            seen["last"] = self.query(expr)
            return seen["last"] == expected
        try:
            wait_for(matches, timeout, 0.5)
        except AssertionError:
            self.fail("%s: expected %s, last answer %s\nexporter stderr:\n%s" %
                      (expr, expected, seen.get("last"), self.exporter_err()))

    def exporter_err(self):
        if self.exporter.popen.poll() is None:
            return "(still running)"
        return self.exporter.popen.stderr.read()[-3000:]

    def test_prometheus_sees_every_appliance_through_the_exporter(self):
        everyone = {m.address: 1.0 for m in self.fleet.members}
        # The first complete document comes after the collector's first pass.
        self.wait_query("tavrin_probe_success",
                        {self.healthy: 1, self.silent_hub: 1, self.no_music: 1,
                         self.stopped: 0})
        # The exporter answered every scrape, the stopped appliance's too.
        self.wait_query('up{job="tavrin"}', everyone)
        self.wait_query('up{job="tavrin-exporter"}', {"127.0.0.1:%d" % EXPORTER_PORT: 1})
        running = (self.healthy, self.silent_hub, self.no_music)
        cases = [
            ("tavrin_music_service_up", {self.healthy: 1, self.silent_hub: 1, self.no_music: 0}),
            ('tavrin_ping_loss_ratio{peer="hubstation"}',
             {self.healthy: 0, self.silent_hub: 1, self.no_music: 0}),
            ('tavrin_ping_loss_ratio{peer="internet"}', {a: 0 for a in running}),
            ('tavrin_build_info{version="%s",updatelevel="%s"}' % (VERSION, UPDATELEVEL),
             {a: 1 for a in running}),
            ("tavrin_disk_free_bytes", {a: 25 * GIB for a in running}),
            ("tavrin_disk_used_bytes", {a: 3 * GIB for a in running}),
            ('tavrin_measurement_failed{member="hubstation"}', {a: 0 for a in running}),
            ('tavrin_measurement_failed{member="disk"}', {a: 0 for a in running}),
            ('tavrin_tasks{state="zombie"}', {a: 0 for a in running}),
        ]
        for expr, expected in cases:
            with self.subTest(expr):
                self.wait_query(expr, expected)
        # Round-trip times: real pings on the bridge, well under a second, and
        # none for the Hubstation that answers nothing.
        rtt = self.query('tavrin_ping_rtt_seconds{peer="hubstation",stat="avg"}')
        self.assertEqual({self.healthy, self.no_music}, set(rtt))
        self.assertTrue(all(0 < v < 1 for v in rtt.values()), rtt)
        cores = self.query("tavrin_cpu_cores")
        self.assertEqual(set(running), set(cores))
        self.assertTrue(all(v >= 1 for v in cores.values()), cores)
        self.assertTrue(all(0 < v < 1e7 for v in self.query("tavrin_uptime_seconds").values()))

    def test_alert_rules_see_the_faults(self):
        # "for" is minutes long: the alerts stay pending, each for its appliance.
        cases = [
            ("TavrinApplianceUnreachable", {self.stopped}),
            ("TavrinMusicServiceDown", {self.no_music}),
            ("TavrinHubstationUnreachable", {self.silent_hub}),
        ]
        for alert, instances in cases:
            with self.subTest(alert):
                self.wait_query('ALERTS{alertname="%s",alertstate="pending"}' % alert,
                                {i: 1 for i in instances})
        # Nothing else is wrong in the fleet.
        self.wait_query('count by (instance) (ALERTS{alertname!~"%s"})' %
                        "|".join(alert for alert, _ in cases), {}, timeout=10)


if __name__ == "__main__":
    unittest.main()
