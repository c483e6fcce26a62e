#!/usr/bin/python3
# labels: threads
"""tavrin-exporter against real monitors: four appliances of a fleet, each
with the real `vigild -z` (one healthy, one whose Hubstation does not answer,
one with the music service's port closed) or none (a stopped appliance); the
exporter runs in the fleet's watcher, as a Prometheus server beside it would
reach it. Its answers go through promtool check metrics.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exporter_fixture import (Exporter, ExporterCase, Member, METRICS_TYPE,  # noqa: E402
                              promtool_check, series)

HEALTHY, SILENT_HUBSTATION, MUSIC_DOWN, STOPPED = range(4)
DASHBOARD = "/tmp/dashboard"
PEERS = ("gateway", "hubstation", "internet")


class ExporterFleetTest(ExporterCase):
    @classmethod
    def fleet_members(cls):
        return [Member(), Member(hubstation=False), Member(music=False), Member(boot=None)]

    @classmethod
    def set_up_fleet(cls):
        cls.address = [m.address for m in cls.fleet.members]
        cls.fleet.watcher.write("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n"
                                "%s appliance-one appliance-one.example\n"
                                "%s appliance-two\n" % (cls.address[0], cls.address[1]))
        cls.exporter = Exporter(cls.fleet, "--probe.timeout=60 --web.dashboard-dir=" + DASHBOARD)

    def assertValidExposition(self, text):
        status, output = promtool_check(self.fleet, text)
        self.assertEqual(0, status, "promtool check metrics: %s\n%s" % (output, text))

    def test_healthy_appliance_gives_every_metric(self):
        found, text = self.exporter.wait_document(self.address[HEALTHY])
        status, head, body = self.exporter.get("/probe?target=%s" % self.address[HEALTHY],
                                               {"X-Prometheus-Scrape-Timeout-Seconds": "10"})
        self.assertEqual(200, status)
        self.assertEqual(METRICS_TYPE, head["content-type"])
        text = body.decode()
        self.assertValidExposition(text)
        s = series(text)
        self.assertEqual("1", s["tavrin_probe_success"])
        self.assertLess(0, float(s["tavrin_probe_duration_seconds"]))
        self.assertLess(float(s["tavrin_probe_duration_seconds"]), 10)
        for peer in PEERS:
            self.assertEqual("0", s['tavrin_ping_loss_ratio{peer="%s"}' % peer])
            rtt = [float(s['tavrin_ping_rtt_seconds{peer="%s",stat="%s"}' % (peer, stat)])
                   for stat in ("min", "avg", "max")]
            self.assertTrue(0 < rtt[0] <= rtt[1] <= rtt[2] < 1, (peer, rtt))
            self.assertEqual("0", s['tavrin_measurement_failed{member="%s"}' % peer])
        for name in ("tavrin_load1", "tavrin_load5", "tavrin_load15"):
            self.assertGreaterEqual(float(s[name]), 0)
        self.assertEqual(str(os.cpu_count()), s["tavrin_cpu_cores"])
        tasks = {state: int(s['tavrin_tasks{state="%s"}' % state])
                 for state in ("running", "sleeping", "zombie", "all")}
        self.assertGreaterEqual(tasks["all"], tasks["running"] + tasks["sleeping"])
        self.assertLess(0, float(s["tavrin_uptime_seconds"]))
        self.assertEqual(str(3 << 30), s["tavrin_disk_used_bytes"])
        self.assertEqual(str(25 << 30), s["tavrin_disk_free_bytes"])
        self.assertEqual("1", s["tavrin_music_service_up"])
        self.assertEqual("1", s['tavrin_build_info{updatelevel="2",version="1.1.1.14"}'])
        for member in ("cpu", "disk"):
            self.assertEqual("0", s['tavrin_measurement_failed{member="%s"}' % member])

    def test_failing_appliances_show_what_failed(self):
        s, text = self.exporter.wait_document(self.address[SILENT_HUBSTATION])
        self.assertValidExposition(text)
        # Every ping to the Hubstation is lost: a loss of 1 and no times.
        self.assertEqual("1", s['tavrin_ping_loss_ratio{peer="hubstation"}'])
        self.assertFalse([k for k in s if k.startswith('tavrin_ping_rtt_seconds{peer="hubstation"')])
        self.assertEqual("0", s['tavrin_ping_loss_ratio{peer="gateway"}'])
        self.assertEqual("1", s["tavrin_music_service_up"])

        s, text = self.exporter.wait_document(self.address[MUSIC_DOWN])
        self.assertEqual("0", s["tavrin_music_service_up"])
        self.assertEqual("0", s['tavrin_ping_loss_ratio{peer="hubstation"}'])

        # A stopped appliance refuses the connection: the probe ends at once.
        status, head, body = self.exporter.get("/probe?target=%s&debug=true" % self.address[STOPPED])
        self.assertEqual(200, status)
        text = body.decode()
        self.assertIn("connecting to %s port 7081" % self.address[STOPPED], text)
        self.assertIn("probe failed: connect or handshake failed", text)
        s, text = self.exporter.probe(self.address[STOPPED])
        self.assertEqual({"tavrin_probe_success", "tavrin_probe_duration_seconds"}, set(s))
        self.assertEqual("0", s["tavrin_probe_success"])
        self.assertLess(float(s["tavrin_probe_duration_seconds"]), 5)
        self.assertValidExposition(text)

    def test_debug_shows_what_the_probe_saw(self):
        self.exporter.wait_document(self.address[HEALTHY])
        status, head, body = self.exporter.get("/probe?target=%s:7081&debug=true" %
                                               self.address[HEALTHY])
        self.assertEqual(200, status)
        self.assertEqual("text/plain; charset=utf-8", head["content-type"])
        text = body.decode()
        logs, metrics = text.split("\nMetrics that would have been returned:\n")
        order = ["probing \"%s:7081\" with a time-out of 15.000 s" % self.address[HEALTHY],
                 "connecting to %s port 7081" % self.address[HEALTHY],
                 "websocket handshake done, subprotocol monitoring",
                 "sent statscache", "bytes: a complete statistics document"]
        at = [logs.find(line) for line in order]
        self.assertNotIn(-1, at, logs)
        self.assertEqual(sorted(at), at, logs)
        self.assertEqual("1", series(metrics)["tavrin_probe_success"])

    def test_host_names_are_resolved(self):
        s, text = self.exporter.wait_document("appliance-one.example:7081")
        self.assertEqual("1", s["tavrin_music_service_up"])
        status, head, body = self.exporter.get("/probe?target=nowhere.invalid&debug=true")
        self.assertEqual(200, status)
        self.assertIn("probe failed: cannot resolve nowhere.invalid", body.decode())

    def test_bad_targets_get_400_with_a_reason(self):
        cases = [
            ("", "target parameter is missing"),
            ("?debug=true", "target parameter is missing"),
            ("?target=", "target is empty"),
            ("?target=http://%s" % self.address[HEALTHY], "target has a scheme"),
            ("?target=%s/stats" % self.address[HEALTHY], "target has a path"),
            ("?target=user:pw@%s" % self.address[HEALTHY], "target has user info"),
            ("?target=%s:70810" % self.address[HEALTHY], "target port is not a number"),
            ("?target=%s:0" % self.address[HEALTHY], "target port is not a number"),
            ("?target=bad_name", "target host holds a character a host name cannot hold"),
            ("?target=a%0d%0aX:1", "request has an encoded CR, LF or NUL byte"),
            ("?target=a%20b", "target host holds a character"),
            ("?target=a&target=b", "target parameter given more than once"),
        ]
        for query, reason in cases:
            status, head, body = self.exporter.get("/probe" + query)
            self.assertEqual(400, status, query)
            text = body.decode()
            self.assertTrue(text.startswith(reason), (query, text))
            self.assertEqual(1, text.count("\n"), text)
            self.assertTrue(text.endswith("\n"))

    def test_encoded_nul_never_reaches_a_probe(self):
        # The library drops such a request, or the exporter refuses it.
        try:
            status, head, body = self.exporter.get("/probe?target=%s%%00.example&debug=true" %
                                                   self.address[HEALTHY])
        except ConnectionError:
            return
        self.assertEqual(400, status, body)

    def test_allow_list_refuses_every_other_address(self):
        guarded = Exporter(self.fleet, "--probe.allow=%s/32 --probe.allow=192.0.2.0/24" %
                           self.address[HEALTHY], port=9782)
        try:
            status, head, body = guarded.get("/probe?target=%s" % self.address[MUSIC_DOWN])
            self.assertEqual(403, status)
            self.assertEqual("target address %s is not allowed by --probe.allow\n" %
                             self.address[MUSIC_DOWN], body.decode())
            # A name is checked by the address it resolves to.
            status, head, body = guarded.get("/probe?target=appliance-two")
            self.assertEqual(403, status)
            self.assertIn(self.address[SILENT_HUBSTATION], body.decode())
            s, text = guarded.wait_document(self.address[HEALTHY])
            self.assertEqual("1", s["tavrin_probe_success"])
            s, text = guarded.wait_document("appliance-one")
            self.assertEqual("1", s["tavrin_probe_success"])
            own = guarded.own_metrics()
            self.assertEqual("2", own['tavrin_exporter_probes_total{outcome="refused"}'])
        finally:
            status = guarded.stop()
            reports = guarded.sanitizer_reports()
        self.assertEqual(0, status)
        self.assertEqual([], reports)

    def test_own_metrics(self):
        self.exporter.probe(self.address[STOPPED])
        status, head, body = self.exporter.get("/metrics")
        self.assertEqual(200, status)
        self.assertEqual(METRICS_TYPE, head["content-type"])
        text = body.decode()
        self.assertValidExposition(text)
        s = series(text)
        self.assertLessEqual(1, float(s['tavrin_exporter_probes_total{outcome="failure"}']))
        self.assertIn('tavrin_exporter_probes_total{outcome="success"}', s)
        self.assertLessEqual(1, int(s["tavrin_exporter_probe_duration_seconds_count"]))
        self.assertIn('tavrin_exporter_probe_duration_seconds_bucket{le="+Inf"}', s)
        self.assertEqual("0", s["tavrin_exporter_probes_in_flight"])
        self.assertLess(1 << 20, float(s["process_resident_memory_bytes"]))
        self.assertLess(0, float(s["process_cpu_seconds_total"]))
        self.assertLess(3, int(s["process_open_fds"]))
        self.assertEqual(s["process_max_fds"], self.fleet.watcher.run(
            "sh -c 'ulimit -Hn'").stdout.strip())
        start = float(s["process_start_time_seconds"])
        self.assertTrue(time.time() - 600 < start < time.time(), start)

    def test_pages_and_dashboard_files(self):
        watcher = self.fleet.watcher
        watcher.remove(DASHBOARD)
        # Without the dashboard, "/" is a small landing page.
        status, head, body = self.exporter.get("/")
        self.assertEqual(200, status)
        self.assertEqual("text/html; charset=utf-8", head["content-type"])
        self.assertIn(b'href="/metrics"', body)
        self.assertIn(b"/probe?target=", body)
        # ... which says where the page's files were looked for and which
        # flag names another folder.
        self.assertIn(("<code>%s</code>" % DASHBOARD).encode(), body)
        self.assertIn(b"--web.dashboard-dir", body)
        status, head, body = self.exporter.get("/dashboard.js")
        self.assertEqual(404, status)

        files = {"index.html": ("text/html; charset=utf-8", "<html>dashboard</html>"),
                 "dashboard.js": ("text/javascript; charset=utf-8", "let x = 1;"),
                 "dashboard.css": ("text/css; charset=utf-8", "body {}"),
                 "uplot/uPlot.iife.min.js": ("text/javascript; charset=utf-8", "var uPlot;"),
                 "uplot/uPlot.min.css": ("text/css; charset=utf-8", ".uplot {}")}
        for name, (_, content) in files.items():
            watcher.write(DASHBOARD + "/" + name, content)
        watcher.write(DASHBOARD + "/secret.txt", "not served")
        for name, (content_type, content) in files.items():
            path = "/" if name == "index.html" else "/" + name
            status, head, body = self.exporter.get(path)
            self.assertEqual((200, content_type, content.encode()),
                             (status, head["content-type"], body), path)
        status, head, body = self.exporter.get("/?target=%s" % self.address[HEALTHY])
        self.assertEqual((200, b"<html>dashboard</html>"), (status, body))
        status, head, body = self.exporter.get("/", method="HEAD")
        self.assertEqual((200, b""), (status, body))
        for path in ("/secret.txt", "/uplot/", "/../etc/passwd", "/probe/x", "/nothing"):
            status, head, body = self.exporter.get(path)
            self.assertEqual(404, status, path)


if __name__ == "__main__":
    unittest.main()
