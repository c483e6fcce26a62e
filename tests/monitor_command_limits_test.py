#!/usr/bin/python3
# labels: threads
"""vigild -z with probes that misbehave: a top that never ends and a ping that
prints 200 MB before its summary. The collector gives a command up after
15 s, ends its whole process group and stores the failure value; it keeps
only the end of a command's output. Documents keep coming either way."""

import asyncio
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vigild_fixture import CONF, Daemon, wait_for  # noqa: E402

# Each run of the double leaves its process group's number behind, then waits
# for ever as a top on a stuck /proc would.
TOP_HANGS = "echo $$ >> /tmp/top-groups\nexec sleep 100000"
TOP_WORKS = """echo 'top - 07:36:18 up 53 min,  0 user,  load average: 0.15, 0.10, 0.05'
echo 'Tasks: 120 total,   1 running, 119 sleeping,   0 stopped,   0 zombie'"""
GIVEN_UP = re.compile(r"^Command given up after 15 s: top -b -n 1 \| sed ")
AGAIN = re.compile(r"^Command ends in time again: top -b -n 1 \| sed ")

# 200 MB of reply lines, then the summary the monitor reads.
PING_FLOODS = """yes '64 bytes from 203.0.113.1: icmp_seq=1 ttl=64 time=0.050 ms' | head -c 200000000
printf '\\n--- %s ping statistics ---\\n' "$5"
printf '4 packets transmitted, 4 received, 0%% packet loss, time 3004ms\\n'
printf 'rtt min/avg/max/mdev = 0.250/0.500/0.750/0.100 ms\\n'"""


def asan_small_quarantine():
    # AddressSanitizer keeps freed memory in quarantine (256 MB by default),
    # which would hide whether the daemon's own use is bounded.
    return {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"}


class HangingTopTest(unittest.TestCase):

    def test_documents_keep_coming_with_cpu_failed_and_nothing_left_running(self):
        with Daemon(prepare=lambda app: app.double("/usr/bin/top", TOP_HANGS)) as daemon:
            daemon.wait_listening()

            async def scenario():
                async with daemon.connect() as ws:
                    # statscache asks for a second pass at once; each pass
                    # waits 15 s for top. The documents look all alike.
                    await ws.send("statscache")
                    texts = []
                    while len(texts) < 2 or len(daemon.documents()) < 2:
                        texts.append(await asyncio.wait_for(ws.recv(), 90))
                    return texts
            texts = asyncio.run(scenario())
            self.assertTrue(set(texts) <= set(daemon.documents()))
            for text in texts:
                document = json.loads(text)
                self.assertEqual(["network", "services", "system"], list(document))
                self.assertEqual(-1, document["system"]["cpu"])
                self.assertEqual({"updatelevel": "3", "version": "1.2"}, document["services"])
            # Given up twice, logged once.
            groups = daemon.app.read("/tmp/top-groups").split()
            self.assertGreaterEqual(len(groups), 2)
            self.assertEqual(1, sum(1 for m in daemon.log() if GIVEN_UP.match(m)), daemon.log())

            # Nothing of the given-up commands runs or waits to be reaped: the
            # groups are gone whole (the appliance's init reaps what the shell
            # started), and no zombie is left, vigild's shells included.
            def leftovers():
                return [p for p in daemon.processes() if p[2] in groups[:2] or "Z" in p[3]]
            wait_for(lambda: not leftovers(), 10, 0.1, "left behind: %s" % leftovers())

            # top works again: the next document has figures, and the log says so.
            daemon.app.double("/usr/bin/top", TOP_WORKS)

            async def ask():
                async with daemon.connect() as ws:
                    await ws.send("statscache")
                    while True:
                        document = json.loads(await asyncio.wait_for(ws.recv(), 90))
                        if isinstance(document.get("system", {}).get("cpu"), dict):
                            return document
            cpu = asyncio.run(ask())["system"]["cpu"]
            self.assertEqual(120, cpu["Tasks_Total"])
            wait_for(lambda: any(AGAIN.match(m) for m in daemon.log()), 10, 0.1,
                     "no log line for top working again")
            self.assertEqual(1, sum(1 for m in daemon.log() if GIVEN_UP.match(m)))
            self.assertTrue(daemon.alive(), daemon.err()[-3000:])
            self.assertEqual([], daemon.sanitizer_reports())


class RunawayOutputTest(unittest.TestCase):

    def test_ping_printing_200_mb_costs_bounded_memory_and_its_summary_is_read(self):
        def prepare(app):
            app.double("/usr/bin/ping", PING_FLOODS)

        conf = CONF + "MASTERIP=198.51.100.2\n"
        with Daemon(conf=conf, env=asan_small_quarantine(), prepare=prepare) as daemon:
            daemon.wait_listening()
            # The first pass pings the internet host and the Hubstation: 400 MB.
            wait_for(daemon.documents, 240, 0.2, "no document after the flooding pings")
            document = json.loads(daemon.documents()[0])
            expected = {"Avg": 0.5, "Loss": 0, "Max": 0.75, "Min": 0.25}
            self.assertEqual(expected, document["network"]["internet"])
            self.assertEqual(expected, document["network"]["hubstation"])
            status = daemon.status()
            # Before the bound the daemon peaked at over 600 MB here.
            self.assertLess(status["VmHWM"], 120 * 1024, status)
            print("\nVmHWM after two pings of 200 MB: %.1f MiB" % (status["VmHWM"] / 1024),
                  file=sys.stderr)
            self.assertTrue(daemon.alive(), daemon.err()[-3000:])
            self.assertEqual([], daemon.sanitizer_reports())


if __name__ == "__main__":
    unittest.main()
