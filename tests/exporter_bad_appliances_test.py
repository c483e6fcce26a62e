#!/usr/bin/python3
"""tavrin-exporter against servers that misbehave on the websocket port
(tests/bad_appliances.py: garbage, a wrong, missing or NUL-carrying
subprotocol, a redirect, a frame that never ends, megabytes of text, a
document nested 50 000 levels deep, a flood of small texts, silence, the
monitor's own HTTP/0.9 "Hello World"), against hostile requests on its own
port (bodies, pipelined or not, other methods, upgrades, over-long heads),
and many probes in flight at once: each bad target ends its own probe with
success 0 and a reason, each hostile request gets its answer while the
exporter keeps serving and ends on SIGTERM with nothing leaked, memory stays
bounded, and slow targets never hold up the answers of a healthy appliance.
"""
# labels: threads

import os
import socket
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
        # The redirect points at the healthy appliance: followed, it would
        # give a complete document.
        cls.servers = cls.fleet.watcher.spawn("/usr/bin/python3 %s/bad_appliances.py 127.0.0.1 %s:7081"
                                              % (HERE, cls.healthy))
        if cls.servers.popen.stdout.readline().strip() != "ready":
            raise RuntimeError("bad appliances did not start: " + cls.servers.popen.stderr.read())
        cls.exporter = Exporter(cls.fleet, "--probe.timeout=60")

    def debug_probe(self, behaviour, timeout="5.5"):
        status, head, body = self.exporter.get(
            "/probe?target=127.0.0.1:%d&debug=true" % BEHAVIOURS[behaviour],
            {"X-Prometheus-Scrape-Timeout-Seconds": timeout})
        self.assertEqual(200, status)
        logs, metrics = body.decode().split("\nMetrics that would have been returned:\n")
        return logs, series(metrics)

    def test_each_bad_target_ends_its_probe_with_a_reason(self):
        cases = {
            # Depending on the bytes, the library refuses them at once or
            # waits for the end of a header that never comes.
            "garbage": "probe failed: ",
            # Refused before the parser, whose recursion it would overflow.
            "nested": "probe failed: text message 1 of 250001 bytes: nested deeper than 16 "
                      "levels",
            # (the library keeps the bytes after the NUL as NULs)
            "nul_subprotocol": "probe failed: handshake answered with subprotocol "
                               "\"monitoring\\x00",
            # Followed, it would reach an address --probe.allow never saw.
            "redirect": "probe failed: handshake answered with a redirect (status 302) to "
                        "\"ws://%s:7081/\", not followed" % self.healthy,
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
                if behaviour in ("garbage", "hello_world", "silent", "nul_subprotocol",
                                 "redirect"):
                    self.assertNotIn("websocket handshake done", logs)
                if behaviour == "flood":
                    self.assertIn("probe failed: time-out of 5.000 s reached after the handshake, "
                                  "before a complete document", logs)
                    self.assertLess(len(logs), 12000)
        # A handshake that names another subprotocol, or none, is no monitor.
        for behaviour in ("wrong_subprotocol", "no_subprotocol"):
            logs, _ = self.debug_probe(behaviour)
            self.assertNotIn("websocket handshake done", logs)
        # A scrape time-out too small for a double is the smallest time-out.
        logs, metrics = self.debug_probe("silent", timeout="5e-324")
        self.assertIn("with a time-out of 0.100 s", logs)
        self.assertLess(float(metrics["tavrin_probe_duration_seconds"]), 1)
        # Without debug the failed probes are plain metrics.
        status, head, body = self.exporter.get("/probe?target=127.0.0.1:%d" % BEHAVIOURS["garbage"])
        code, output = promtool_check(self.fleet, body.decode())
        self.assertEqual(0, code, output)
        self.assertEqual({"tavrin_probe_success", "tavrin_probe_duration_seconds"},
                         set(series(body.decode())))

    def exchange(self, exporter, request, seconds=5):
        """Sends request on a new connection; returns (the answers' status
        lines with their header fields as {name: value}, whether the
        exporter closed the connection within seconds)."""
        sock = self.fleet.connect(exporter.port)
        sock.sendall(request)
        data, closed = b"", False
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                sock.settimeout(max(0.01, deadline - time.monotonic()))
                piece = sock.recv(65536)
                if not piece:
                    closed = True
                    break
                data += piece
        except socket.timeout:
            pass
        finally:
            sock.close()
        answers = []
        while b"\r\n\r\n" in data:
            head, data = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            fields = dict((k.strip().lower(), v.strip()) for k, v in
                          (line.split(":", 1) for line in lines[1:] if ":" in line))
            data = data[int(fields.get("content-length", "0")):]
            answers.append((lines[0], fields))
        return answers, closed

    def test_hostile_requests_are_answered_and_the_exporter_lives(self):
        exporter = Exporter(self.fleet, "--probe.timeout=60", port=9785)
        upgrade = (b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
        # (request, the status of each answer, the connection closes after them)
        cases = {
            # A GET and a POST with its body in one segment: the library
            # read the POST's head as its body and looped for ever.
            "pipelined POST with a body": (
                b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
                b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
                [404, 405], True),
            "POST with a body": (
                b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", [405], True),
            "POST without a body": (b"POST /probe?target=x HTTP/1.1\r\nHost: x\r\n\r\n", [405], False),
            "DELETE": (b"DELETE / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", [405], False),
            "GET with a body": (
                b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", [400], True),
            "websocket upgrade without a subprotocol": (
                b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + upgrade + b"\r\n", [400], True),
            "websocket upgrade to monitoring": (
                b"GET / HTTP/1.1\r\nHost: x\r\n" + upgrade +
                b"Sec-WebSocket-Protocol: monitoring\r\n\r\n", [400], True),
            "HTTP/2 upgrade": (
                b"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                b"Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n", [400], True),
            "over-long head": (
                b"GET /metrics HTTP/1.1\r\nHost: x\r\nCookie: " + b"c" * 5000 + b"\r\n\r\n",
                [431], False),
        }
        try:
            for name, (request, statuses, closes) in cases.items():
                with self.subTest(name):
                    answers, closed = self.exchange(exporter, request)
                    self.assertEqual(statuses, [int(line.split()[1]) for line, _ in answers])
                    for line, fields in answers:
                        if line.split()[1] == "405":
                            self.assertEqual("GET, HEAD", fields.get("allow"))
                    if closes:
                        self.assertTrue(closed, "the connection stayed open")
                    # Every other connection is still answered, at once.
                    status, _, _ = self.fleet.http_get(exporter.port, "/metrics", timeout=5)
                    self.assertEqual(200, status)
        finally:
            # Ends on SIGTERM, with nothing leaked (LeakSanitizer reports at exit).
            status = exporter.stop()
            reports = exporter.sanitizer_reports()
        self.assertEqual(0, status)
        self.assertEqual([], reports)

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
