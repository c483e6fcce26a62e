#!/usr/bin/python3
# labels: threads
"""tavrin-exporter in push mode against real receivers: one appliance with the
real `vigild -z`, and in the fleet's watcher Debian's VictoriaMetrics (two, one
of them taken away for a while) and Prometheus with its remote-write receiver,
and tests/remote_write_receiver.py answering what each case asks for. Each
exporter pushes every 1 or 2 s under an instance name of its own.
"""

import base64
import os
import subprocess
import sys
import time
import unittest

import snappy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exporter_fixture import Exporter, Member, Fleet, stop_exporters  # noqa: E402
from appliance import wait_for  # noqa: E402
from push_fixture import (VictoriaMetrics, Prometheus, Receiver, push_metrics,  # noqa: E402
                          probe_series, store_snapshots, wait_metric)

INTERVAL = 2.0
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def pusher(fleet, port, url, instance, extra=""):
    return Exporter(fleet, "--probe.timeout=10 --push.url=%s --push.target=%s "
                    "--push.instance=%s %s" % (url, fleet.members[0].address, instance, extra),
                    port=port)


def write_url(port):
    return "http://127.0.0.1:%d/api/v1/write" % port


class ExporterPushTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet([Member()])
        cls.fleet.start()
        cls.exporters = []
        try:
            f = cls.fleet
            cls.target = f.members[0].address
            cls.vm = VictoriaMetrics(f, 8428).start()
            cls.vm_outage = VictoriaMetrics(f, 8429).start()
            cls.prometheus = Prometheus(f, 9090).start()
            cls.receiver = Receiver(f, 9201).start()
            every = "--push.interval=%gs" % INTERVAL
            cls.to_vm = pusher(f, 9781, write_url(8428), "to-vm", every)
            cls.to_prometheus = pusher(f, 9782, write_url(9090), "to-prometheus", every)
            cls.outage = pusher(f, 9783, write_url(8429), "outage", every)
            # Room for 3 probes only.
            cls.small = pusher(f, 9784, write_url(8429), "small", every + " --push.backlog=6s")
            cls.planned = pusher(f, 9785, write_url(9201), "planned", "--push.interval=1s")
            cls.exporters = [cls.to_vm, cls.to_prometheus, cls.outage, cls.small, cls.planned]
            f.wait_monitors()
            cls.to_vm.wait_document(cls.target)
        except BaseException:
            cls.fleet.close()
            raise

    @classmethod
    def tearDownClass(cls):
        stop_exporters(cls.fleet, list(cls.exporters))

    def test_stores_hold_the_series_of_the_probe_answer(self):
        # The document changes when the monitor measures again: a /probe
        # answer must equal one of the pushed probes of the last seconds.
        # /probe's text writes 16 significant digits (prometheus-cpp), so
        # 4.4999999999999996e-05 reads 4.5e-05 there, while the float64 goes
        # out as it is and Prometheus keeps it; VictoriaMetrics keeps a value
        # as a decimal of 12 or so digits (4.299999999999999e-05 comes back as
        # 4.3e-05).
        for exporter, store, instance, precision in (
                (self.to_vm, self.vm, "to-vm", 1e-12),
                (self.to_prometheus, self.prometheus, "to-prometheus", 1e-15)):
            extra = {"job": "tavrin", "instance": instance}
            selector = '{job="tavrin",instance="%s"}' % instance
            duration = 'tavrin_probe_duration_seconds{instance="%s",job="tavrin"}' % instance
            last = {}

            def same():
                want = probe_series(exporter, self.target, extra)
                # The duration is each probe's own; only its presence compares.
                want.pop(duration)
                time.sleep(INTERVAL)
                for got in store_snapshots(self.fleet, store.port, selector).values():
                    last.update(want=want, got=got)
                    if duration in got and set(want) | {duration} == set(got) and all(
                            abs(want[k] - got[k]) <= precision * abs(want[k]) for k in want):
                        return True
                return False

            try:
                wait_for(same, 60, 0.5, "%s never held the series of /probe" % store.name)
            except AssertionError:
                self.assertEqual(last.get("want"), last.get("got"))
                raise
            self.assertEqual(1.0, last["got"]['tavrin_probe_success{instance="%s",job="tavrin"}'
                                               % instance])
            self.assertGreater(len(last["got"]), 20)

    def test_outage_loses_nothing_and_a_small_backlog_drops_the_oldest(self):
        base = push_metrics(self.small)
        # Requests fail from the moment the store starts shutting down.
        stopping = time.time() * 1000
        self.vm_outage.stop()
        outage_start = time.time() * 1000
        # Probes go on and wait; the small backlog never holds more than 3.
        largest = [0, 0]

        def backlog_grew():
            m = push_metrics(self.small)
            largest[0] = max(largest[0], m["tavrin_exporter_push_backlog_probes"])
            largest[1] = max(largest[1], m["tavrin_exporter_push_backlog_bytes"])
            return push_metrics(self.outage)["tavrin_exporter_push_backlog_probes"] >= 8
        wait_for(backlog_grew, 60, 0.2, "the backlog never grew while the receiver was away")
        outage_end = time.time() * 1000
        self.vm_outage.start()
        for e in (self.outage, self.small):
            wait_metric(e, "tavrin_exporter_push_backlog_probes", lambda v: v == 0, 120,
                        "the backlog never drained")
        # Memory stays bounded: 3 probes of about 850 compressed bytes.
        self.assertLessEqual(largest[0], 3)
        self.assertLessEqual(largest[1], 3 * 2048)
        m = push_metrics(self.small)
        dropped = (m['tavrin_exporter_push_samples_dropped_total{reason="backlog_full"}'] -
                   base['tavrin_exporter_push_samples_dropped_total{reason="backlog_full"}'])
        self.assertGreater(dropped, 0)
        self.assertIn("push backlog full (3 probes)", self.small.err())

        def stamps(instance):
            rows = self.vm_outage.export('tavrin_probe_success{instance="%s"}' % instance)
            return [t for t, _ in next(iter(rows.values()), [])]

        # Every probe of the outage arrived, once, an interval apart.
        def complete():
            made = push_metrics(self.outage)["tavrin_exporter_push_probes_total"]
            got = stamps("outage")
            return got if len(got) >= made - 1 else None
        got = wait_for(complete, 30, 0.5, "not every probe arrived")
        self.assertEqual(len(got), len(set(got)), ("a probe arrived twice", sorted(got)))
        got.sort()
        gaps = [b - a for a, b in zip(got, got[1:])]
        self.assertLess(max(gaps), 1500 * INTERVAL, gaps)
        during = [t for t in got if outage_start <= t <= outage_end]
        self.assertGreaterEqual(len(during), (outage_end - outage_start) / 1000 / INTERVAL - 1)
        # The small backlog lost the oldest probes of the outage: one gap,
        # which starts in the outage, and every probe after it is there.
        small = wait_for(lambda: (lambda s: s if s and s[-1] > outage_end else None)(
            sorted(stamps("small"))), 30, 0.5, "nothing of the small backlog arrived")
        self.assertEqual(len(small), len(set(small)), "a probe arrived twice")
        holes = [(a, b) for a, b in zip(small, small[1:]) if b - a > 1500 * INTERVAL]
        self.assertEqual(1, len(holes), (holes, small, outage_start, outage_end))
        # (The last probe delivered may have started an interval and a probe's
        # time, about 0.3 s, before.)
        self.assertGreaterEqual(holes[0][0], stopping - 1000 * (INTERVAL + 1), (holes, stopping))
        self.assertLessEqual(holes[0][0], outage_end)

    def test_retries_5xx_and_drops_4xx_once_logged(self):
        r = self.receiver
        wait_for(lambda: [q for q in r.requests() if q["status"] == 204], 30, 0.2,
                 "the receiver never got a request")
        head = r.requests()[-1]["headers"]
        self.assertEqual("snappy", head["content-encoding"])
        self.assertEqual("application/x-protobuf", head["content-type"])
        self.assertEqual("0.1.0", head["x-prometheus-remote-write-version"])
        self.assertRegex(head["user-agent"], r"^tavrin-exporter/\d")
        # protoc reads the body as a WriteRequest of remote.proto.
        body = snappy.uncompress(base64.b64decode(r.requests()[-1]["body"]))
        text = subprocess.run(["protoc", "--decode=tavrin.remote.WriteRequest",
                               "--proto_path=" + os.path.join(ROOT, "exporter", "push"), "remote.proto"],
                              input=body, capture_output=True, check=True).stdout.decode()
        self.assertIn('labels {\n    name: "__name__"\n    value: "tavrin_probe_success"\n  }', text)
        self.assertIn('labels {\n    name: "instance"\n    value: "planned"\n  }', text)
        self.assertRegex(text, r"samples {\n    value: 1\n    timestamp: 1\d{12}\n  }")

        # 500 three times, then 204: the same probes come again and arrive.
        r.plan(500, 3)
        wait_for(lambda: len([q for q in r.requests() if q["status"] == 500]) >= 3, 30, 0.2,
                 "no 500 answers")
        n = len(r.requests())
        wait_for(lambda: [q for q in r.requests()[n:] if q["status"] == 204], 30, 0.2,
                 "nothing delivered after the 500 answers")
        m = push_metrics(self.planned)
        self.assertGreaterEqual(m['tavrin_exporter_push_requests_total{outcome="retry"}'], 3)
        self.assertEqual(0, m['tavrin_exporter_push_samples_dropped_total{reason="refused"}'])
        wait_metric(self.planned, "tavrin_exporter_push_backlog_probes", lambda v: v == 0, 30)
        stamps = [s[2] for q in r.requests() for s in q["samples"]
                  if s[0]["__name__"] == "tavrin_probe_success"]
        self.assertEqual(len(stamps), len(set(stamps)), "a probe arrived twice")
        self.assertEqual(1, self.planned.err().count("the receiver answered 500"))

        # 400, then 401: each dropped, counted and logged once, with the
        # receiver's first line; then fresh probes go out again.
        for status in (400, 401):
            r.plan(status)
            before = push_metrics(self.planned)
            wait_for(lambda: len([q for q in r.requests() if q["status"] == status]) >= 3, 30,
                     0.2, "no %d answers" % status)
            m = push_metrics(self.planned)
            refused = 'tavrin_exporter_push_requests_total{outcome="refused"}'
            dropped = 'tavrin_exporter_push_samples_dropped_total{reason="refused"}'
            self.assertGreaterEqual(m[refused] - before[refused], 2)
            self.assertGreater(m[dropped], before[dropped])
            self.assertLessEqual(m["tavrin_exporter_push_backlog_probes"], 1)
            self.assertEqual(1, self.planned.err().count(
                "the receiver answered %d: refused by plan: %d (dropped)" % (status, status)),
                self.planned.err())
            self.assertNotIn("second line", self.planned.err())
        # A redirect is not followed (the credentials would go with it): the
        # request is dropped, counted and logged once with where it pointed.
        r.plan(307)
        before = push_metrics(self.planned)
        wait_for(lambda: len([q for q in r.requests() if q["status"] == 307]) >= 2, 30, 0.2,
                 "no 307 answers")
        m = push_metrics(self.planned)
        self.assertGreaterEqual(m[refused] - before[refused], 1)
        self.assertEqual(m['tavrin_exporter_push_requests_total{outcome="retry"}'],
                         before['tavrin_exporter_push_requests_total{outcome="retry"}'])
        self.assertEqual(1, self.planned.err().count(
            'the receiver answered 307 (a redirect to "http://192.0.2.1/elsewhere", not followed) '
            '(dropped)'), self.planned.err())
        r.plan(204)
        since = time.time() * 1000
        wait_for(lambda: [s for q in r.requests() if q["status"] == 204 for s in q["samples"]
                          if s[2] > since], 30, 0.2, "no fresh probe after the refusals")
        self.assertIn("works again", self.planned.err())

        # A receiver that never answers does not hold up SIGTERM.
        r.plan(0)
        n = len(r.requests())
        wait_for(lambda: len(r.requests()) > n, 30, 0.2, "no request to the silent receiver")
        started = time.monotonic()
        self.assertEqual(0, self.planned.stop())
        self.assertLess(time.monotonic() - started, 5)
        self.exporters.remove(self.planned)
        self.assertFalse(self.planned.sanitizer_reports())


if __name__ == "__main__":
    unittest.main()
