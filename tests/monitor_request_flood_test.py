#!/usr/bin/python3
# labels: threads
"""Three clients flood "stats/system" and "statscache" while the collector is
held up (a top that never ends keeps each system pass 15 s). A request still
waiting on the queue answers every identical line, so few requests go out,
the daemon's memory stays flat, and the answers still reach every client."""

import asyncio
import json
import os
import re
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vigild_fixture import Daemon, RawClient, wait_for  # noqa: E402

TOP_HANGS = "exec sleep 100000"
REQUEST = re.compile(r"^Emit Id:\d+ From \w* Subscribers: 1: SysStats, Message:", re.M)
# Mostly "stats/system", and a "statscache" in ten: each of those sends the
# cached document to all three, who must keep reading.
BATCH = b"".join([RawClient.frame("stats/system")] * 9 + [RawClient.frame("statscache")]) * 20


class Flooder:
    """A raw client that sends BATCH again and again until stopped, and a
    thread that reads what comes back."""

    def __init__(self, daemon):
        self.client = daemon.raw_client()
        self.stop = threading.Event()
        self.received = 0
        self.ended = None
        self.sent = 0
        self.threads = [threading.Thread(target=self._send, daemon=True),
                        threading.Thread(target=self._read, daemon=True)]
        for t in self.threads:
            t.start()

    def _send(self):
        try:
            while not self.stop.is_set():
                self.client.sock.sendall(BATCH)
                self.sent += 200
        except OSError as e:
            self.ended = e

    def _read(self):
        try:
            while True:
                self.client.read_text(timeout=120)
                self.received += 1
        except (OSError, EOFError, AssertionError) as e:
            if not self.stop.is_set():
                self.ended = e

    def finish(self):
        self.stop.set()
        self.threads[0].join(30)
        self.client.close()


class RequestFloodTest(unittest.TestCase):

    def test_identical_lines_queue_one_request_and_memory_stays_flat(self):
        # AddressSanitizer keeps freed memory in quarantine (256 MB by
        # default), which would hide whether the daemon's own use is flat.
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"}
        prepare = lambda app: app.double("/usr/bin/top", TOP_HANGS)  # noqa: E731
        with Daemon(env=env, prepare=prepare) as daemon:
            daemon.wait_listening()
            wait_for(daemon.documents, 90, 0.2, "no first document")
            flooders = [Flooder(daemon) for _ in range(3)]
            # Warmed up: a first collector pass under the flood has filled
            # what the allocator (and AddressSanitizer's quarantine) keeps.
            documents = len(daemon.documents())
            wait_for(lambda: len(daemon.documents()) > documents, 90, 0.2, "no pass")
            requests = len(REQUEST.findall(daemon.out()))
            samples = [daemon.status()]
            # Two more collector passes of 15 s each under the flood.
            for n in (2, 3):
                wait_for(lambda: len(daemon.documents()) >= documents + n, 90, 0.2,
                         "the collector stopped answering")
                samples.append(daemon.status())
            emitted = len(REQUEST.findall(daemon.out())) - requests
            received = [f.received for f in flooders]
            sent = sum(f.sent for f in flooders)
            for f in flooders:
                f.finish()
            before, after = samples[0], samples[-1]
            print("\nflood: %d lines sent, %s documents received, %d requests emitted in two "
                  "passes; VmRSS %s kB, VmHWM %s kB" %
                  (sent, received, emitted, [m["VmRSS"] for m in samples],
                   [m["VmHWM"] for m in samples]), file=sys.stderr)

            self.assertEqual([None] * 3, [f.ended for f in flooders])
            # At most one "system" and one full request wait at a time: two
            # per pass. Every statscache line was answered from the cache.
            self.assertLessEqual(emitted, 4)
            self.assertTrue(all(r > 1000 for r in received), received)
            # Flat: 64 kB (AddressSanitizer) and 248 kB (ThreadSanitizer) more
            # after two passes; 1.6 MB with every line queued.
            self.assertLess(after["VmRSS"] - before["VmRSS"], 1024, (before, after))
            self.assertLess(after["VmHWM"] - before["VmHWM"], 1024, (before, after))

            # A client's line is still answered.
            async def ask():
                async with daemon.connect() as ws:
                    await ws.send("stats/system")
                    while True:
                        document = json.loads(await asyncio.wait_for(ws.recv(), 60))
                        if "system" in document:
                            return document
            self.assertEqual(-1, asyncio.run(ask())["system"]["cpu"])
            self.assertTrue(daemon.alive(), daemon.err()[-3000:])
            self.assertEqual([], daemon.sanitizer_reports())


if __name__ == "__main__":
    unittest.main()
