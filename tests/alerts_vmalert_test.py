#!/usr/bin/python3
"""The push path's alerts, with the real engines and stand-in pushers: two
appliances write their series every second through the gate (vmauth, users
made by scripts/enrol-appliance) into VictoriaMetrics; vmalert evaluates the
shipped prometheus/tavrin.rules.yml against the store (the same file
Prometheus reads on the pull path, only every "for" 4 s in the test's copy)
and sends to the Alertmanager (central/alertmanager.yml), which notifies the
webhook printer.

- One appliance reports its music service down: a firing notice naming it;
  back up: a resolved one.
- The other stops pushing (no `up` series on this path): its samples go
  absent and TavrinApplianceUnreachable fires for it.

The store runs with -search.maxStalenessInterval=5s and vmalert with
-datasource.queryStep=5s, so that absence shows after seconds, not minutes;
everything else is as shipped.
"""

import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "appliance"))
from appliance import Appliance, wait_for  # noqa: E402
from alerts_pull_test import NoticeWatch, fast_rules  # noqa: E402
from central import Central  # noqa: E402
import remote_write  # noqa: E402

FAST_STORE = ["-search.maxStalenessInterval=5s"]
FAST_VMALERT = ["-datasource.queryStep=5s"]


class Pusher(threading.Thread):
    """Writes one appliance's series through the gate every second."""

    def __init__(self, central, name):
        super().__init__(daemon=True)
        self.central, self.name = central, name
        self.music = 1.0
        self.running = threading.Event()
        self.running.set()
        self.done = threading.Event()
        self.failures = []

    def run(self):
        while not self.done.is_set():
            if self.running.is_set():
                now = time.time() * 1000
                labels = {"job": "tavrin", "instance": self.name}
                body = remote_write.encode([
                    (dict(labels, __name__="tavrin_probe_success"), [(1.0, now)]),
                    (dict(labels, __name__="tavrin_probe_duration_seconds"), [(0.25, now)]),
                    (dict(labels, __name__="tavrin_music_service_up"), [(self.music, now)])])
                try:
                    status, answer = self.central.write(
                        body, (self.name, self.central.passwords[self.name]))
                    if status != 204:
                        self.failures.append((status, answer))
                except OSError as e:
                    self.failures.append(str(e))
            self.done.wait(1)


class VmalertAlertsTest(unittest.TestCase):

    def test_music_down_and_silence_reach_the_webhook(self):
        with Appliance(programs=False) as app:
            central = Central(app)
            central.start_store(FAST_STORE)
            central.start_gate()
            app.write("/tmp/tavrin.rules.yml", fast_rules())
            central.start_alertmanager(fast=True)
            central.start_vmalert("/tmp/tavrin.rules.yml", "1s", FAST_VMALERT)
            pushers = []
            try:
                for name in ("shop-music", "shop-silent", "shop-well"):
                    central.enrol(name)
                    pushers.append(Pusher(central, name))
                    pushers[-1].start()
                music, silent, well = pushers
                wait_for(lambda: central.query("tavrin_music_service_up") ==
                         {p.name: 1 for p in pushers}, 30, 0.5,
                         "the store does not show every pusher")
                watch = NoticeWatch(central, self)

                music.music = 0.0
                watch.wait("firing", "TavrinMusicServiceDown", "shop-music", 60)
                music.music = 1.0
                watch.wait("resolved", "TavrinMusicServiceDown", "shop-music", 60)

                silent.running.clear()
                watch.wait("firing", "TavrinApplianceUnreachable", "shop-silent", 90)
                self.assertEqual(set(), {a for a in watch.alerts() if a[3] == "shop-well"})
                self.assertEqual({"TavrinMusicServiceDown", "TavrinApplianceUnreachable"},
                                 {a[2] for a in watch.alerts()})
                silent.running.set()
                watch.wait("resolved", "TavrinApplianceUnreachable", "shop-silent", 60)
                self.assertEqual([], [p.failures for p in pushers if p.failures])
            except AssertionError:
                print(central.log("vmalert")[-3000:], file=sys.stderr)
                raise
            finally:
                for p in pushers:
                    p.done.set()
                    p.join()


if __name__ == "__main__":
    unittest.main()
