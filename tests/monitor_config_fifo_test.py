#!/usr/bin/python3
# labels: threads
"""vigild -z with /etc/tavrin.conf a FIFO that nobody writes: every read of
the configuration waits for ever. Each read is given up after 15 s and reads
as a missing key, so start-up ends and documents come."""

import asyncio
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vigild_fixture import Daemon, wait_for  # noqa: E402

READS = ["MASTER= | cut -c8-20", "MASTERIP= | cut -d\"=\" -f2",
         "VERSION_TWSS | cut -d\"=\" -f2", "UPDATELEVEL | cut -d\"=\" -f2"]


class ConfigurationFifoTest(unittest.TestCase):

    def test_start_up_and_passes_go_on_as_if_the_keys_were_missing(self):
        def fifo(app):
            app.run("mkfifo /etc/tavrin.conf", check=True)

        with Daemon(conf=None, prepare=fifo) as daemon:
            daemon.wait_listening()

            async def first_document():
                # Connected while the collector is still starting: the first
                # pass's document reaches it when it comes.
                async with daemon.connect() as ws:
                    await ws.send("statscache")
                    return await asyncio.wait_for(ws.recv(), 240)
            text = asyncio.run(first_document())
            self.assertIn(text, daemon.documents())
            document = json.loads(text)
            self.assertEqual({"updatelevel": "", "version": ""}, document["services"])
            self.assertEqual(-1, document["network"]["hubstation"])

            log = daemon.log()
            given_up = [m for m in log if m.startswith("Command given up after 15 s: ")]
            # MASTERIP is read at start-up and in the pass: given up twice,
            # logged once.
            self.assertEqual(["Command given up after 15 s: cat /etc/tavrin.conf | grep " + r
                              for r in READS], given_up)
            self.assertLess(log.index("Thread SysStats started"),
                            log.index("Using ARP to resolve Hubstation IP"))
            self.assertIn("Using Hubstation IP ", log)

            # No cat is left waiting on the FIFO, and nothing waits to be reaped.
            def leftovers():
                return [p for p in daemon.processes() if p[4] == "cat" or "Z" in p[3]]
            wait_for(lambda: not leftovers(), 10, 0.1, "left behind")
            self.assertTrue(daemon.alive(), daemon.err()[-3000:])
            self.assertEqual([], daemon.sanitizer_reports())


if __name__ == "__main__":
    unittest.main()
