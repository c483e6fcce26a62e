#!/usr/bin/python3
"""tavrin-exporter against servers that misbehave on the websocket port
(tests/bad_appliances.py: garbage, a wrong or missing subprotocol, a frame
that never ends, megabytes of text, a flood of small texts, silence, the
monitor's own HTTP/0.9 "Hello World"), and many probes in flight at once: each bad target ends its
own probe with success 0 and a reason, memory stays bounded, and slow
targets never hold up the answers of a healthy appliance.
"""
# labels: threads

import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from exporter_fixture import Exporter, ExporterCase, Member, promtool_check, series  # noqa: E402
from bad_appliances import BEHAVIOURS, MEGABYTES  # noqa: E402

SILENT_PROBES = 60


class BadAppliancesTest(ExporterCase):
    @classmethod
    def fleet_members(cls):
        return [Member()]

    @classmethod
    def set_up_fleet(cls):
        cls.healthy = cls.fleet.members[0].address
        cls.servers = cls.fleet.watcher.spawn("/usr/bin/python3 %s/bad_appliances.py 127.0.0.1" % HERE)
        if cls.servers.popen.stdout.readline().strip() != "ready":
            raise RuntimeError("bad appliances did not start: " + cls.servers.popen.stderr.read())
        cls.exporter = Exporter(cls.fleet, "--probe.timeout=60")

    def debug_probe(self, behaviour, timeout=5.5):
        status, head, body = self.exporter.get(
            "/probe?target=127.0.0.1:%d&debug=true" % BEHAVIOURS[behaviour],
            {"X-Prometheus-Scrape-Timeout-Seconds": str(timeout)})
        self.assertEqual(200, status)
        logs, metrics = body.decode().split("\nMetrics that would have been returned:\n")
        return logs, series(metrics)

    def test_each_bad_target_ends_its_probe_with_a_reason(self):
        cases = {
            # Depending on the bytes, the library refuses them at once or
            # waits for the end of a header that never comes.
            "garbage": "probe failed: ",
            "hello_world": "probe failed: time-out of 5.000 s reached after connecting, before "
                           "the handshake was answered",
            "wrong_subprotocol": "probe failed: connect or handshake failed: \"HS: PROTOCOL malformed\"",
            "no_subprotocol": "probe failed: handshake answered with subprotocol \"\", not \"monitoring\"",
            "endless_frame": "probe failed: message longer than 262144 bytes",
            "megabytes": "probe failed: message longer than 262144 bytes",
            "endless_fragments": "probe failed: message longer than 262144 bytes",
            "silent": "probe failed: time-out of 5.000 s reached after connecting, before the "
                      "handshake was answered",
            "closes": "probe failed: the appliance closed the connection",
            "flood": "more messages skipped without a line of their own\n",
        }
        for behaviour, reason in cases.items():
            with self.subTest(behaviour):
                logs, metrics = self.debug_probe(behaviour)
                self.assertIn(reason, logs)
                self.assertEqual("0", metrics["tavrin_probe_success"])
                self.assertNotIn("complete statistics document", logs)
                if behaviour in ("garbage", "hello_world", "silent"):
                    self.assertNotIn("websocket handshake done", logs)
                if behaviour == "flood":
                    self.assertIn("probe failed: time-out of 5.000 s reached after the handshake, "
                                  "before a complete document", logs)
                    self.assertLess(len(logs), 12000)
        # A handshake that names another subprotocol, or none, is no monitor.
        for behaviour in ("wrong_subprotocol", "no_subprotocol"):
            logs, _ = self.debug_probe(behaviour)
            self.assertNotIn("websocket handshake done", logs)
        # Without debug the failed probes are plain metrics.
        status, head, body = self.exporter.get("/probe?target=127.0.0.1:%d" % BEHAVIOURS["garbage"])
        code, output = promtool_check(self.fleet, body.decode())
        self.assertEqual(0, code, output)
        self.assertEqual({"tavrin_probe_success", "tavrin_probe_duration_seconds"},
                         set(series(body.decode())))

    def test_memory_stays_bounded(self):
        # AddressSanitizer keeps freed memory in quarantine, where it counts as
        # resident: this exporter keeps almost none, so that its resident size
        # shows what it holds.
        options = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": (options + ":" if options else "") + "quarantine_size_mb=1"}
        exporter = Exporter(self.fleet, "--probe.timeout=60", port=9783, env=env)
        try:
            def round_of_bad_probes():
                for behaviour in ("megabytes", "endless_frame", "endless_fragments", "flood"):
                    status, head, body = exporter.get(
                        "/probe?target=127.0.0.1:%d&debug=true" % BEHAVIOURS[behaviour],
                        {"X-Prometheus-Scrape-Timeout-Seconds": "2"})
                    self.assertEqual(200, status)
                    self.assertIn(b"\ntavrin_probe_success 0\n", body)
            round_of_bad_probes()
            before = exporter.rss_kib()
            for _ in range(3):
                round_of_bad_probes()
            growth = exporter.rss_kib() - before
            # Each round sends more than MEGABYTES MiB of text; a probe keeps
            # at most one message of 256 KiB.
            self.assertLess(growth, 8 * 1024, "resident memory grew by %d KiB after %d rounds of "
                            "%d MiB" % (growth, 3, MEGABYTES))
        finally:
            status = exporter.stop()
            reports = exporter.sanitizer_reports()
        self.assertEqual(0, status)
        self.assertEqual([], reports)

    def test_ends_cleanly_on_sigterm_with_probes_in_flight(self):
        exporter = Exporter(self.fleet, "--probe.timeout=60", port=9784)
        errors = []

        def probe(target):
            try:
                exporter.get("/probe?target=%s" % target, timeout=30)
            except OSError as e:  # the exporter ends while it waits
                errors.append(e)

        targets = ["127.0.0.1:%d" % BEHAVIOURS["silent"], "127.0.0.1:%d" % BEHAVIOURS["flood"],
                   "unresolvable.invalid", self.healthy]
        threads = [threading.Thread(target=probe, args=(t,)) for t in targets * 3]
        for t in threads:
            t.start()
        from appliance import wait_for
        wait_for(lambda: float(exporter.own_metrics()["tavrin_exporter_probes_in_flight"]) >= 6,
                 30, 0.05, "no probes in flight")
        status = exporter.stop()
        for t in threads:
            t.join(30)
        self.assertEqual(0, status)
        self.assertEqual([], exporter.sanitizer_reports())

    def test_silent_targets_do_not_delay_a_healthy_one(self):
        self.exporter.wait_document(self.healthy)
        answers = []
        lock = threading.Lock()

        def probe(kind, target, timeout):
            status, head, body = self.exporter.get(
                "/probe?target=%s" % target, {"X-Prometheus-Scrape-Timeout-Seconds": str(timeout)})
            with lock:
                answers.append((kind, time.monotonic(), status, series(body.decode())))

        silent = "127.0.0.1:%d" % BEHAVIOURS["silent"]
        threads = [threading.Thread(target=probe, args=("silent", silent, 20.5))
                   for _ in range(SILENT_PROBES)]
        for t in threads:
            t.start()
        # Every silent probe is in flight before the healthy ones start.
        from appliance import wait_for
        wait_for(lambda: float(self.exporter.own_metrics()["tavrin_exporter_probes_in_flight"])
                 >= SILENT_PROBES, 30, 0.1, "the silent probes are not all in flight")
        healthy = [threading.Thread(target=probe, args=("healthy", self.healthy, 20.5))
                   for _ in range(5)]
        for t in healthy:
            t.start()
        for t in threads + healthy:
            t.join(120)

        self.assertEqual(SILENT_PROBES + 5, len(answers))
        for kind, _, status, s in answers:
            self.assertEqual(200, status)
            self.assertEqual("1" if kind == "healthy" else "0", s["tavrin_probe_success"], kind)
        # Each healthy answer came while every silent probe was still waiting
        # for its deadline.
        last_healthy = max(at for kind, at, _, _ in answers if kind == "healthy")
        first_silent = min(at for kind, at, _, _ in answers if kind == "silent")
        self.assertLess(last_healthy, first_silent)
        self.assertEqual([], [s["tavrin_probe_duration_seconds"] for kind, _, _, s in answers
                              if kind == "silent" and float(s["tavrin_probe_duration_seconds"]) < 20])


if __name__ == "__main__":
    unittest.main()
