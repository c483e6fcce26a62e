#!/usr/bin/python3
# labels: threads
"""tavrin-exporter's connection to its receiver (tests/remote_write_receiver.py
in the fleet's watcher), pushing every second: many pushes go over one kept
connection; a receiver that closes connections after each answer, after an
idle half second, or as the next request comes on one loses no probe and
stores none twice; Retry-After (seconds, a date, a value that is neither) is
waited for or ignored; interim answers are skipped; answers that are not HTTP
(a status atoi would read as 200 or 404, a chunk size of 2^31, another
protocol) are retried, never taken. Over https to a receiver that closes
after each answer, the new connections resume the TLS session. An IPv6 URL
without brackets is refused at start.
"""

import email.utils
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exporter_fixture import EXPORTER, Exporter, Member, Fleet, stop_exporters  # noqa: E402
from appliance import wait_for  # noqa: E402
from push_fixture import Receiver, push_metrics, wait_metric  # noqa: E402

PLAIN_PORT, TLS_PORT = 9301, 9302
PKI = "/tmp/pki-connection"
MAKE_PKI = """set -e
mkdir -p {d} && cd {d}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -days 2 -subj "/CN=Tavrin test CA"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
  -subj "/CN=127.0.0.1"
printf 'subjectAltName=IP:127.0.0.1\\n' > ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile ext
""".format(d=PKI)
SUCCESS = 'tavrin_exporter_push_requests_total{outcome="success"}'
RETRY = 'tavrin_exporter_push_requests_total{outcome="retry"}'


def delivered(requests):
    """The probe start stamps of every request the receiver took."""
    return [s[2] for q in requests if q["status"] == 204 for s in q["samples"]
            if s[0]["__name__"] == "tavrin_probe_success"]


class ExporterPushConnectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet([Member()])
        cls.fleet.start()
        cls.exporters = []
        try:
            f = cls.fleet
            f.watcher.run(MAKE_PKI, check=True)
            cls.receiver = Receiver(f, PLAIN_PORT).start()
            cls.tls_receiver = Receiver(f, TLS_PORT, "--count-only --close after-answer --tls "
                                        "%s/server.pem %s/server.key" % (PKI, PKI)).start()
            common = "--push.target=%s --push.interval=1s" % f.members[0].address
            cls.plain = Exporter(f, "%s --push.instance=plain --push.url=http://127.0.0.1:%d/"
                                 "api/v1/write" % (common, PLAIN_PORT), port=9781)
            cls.tls = Exporter(f, "%s --push.instance=tls --push.ca-file=%s/ca.pem "
                               "--push.url=https://127.0.0.1:%d/api/v1/write"
                               % (common, PKI, TLS_PORT), port=9782)
            cls.exporters = [cls.plain, cls.tls]
        except BaseException:
            cls.fleet.close()
            raise

    @classmethod
    def tearDownClass(cls):
        stop_exporters(cls.fleet, list(cls.exporters))

    def wait_taken(self, count, message):
        """Waits for count more requests taken (204) by the plain receiver."""
        n = len(self.receiver.requests())
        return wait_for(lambda: (lambda new: new if len(new) >= count else None)(
            [q for q in self.receiver.requests()[n:] if q["status"] == 204]), 30, 0.2, message)

    def test_a_one_connection_carries_many_pushes(self):
        taken = self.wait_taken(5, "fewer than 5 pushes taken")
        self.assertEqual(1, len({q["connection"] for q in taken}), taken)
        self.assertEqual(1, push_metrics(self.plain)["tavrin_exporter_push_connections_total"])

    def test_b_receivers_closing_connections_lose_nothing(self):
        r = self.receiver
        before = push_metrics(self.plain)
        for mode, seconds in (("after-answer", None), ("idle", 0.5), ("on-reuse", None)):
            with self.subTest(mode):
                r.connection(mode, seconds)
                taken = self.wait_taken(4, "fewer than 4 pushes taken with %s" % mode)
                self.assertGreater(len({q["connection"] for q in taken}), 1, mode)
        r.connection("keep")
        m = push_metrics(self.plain)
        self.assertGreater(m["tavrin_exporter_push_connections_total"],
                           before["tavrin_exporter_push_connections_total"] + 6)
        # A request that met its kept connection closing went out again.
        self.assertGreater(m["tavrin_exporter_push_resent_total"],
                           before["tavrin_exporter_push_resent_total"])
        self.assertEqual(m[RETRY], before[RETRY], self.plain.err())

    def test_c_retry_after_is_waited_for_or_ignored(self):
        r = self.receiver
        before = push_metrics(self.plain)

        def gap_after(status, retry_after):
            n = len(r.requests())
            r.plan(status, 1, retry_after=retry_after)
            asked = wait_for(lambda: [q for q in r.requests()[n:] if q["status"] == status], 30,
                             0.1, "no %d answer" % status)[0]
            then = wait_for(lambda: [q for q in r.requests()[n:] if q["time"] > asked["time"]],
                            30, 0.1, "no request after the %d" % status)[0]
            return then["time"] - asked["time"]

        # Seconds, and up to a tenth more.
        self.assertGreaterEqual(gap_after(503, "3"), 3)
        # A date a few seconds ahead (HTTP dates have whole seconds).
        date = email.utils.formatdate(time.time() + 4, usegmt=True)
        self.assertGreaterEqual(gap_after(429, date), 2.5)
        # Neither: the back-off's first wait, at most a second.
        self.assertLess(gap_after(503, "soon"), 2.5)
        m = push_metrics(self.plain)
        valid = 'tavrin_exporter_push_retry_after_total{value="valid"}'
        invalid = 'tavrin_exporter_push_retry_after_total{value="invalid"}'
        self.assertEqual(2, m[valid] - before[valid])
        self.assertEqual(1, m[invalid] - before[invalid])

    def test_d_interim_answers_are_skipped(self):
        before = push_metrics(self.plain)
        self.receiver.plan(204, interim=3)
        self.wait_taken(3, "nothing taken after interim answers")
        self.receiver.plan(204)
        m = push_metrics(self.plain)
        self.assertGreaterEqual(m[SUCCESS] - before[SUCCESS], 3)
        self.assertEqual(m[RETRY], before[RETRY], self.plain.err())

    def test_e_answers_that_are_not_http_are_retried(self):
        r = self.receiver
        for raw in ("status-4294967496", "status-negative", "chunk-80000000", "not-http"):
            with self.subTest(raw):
                before = push_metrics(self.plain)
                n = len(r.requests())
                r.plan(204, 2, raw=raw)
                wait_for(lambda: len([q for q in r.requests()[n:] if q["status"] == raw]) == 2,
                         30, 0.1, "no %s answers" % raw)
                self.wait_taken(1, "nothing taken after %s" % raw)
                m = push_metrics(self.plain)
                self.assertGreaterEqual(m[RETRY] - before[RETRY], 2)
        self.assertIn("not an HTTP answer", self.plain.err())
        self.assertIn("longer than", self.plain.err())

    def test_f_every_probe_arrived_once(self):
        # After everything above: every probe made, once.
        wait_metric(self.plain, "tavrin_exporter_push_backlog_probes", lambda v: v == 0, 30)
        made = push_metrics(self.plain)["tavrin_exporter_push_probes_total"]
        stamps = delivered(self.receiver.requests())
        self.assertEqual(len(stamps), len(set(stamps)), "a probe arrived twice")
        # (One probe may be on its way.)
        self.assertGreaterEqual(len(stamps), made - 1)
        self.assertLessEqual(len(stamps), made)

    def test_tls_connections_resume_the_session(self):
        wait_metric(self.tls, "tavrin_exporter_push_tls_resumptions_total", lambda v: v >= 3, 30,
                    "no TLS session resumed")
        m = push_metrics(self.tls)
        self.assertGreaterEqual(m["tavrin_exporter_push_connections_total"], 4)
        self.assertEqual(0, m[RETRY], self.tls.err())
        self.assertGreaterEqual(m[SUCCESS], 4)

    def test_ipv6_address_without_brackets_is_refused_at_start(self):
        for url in ("http://2001:db8::1/api/v1/write", "https://2001:db8::1:8443/"):
            with self.subTest(url):
                done = self.fleet.watcher.run("%s --web.listen-address=127.0.0.1:9799 "
                                              "--push.url=%s" % (EXPORTER, url), timeout=30)
                self.assertNotEqual(0, done.returncode)
                self.assertIn("an IPv6 address must be in brackets", done.stderr)


if __name__ == "__main__":
    unittest.main()
