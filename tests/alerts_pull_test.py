#!/usr/bin/python3
"""Alerts reach a person, pull path: real `vigild -z` appliances probed by
tavrin-exporter, scraped by Prometheus with the shipped prometheus.yml (it
sends its alerts to the Alertmanager) and the shipped rules, the Alertmanager
with central/alertmanager.yml, and the webhook printer
(scripts/webhook_printer.py) as the receiver.

- An appliance whose music service stops: a firing TavrinMusicServiceDown
  notice at the webhook naming that appliance and no other; a resolved one
  after the service is back.
- An appliance whose monitor stops: TavrinApplianceUnreachable, naming it.

Only the test's own copies change: scrapes every 5 s (a probe of the
sanitizer build on a busy machine may take seconds), rules evaluated every
2 s, every rule's "for" 12 s (a slow probe now and then is no fault), the
Alertmanager's group_wait 1 s and group_interval 2 s.
"""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "appliance"))
from appliance import TAVRIN_BIN, wait_for  # noqa: E402
from central import Central, PROMETHEUS_DIR  # noqa: E402
from fleet import Fleet, Member  # noqa: E402
from prometheus_fleet_test import test_config as fast_prometheus_config  # noqa: E402

EXPORTER_PORT, PROMETHEUS_PORT = 9781, 9090


def fast_rules(wait="4s"):
    """The shipped rules with every "for" wait."""
    with open(os.path.join(PROMETHEUS_DIR, "tavrin.rules.yml")) as f:
        text = f.read()
    text, count = re.subn(r"(?m)^(\s+for:) \d+m$", r"\1 " + wait, text)
    if count < 5:
        raise AssertionError("tavrin.rules.yml: only %d 'for:' lines" % count)
    return text


class NoticeWatch:
    """Looks for notices at the webhook printer."""

    def __init__(self, central, case):
        self.central, self.case = central, case

    def alerts(self):
        """[(notice status, alert status, alertname, instance, group's instance)]."""
        found = []
        for notice in self.central.notifications():
            for alert in notice["alerts"]:
                found.append((notice["status"], alert["status"],
                              alert["labels"].get("alertname"), alert["labels"].get("instance"),
                              notice["groupLabels"].get("instance")))
        return found

    def wait(self, status, alertname, instance, timeout=120):
        def seen():
            return [a for a in self.alerts()
                    if a[1] == status and a[2] == alertname and a[3] == instance]
        try:
            found = wait_for(seen, timeout, 0.5)
        except AssertionError:
            self.case.fail("no %s %s notice for %s; notices so far: %s\nalertmanager:\n%s" %
                           (status, alertname, instance, self.alerts(),
                            self.central.log("alertmanager")[-2000:]))
        # The notice was grouped by appliance: it names that appliance only.
        for notice in self.central.notifications():
            if any(a["labels"].get("alertname") == alertname and
                   a["labels"].get("instance") == instance for a in notice["alerts"]):
                self.case.assertEqual({"instance": instance}, notice["groupLabels"])
                self.case.assertEqual({instance},
                                      {a["labels"].get("instance") for a in notice["alerts"]})
        return found


class PullAlertsTest(unittest.TestCase):

    def test_music_down_and_unreachable_reach_the_webhook(self):
        with Fleet([Member(), Member(), Member()]) as fleet:
            music, stopping, healthy = fleet.members
            watcher = fleet.watcher
            watcher.write("/tmp/appliances.yml", "- targets: [%s]\n" %
                          ", ".join(m.address for m in fleet.members))
            watcher.write("/tmp/tavrin.rules.yml", fast_rules("12s"))
            config = fast_prometheus_config("/tmp/appliances.yml")
            for old, new in [("- " + os.path.join(PROMETHEUS_DIR, "tavrin.rules.yml"),
                              "- /tmp/tavrin.rules.yml"),
                             ("scrape_interval: 2s", "scrape_interval: 5s"),
                             ("scrape_timeout: 2s", "scrape_timeout: 5s")]:
                self.assertEqual(1, config.count(old), old)
                config = config.replace(old, new)
            self.assertIn("- 127.0.0.1:9093", config)   # the shipped alerting block
            watcher.write("/tmp/prometheus.yml", config)
            central = Central(watcher)
            central.start_alertmanager(fast=True)
            central.spawn("exporter", "%s/tavrin-exporter --web.listen-address=127.0.0.1:%d"
                          % (TAVRIN_BIN, EXPORTER_PORT))
            central.spawn("prometheus", "prometheus --config.file=/tmp/prometheus.yml "
                          "--storage.tsdb.path=/tmp/prometheus-data "
                          "--web.listen-address=127.0.0.1:%d" % PROMETHEUS_PORT)
            central.wait_listening(PROMETHEUS_PORT)

            # Every appliance answers with its music service up.
            def all_well():
                try:   # Prometheus answers 503 until its storage is ready
                    return central.query("tavrin_music_service_up", PROMETHEUS_PORT) == \
                        {m.address: 1 for m in fleet.members}
                except (RuntimeError, ValueError):
                    return False
            wait_for(all_well, 90, 0.5, "the appliances did not all answer with music up")
            watch = NoticeWatch(central, self)

            music.stop_music()
            watch.wait("firing", "TavrinMusicServiceDown", music.address)
            music.start_music()
            watch.wait("resolved", "TavrinMusicServiceDown", music.address)

            stopping.process.kill()
            watch.wait("firing", "TavrinApplianceUnreachable", stopping.address)
            # Nothing about the healthy appliance, nothing but these alerts.
            self.assertEqual(set(), {a for a in watch.alerts() if a[3] == healthy.address})
            self.assertEqual({"TavrinMusicServiceDown", "TavrinApplianceUnreachable"},
                             {a[2] for a in watch.alerts()})
            # The webhook printer printed each notice for a person to read.
            printed = central.log("webhook")
            self.assertRegex(printed, r"FIRING +TavrinMusicServiceDown +%s +Music service on %s"
                             % (re.escape(music.address), re.escape(music.address)))
            self.assertRegex(printed, r"RESOLVED +TavrinMusicServiceDown +%s"
                             % re.escape(music.address))


if __name__ == "__main__":
    unittest.main()
