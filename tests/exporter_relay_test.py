#!/usr/bin/python3
"""The dashboard's relay, GET /ws?target=..., of tavrin-exporter: texts go both
ways between a websocket client and a real `vigild -z`; every way a relay can
fail ends it with its own close code and a reason (a bad target, one the
allow-list refuses, a closed port, an appliance that hangs up, a wrong
subprotocol, a silent one, a never-ending frame, endless fragments, a flood);
at most --web.max-relays relays at once, one more gets 503; browsers that
never read while appliances flood, and appliances that send a never-ending
frame, leave the exporter's memory bounded and the probes of a healthy
appliance on time.

Bad appliances: tests/bad_appliances.py in the watcher.
"""
# labels: threads

import asyncio
import json
import os
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "appliance"))
from exporter_fixture import Exporter, ExporterCase, Member, series  # noqa: E402
from appliance import wait_for  # noqa: E402
from bad_appliances import BEHAVIOURS  # noqa: E402
from fleet import in_namespace  # noqa: E402

PORT = 9781
BOUNDS_PORT = 9785
ALLOW = "--probe.allow=198.18.0.0/15 --probe.allow=127.0.0.0/8"


class RelayTest(ExporterCase):
    @classmethod
    def fleet_members(cls):
        return [Member()]

    @classmethod
    def set_up_fleet(cls):
        cls.healthy = cls.fleet.members[0].address
        # "redirect" sends the relay to the healthy appliance's monitor.
        cls.servers = cls.fleet.watcher.spawn("/usr/bin/python3 %s/bad_appliances.py 127.0.0.1 %s:7081"
                                              % (HERE, cls.healthy))
        if cls.servers.popen.stdout.readline().strip() != "ready":
            raise RuntimeError("bad appliances did not start: " + cls.servers.popen.stderr.read())
        cls.exporter = Exporter(cls.fleet, ALLOW, port=PORT)

    def in_watcher(self, coroutine_function):
        """Runs an asyncio coroutine on a thread in the watcher's network."""
        return in_namespace(self.fleet.watcher.pid, lambda: asyncio.run(coroutine_function()))

    def ws_url(self, target, port=PORT):
        return "ws://127.0.0.1:%d/ws?target=%s" % (port, target)

    def test_texts_go_both_ways_to_a_real_monitor(self):
        import websockets

        async def session():
            async with websockets.connect(self.ws_url(self.healthy), subprotocols=["monitoring"],
                                          max_size=None) as ws:
                protocol = ws.subprotocol
                await ws.send("statscache")
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    text = await asyncio.wait_for(ws.recv(), 60)
                    doc = json.loads(text)
                    if {"network", "services", "system"} <= set(doc):
                        return protocol, doc
            return protocol, None
        protocol, doc = self.in_watcher(session)
        self.assertEqual("monitoring", protocol)
        self.assertIsNotNone(doc, "no statistics document came through the relay")
        self.assertEqual("1.1.1.14", doc["services"]["version"])

    def test_each_failure_ends_the_relay_with_its_own_code(self):
        import websockets
        bad = lambda name: "127.0.0.1:%d" % BEHAVIOURS[name]  # noqa: E731
        cases = [
            ("a path in the target", "198.18.1.1/x", 4400, "target has a path"),
            ("no target", None, 4400, "target parameter is missing"),
            # The library would cut the query here, leaving another target.
            ("an encoded CR", self.healthy + "%0Dx", 4400, "encoded CR, LF or NUL"),
            # Read as /probe reads it: which of the two would be the target?
            ("a target given twice", self.healthy + "&target=" + self.healthy, 4400,
             "target parameter given more than once"),
            ("outside --probe.allow", "192.0.2.1", 4403, "not allowed by --probe.allow"),
            ("a closed port", self.healthy + ":7999", 4502, "cannot reach"),
            ("a name nobody resolves", "appliance.invalid", 4502, "cannot resolve"),
            ("a wrong subprotocol", bad("wrong_subprotocol"), 4502, ""),
            # "monitoring\0junk" is not "monitoring", for the relay as for a probe.
            ("a subprotocol with a NUL", bad("nul_subprotocol"), 4502,
             "did not answer with the subprotocol monitoring"),
            # Followed, it would reach a monitor --probe.allow never judged.
            ("a redirect", bad("redirect"), 4502, "redirect to \"ws://%s:7081/\", not followed"
             % self.healthy),
            ("an appliance that hangs up", bad("closes"), 4503, "closed the connection"),
            ("a never-ending frame", bad("endless_frame"), 4509, "larger than 256 KiB"),
            ("endless fragments", bad("endless_fragments"), 4509, "larger than 256 KiB"),
            ("a flood", bad("flood"), 4508, "does not read"),
            ("a silent appliance", bad("silent"), 4504, "no answer"),
        ]

        async def closing(target):
            url = "ws://127.0.0.1:%d/ws%s" % (PORT, "" if target is None else "?target=" + target)
            async with websockets.connect(url, subprotocols=["monitoring"], max_size=None) as ws:
                try:
                    await ws.send("statscache")
                    while True:
                        await asyncio.wait_for(ws.recv(), 30)
                except websockets.ConnectionClosed as e:
                    return e.rcvd.code if e.rcvd else None, e.rcvd.reason if e.rcvd else ""

        ended = lambda: self.exporter.own_metrics()  # noqa: E731
        before = ended()
        for name, target, code, reason in cases:
            with self.subTest(name):
                got = self.in_watcher(lambda: closing(target))
                self.assertEqual(code, got[0], got)
                self.assertIn(reason, got[1])
        # Counted by close code on /metrics, once the exporter has seen each
        # page's side close.
        after = wait_for(lambda: (lambda m: m["tavrin_exporter_relays"] == "0" and m)(ended()),
                         10, 0.1, "relays still open")
        for code in {c[2] for c in cases}:
            key = 'tavrin_exporter_relays_ended_total{code="%d"}' % code
            want = sum(1 for c in cases if c[2] == code)
            self.assertEqual(want, float(after.get(key, 0)) - float(before.get(key, 0)), key)

        # Upgrades the relay does not serve are refused before they open.
        refusals = [("no subprotocol", "/ws?target=" + self.healthy, None, 400),
                    ("another subprotocol", "/ws?target=" + self.healthy, ["chat"], 400),
                    ("another path", "/probe?target=" + self.healthy, ["monitoring"], None),
                    # The library would bind the first name a protocol of
                    # the exporter has: the HTTP one, as an idle websocket.
                    ("the HTTP protocol's name first", "/ws?target=" + self.healthy,
                     ["http", "monitoring"], None)]

        async def refused(path, protocols):
            try:
                async with websockets.connect("ws://127.0.0.1:%d%s" % (PORT, path),
                                              subprotocols=protocols):
                    return "opened"
            except websockets.InvalidStatusCode as e:
                return e.status_code
            except (websockets.InvalidHandshake, OSError) as e:
                return type(e).__name__
        for name, path, protocols, status in refusals:
            with self.subTest(name):
                got = self.in_watcher(lambda: refused(path, protocols))
                self.assertNotEqual("opened", got)
                if status:
                    self.assertEqual(status, got)
        wait_for(lambda: self.exporter.own_metrics().get("tavrin_exporter_relays") == "0", 10, 0.1,
                 "a websocket bound to the HTTP protocol stayed open")
        self.exporter.wait_document(self.healthy)

    def test_one_relay_more_than_the_limit_gets_503(self):
        import websockets

        async def many():
            open_ = []
            try:
                for _ in range(64):
                    open_.append(await websockets.connect(self.ws_url(self.healthy),
                                                          subprotocols=["monitoring"]))
                try:
                    extra = await websockets.connect(self.ws_url(self.healthy),
                                                     subprotocols=["monitoring"])
                    await extra.close()
                    over = "opened"
                except websockets.InvalidStatusCode as e:
                    over = e.status_code
                # One closes: the next may open.
                await open_.pop().close()

                async def again():
                    try:
                        ws = await websockets.connect(self.ws_url(self.healthy),
                                                      subprotocols=["monitoring"])
                        open_.append(ws)
                        return True
                    except websockets.InvalidStatusCode:
                        await asyncio.sleep(0.1)
                        return False
                deadline = time.monotonic() + 10
                while not await again():
                    if time.monotonic() > deadline:
                        return over, False
                return over, True
            finally:
                for ws in open_:
                    await ws.close()
        over, reopened = self.in_watcher(many)
        self.assertEqual(503, over)
        self.assertTrue(reopened, "no relay opened after one of 64 closed")

    def test_bounds_keep_memory_flat_and_probes_on_time(self):
        # AddressSanitizer keeps freed memory in quarantine, where it counts as
        # resident: almost none here, so that resident size shows what is held.
        options = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": (options + ":" if options else "") + "quarantine_size_mb=1"}
        exporter = Exporter(self.fleet, ALLOW, port=BOUNDS_PORT, env=env)
        try:
            self.check_bounds(exporter)
        finally:
            status = exporter.stop()
            reports = exporter.sanitizer_reports()
        self.assertEqual(0, status)
        self.assertEqual([], reports)

    def lazy_browser(self, target):
        """A websocket client that sends its handshake and never reads."""
        s = self.fleet.connect(BOUNDS_PORT)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(("GET /ws?target=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: monitoring\r\n\r\n"
                   % target).encode())
        return s

    def relayed_connections(self, port):
        """The exporter's connections to a bad appliance's port now."""
        out = self.fleet.watcher.run("ss -Htn state established '( dport = :%d )'" % port)
        return len([line for line in out.stdout.split("\n") if line.strip()])

    def check_bounds(self, exporter):
        import websockets
        flood, endless = BEHAVIOURS["flood"], BEHAVIOURS["endless_frame"]

        def round_of_bad_relays():
            lazy = [self.lazy_browser("127.0.0.1:%d" % flood) for _ in range(8)]

            async def readers():
                async def one():
                    async with websockets.connect(
                            "ws://127.0.0.1:%d/ws?target=127.0.0.1:%d" % (BOUNDS_PORT, endless),
                            subprotocols=["monitoring"], max_size=None) as ws:
                        try:
                            while True:
                                await asyncio.wait_for(ws.recv(), 30)
                        except websockets.ConnectionClosed as e:
                            return e.rcvd.code if e.rcvd else None
                return await asyncio.gather(*(one() for _ in range(8)))
            codes = self.in_watcher(readers)
            self.assertEqual([4509] * 8, codes)
            # The exporter lets go of every flooding appliance although no
            # browser reads.
            wait_for(lambda: self.relayed_connections(flood) == 0, 30, 0.2,
                     "the exporter still reads floods nobody takes")
            for s in lazy:
                s.close()

        # Probes of the healthy appliance while relays flood: each on time.
        timings = []
        stop = threading.Event()

        def probing():
            while not stop.is_set():
                start = time.monotonic()
                status, _, body = exporter.get("/probe?target=%s" % self.healthy,
                                               {"X-Prometheus-Scrape-Timeout-Seconds": "5"})
                timings.append((time.monotonic() - start, status,
                                series(body.decode()).get("tavrin_probe_success")))
                stop.wait(0.5)
        exporter.wait_document(self.healthy)
        round_of_bad_relays()
        before = exporter.rss_kib()
        prober = threading.Thread(target=probing)
        prober.start()
        try:
            rounds, start = 0, time.monotonic()
            while rounds < 3 or time.monotonic() - start < 10 or len(timings) < 5:
                round_of_bad_relays()
                rounds += 1
                self.assertLess(time.monotonic() - start, 60, "the probes do not come back")
        finally:
            stop.set()
            prober.join(60)
        growth = exporter.rss_kib() - before
        # Each round pushes far more than 8 x 256 KiB of frame and floods
        # without end; a relay keeps at most 256 KiB and 32 queued texts.
        self.assertLess(growth, 8 * 1024, "resident memory grew by %d KiB in %d rounds"
                        % (growth, rounds))
        for took, status, success in timings:
            self.assertEqual((200, "1"), (status, success))
            self.assertLess(took, 4.5, "a probe waited behind the relays")


if __name__ == "__main__":
    unittest.main()
