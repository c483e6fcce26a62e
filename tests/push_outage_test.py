#!/usr/bin/python3
"""A fleet's outage loses nothing: real tavrin-exporters in push mode, each
enrolled with scripts/enrol-appliance and probing a stand-in appliance of its
own, push every 2 s over https through the gate (vmauth as central/
configures it) into VictoriaMetrics (tests/fleet_outage.py). The store is
stopped until every exporter holds a backlog of several probes, then
started. Afterwards every backlog drains, and for every appliance each probe
it made is stored exactly once (the store's export API: every timestamp
once, an interval apart, through the outage too), nothing was dropped, and
each exporter ends cleanly on SIGTERM. scripts/bench-outage runs the same
with 50 exporters, 15 s and a 10-minute outage, and prints the figures.
"""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "appliance"))
from appliance import wait_for  # noqa: E402
from fleet_outage import FleetOutage  # noqa: E402

EXPORTERS, INTERVAL, BACKLOG = 8, 2, 8


class PushOutageTest(unittest.TestCase):

    def test_every_probe_of_an_outage_is_stored_once_for_every_appliance(self):
        with FleetOutage(EXPORTERS, INTERVAL) as fleet:
            fleet.wait_pushing()
            # Requests fail from the moment the store begins to shut down.
            outage_start = time.time()
            fleet.stop_store()
            wait_for(lambda: min(fleet.backlogs().values()) >= BACKLOG, 120, 0.5,
                     "the backlogs never grew while the store was away")
            outage_end = time.time()
            fleet.start_store()
            fleet.wait_drained(180)
            # The outage's first and last intervals may hold a probe that went
            # out before the store stopped or after it started.
            self.assertEqual({}, fleet.findings((outage_start + INTERVAL,
                                                 outage_end - INTERVAL)))
            self.assertEqual([], fleet.stop_exporters())


if __name__ == "__main__":
    unittest.main()
