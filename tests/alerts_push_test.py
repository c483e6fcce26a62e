#!/usr/bin/python3
"""Alerts reach a person, push path, end to end: real `vigild -z` appliances,
each running tavrin-exporter in push mode, started by the packaged push-start
from the settings file made of the lines scripts/enrol-appliance printed for
it, pushing through vmauth (the gate, in the watcher at 198.18.0.1:8427, with
TLS as shipped: a certificate made as the package makes it, its CA in the
enrolment's PUSH_CA line) into VictoriaMetrics; vmalert on the shipped rules,
the Alertmanager with central/alertmanager.yml and the webhook printer.

- Every appliance's series arrive under its enrolled name, also the one
  whose exporter claims another instance.
- An appliance whose music service stops: a firing TavrinMusicServiceDown
  notice naming it; a resolved one after the service is back.
- An appliance whose exporter stops pushing: TavrinApplianceUnreachable from
  the absence of its samples.

The test's own copies only: pushes every 3 s, every rule's "for" 12 s, the
Alertmanager's group_wait 1 s and group_interval 2 s, the store's staleness
and vmalert's query step 5 s (alerts_vmalert_test.py).
"""

import base64
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "appliance"))
from appliance import wait_for  # noqa: E402
from alerts_pull_test import NoticeWatch, fast_rules  # noqa: E402
from alerts_vmalert_test import FAST_STORE, FAST_VMALERT  # noqa: E402
from central import Central, start_pusher  # noqa: E402
from fleet import Fleet, Member, WATCHER  # noqa: E402

class PushAlertsTest(unittest.TestCase):

    def test_pushed_series_and_alerts_reach_the_webhook(self):
        with Fleet([Member(), Member(), Member()]) as fleet:
            central = Central(fleet.watcher, address=WATCHER)
            central.start_store(FAST_STORE)
            central.start_gate(tls=True)
            fleet.watcher.write("/tmp/tavrin.rules.yml", fast_rules("12s"))
            central.start_alertmanager(fast=True)
            central.start_vmalert("/tmp/tavrin.rules.yml", "1s", FAST_VMALERT)
            names = ["shop-music", "shop-silent", "shop-forger"]
            pushers = {}
            for member, name in zip(fleet.members, names):
                settings = central.enrol(name)
                self.assertEqual("https://%s:8427/api/v1/write" % WATCHER, settings["PUSH_URL"])
                # The gate's certificate is issued by the CA beside its
                # users, so enrolment hands the CA out.
                self.assertEqual(central.gate_ca,
                                 base64.b64decode(settings["PUSH_CA"]).decode())
                pushers[name] = start_pusher(
                    member.app, settings,
                    instance="someone-else" if name == "shop-forger" else None)
            music = fleet.members[0]

            def arrived():
                return all(central.query(m) == {n: 1 for n in names}
                           for m in ("tavrin_probe_success", "tavrin_music_service_up"))
            try:
                wait_for(arrived, 90, 0.5)
            except AssertionError:
                self.fail("pushed series: %s\nexporter: %s" % (
                    central.query("tavrin_probe_success"),
                    fleet.members[0].app.read("/tmp/exporter-push.log")[-2000:]))
            self.assertEqual([], central.export('{instance="someone-else"}'))
            watch = NoticeWatch(central, self)

            music.stop_music()
            watch.wait("firing", "TavrinMusicServiceDown", "shop-music")
            music.start_music()
            watch.wait("resolved", "TavrinMusicServiceDown", "shop-music")

            pushers["shop-silent"].kill()
            watch.wait("firing", "TavrinApplianceUnreachable", "shop-silent")
            self.assertEqual(set(), {a for a in watch.alerts() if a[3] == "shop-forger"})
            self.assertEqual({"TavrinMusicServiceDown", "TavrinApplianceUnreachable"},
                             {a[2] for a in watch.alerts()})


if __name__ == "__main__":
    unittest.main()
