#!/usr/bin/python3
"""tavrin-exporter behind TLS and passwords (--web.config.file): a real
Prometheus scrapes /probe over TLS with a client certificate and basic auth
and gets the appliance's series; every client without the right password,
without a certificate of the right CA, or speaking plain HTTP to the TLS port
gets nothing, and the exporter keeps serving; the file changed while the
exporter runs (a new password, a new certificate) takes effect without a
restart, and a broken edit keeps the last good configuration; a file that
cannot be used at start is a clear error and exit status 1.

The certificates come from the test's own CA (tests/tls_fixture.py, openssl);
the web configuration is the shipped example exporter/web/web-config.yml filled
in; Prometheus' configuration is the shipped prometheus/prometheus.yml with its
commented https lines taken in.
"""

import http.client
import json
import os
import re
import ssl
import sys
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from exporter_fixture import EXPORTER, Exporter, ExporterCase, Member, series  # noqa: E402
from appliance import wait_for  # noqa: E402
from tls_fixture import Pki, bcrypt, web_config  # noqa: E402

PROMETHEUS_DIR = os.path.join(os.path.dirname(HERE), "prometheus")
PORT = 9781
RELOAD_PORT = 9782
PROMETHEUS_PORT = 9090
WEB = "/tmp/web"                 # in the watcher
PASSWORD = "scrape-secret"


def prometheus_config(appliances, password_file):
    """The example configuration with its https lines taken in, fast
    intervals and this test's files."""
    with open(os.path.join(PROMETHEUS_DIR, "prometheus.yml")) as f:
        text = f.read()
    text = re.sub(r"(?m)^(\s*)# ((?:scheme|tls_config|basic_auth):.*|  (?:ca_file|cert_file|"
                  r"key_file|username|password_file):.*)$", r"\1\2", text)
    replacements = [
        ("scrape_interval: 60s", "scrape_interval: 2s"),
        ("scrape_timeout: 10s", "scrape_timeout: 2s"),
        ("evaluation_interval: 60s", "evaluation_interval: 2s"),
        ("- tavrin.rules.yml", "- " + os.path.join(PROMETHEUS_DIR, "tavrin.rules.yml")),
        ("- appliances.yml", "- " + appliances),
        ("/etc/prometheus/tavrin-exporter-ca.crt", WEB + "/ca.crt"),
        ("/etc/prometheus/tavrin-exporter-client.crt", WEB + "/client.crt"),
        ("/etc/prometheus/tavrin-exporter-client.key", WEB + "/client.key"),
        ("/etc/prometheus/tavrin-exporter.password", password_file),
    ]
    for old, new in replacements:
        if old not in text:
            raise AssertionError("prometheus.yml no longer holds %r" % old)
        text = text.replace(old, new)
    if text.count("scheme: https") != 2:
        raise AssertionError("prometheus.yml does not show the https form in both jobs")
    return text


class TlsTest(ExporterCase):
    @classmethod
    def fleet_members(cls):
        return [Member()]

    @classmethod
    def set_up_fleet(cls):
        cls.healthy = cls.fleet.members[0].address
        cls.pki = Pki()
        cls.pki.server("server2")
        cls.pki.client("client")
        cls.pki.ca("rogue")
        cls.pki.client("stranger", ca="rogue")
        cls.watcher = cls.fleet.watcher
        for name in ("ca.crt", "server.crt", "server.key", "server2.crt", "server2.key",
                     "client.crt", "client.key"):
            cls.watcher.write("%s/%s" % (WEB, name), cls.pki.text(name),
                              0o600 if name.endswith(".key") else 0o644)
        cls.hash = bcrypt(PASSWORD)
        cls.watcher.write(WEB + "/web.yml", web_config({"prometheus": cls.hash}, client_ca="ca.crt"))
        cls.exporter = Exporter(cls.fleet, "--web.config.file=%s/web.yml" % WEB, port=PORT)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.pki.close()

    def replace(self, path, text, mode=0o644):
        """Writes a file as editors and certificate tools do: a new file
        renamed over the old one, so that no reader sees half of it."""
        self.watcher.write(path + ".new", text, mode)
        self.watcher.run("mv -f %s.new %s" % (path, path), check=True)

    # --- a client in the watcher --------------------------------------------

    def context(self, cert="client"):
        ctx = ssl.create_default_context(cafile=self.pki.path("ca.crt"))
        if cert:
            ctx.load_cert_chain(self.pki.path(cert + ".crt"), self.pki.path(cert + ".key"))
        return ctx

    def request(self, path, user="prometheus", password=PASSWORD, cert="client", tls=True,
                port=PORT, peer=None):
        """(status, headers, body) of one request; raises OSError (ssl errors,
        resets, a closed connection) when the exporter answers nothing."""
        sock = self.fleet.connect(port, timeout=30)
        try:
            if tls:
                sock = self.context(cert).wrap_socket(sock, server_hostname="127.0.0.1")
                if peer is not None:
                    peer.append(sock.getpeercert(True))
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.sock = sock
            headers = {}
            if user is not None:
                import base64
                headers["Authorization"] = "Basic " + base64.b64encode(
                    ("%s:%s" % (user, password)).encode()).decode()
            conn.request("GET", path, headers=headers)
            response = conn.getresponse()
            return (response.status, {k.lower(): v for k, v in response.getheaders()},
                    response.read())
        except http.client.HTTPException as e:  # no HTTP answer at all
            raise ConnectionError("no HTTP answer: %r" % e)
        finally:
            sock.close()

    def answer(self, path, **kwargs):
        """request(), asked again while the answer is 429 (the bcrypt budget
        of the second is spent), as a client would."""
        got = {}

        def ask():
            got["answer"] = self.request(path, **kwargs)
            return got["answer"][0] != 429
        wait_for(ask, 30, 0.3, "always 429")
        return got["answer"]

    def assert_serving(self, port=PORT, **kwargs):
        status, _, body = self.request("/metrics", port=port, **kwargs)
        self.assertEqual(200, status)
        self.assertIn(b"tavrin_exporter_probes_total", body)

    # --- the tests ----------------------------------------------------------

    def test_prometheus_scrapes_the_probe_over_tls_with_basic_auth(self):
        self.watcher.write("/tmp/appliances.yml", "- targets: [%s]\n" % self.healthy)
        self.watcher.write(WEB + "/password", PASSWORD + "\n", 0o600)
        self.watcher.write("/tmp/prometheus.yml",
                           prometheus_config("/tmp/appliances.yml", WEB + "/password"))
        prometheus = self.watcher.spawn(
            "prometheus --config.file=/tmp/prometheus.yml --storage.tsdb.path=$(mktemp -d) "
            "--web.listen-address=127.0.0.1:%d > /tmp/prometheus.log 2>&1" % PROMETHEUS_PORT)
        self.addCleanup(prometheus.kill)
        self.fleet.wait_listening(PROMETHEUS_PORT, timeout=60)

        def query(expr):
            status, _, body = self.fleet.http_get(
                PROMETHEUS_PORT, "/api/v1/query?query=" + urllib.parse.quote(expr))
            if status != 200:
                return None
            return {json.dumps(r["metric"], sort_keys=True): r["value"][1]
                    for r in json.loads(body)["data"]["result"]}

        def scraped():
            up = query('up{job=~"tavrin|tavrin-exporter"}')
            return up if up and len(up) == 2 and set(up.values()) == {"1"} else None
        try:
            wait_for(scraped, 90, 0.5, "Prometheus did not scrape both jobs over TLS")
        except AssertionError:
            targets = self.fleet.http_get(PROMETHEUS_PORT, "/api/v1/targets")[2][:3000]
            raise AssertionError("targets: %s" % targets)
        success = wait_for(lambda: query('tavrin_probe_success{instance="%s"}' % self.healthy),
                           60, 0.5, "no tavrin_probe_success")
        self.assertEqual(["1"], list(success.values()))
        cores = query('tavrin_cpu_cores{instance="%s"}' % self.healthy)
        self.assertEqual(1, len(cores))
        self.assertGreaterEqual(float(list(cores.values())[0]), 1)

    def test_wrong_clients_get_nothing_and_the_exporter_keeps_serving(self):
        path = "/probe?target=%s" % self.healthy
        unauthorized = [
            ("no password", dict(user=None)),
            ("wrong password", dict(password="scrape-secreT")),
            ("unknown user", dict(user="root")),
            ("empty password", dict(password="")),
        ]
        for name, kwargs in unauthorized:
            with self.subTest(name):
                status, headers, body = self.answer(path, **kwargs)
                self.assertEqual(401, status)
                self.assertTrue(headers.get("www-authenticate", "").startswith("Basic "), headers)
                self.assertNotIn(b"tavrin_", body)
                self.assert_serving()
        refused = [
            ("no client certificate", dict(cert=None)),
            ("client certificate of another CA", dict(cert="stranger")),
            ("plain HTTP to the TLS port", dict(tls=False)),
        ]
        for name, kwargs in refused:
            with self.subTest(name):
                with self.assertRaises(OSError):
                    self.request(path, **kwargs)
                self.assert_serving()
        # Every endpoint is behind the password, the dashboard's included.
        for path in ("/metrics", "/", "/dashboard.js", "/nothing-here"):
            with self.subTest(path=path):
                self.assertEqual(401, self.answer(path, user=None)[0])
        series_, = [series(self.request("/probe?target=%s" % self.healthy)[2].decode())]
        self.assertIn("tavrin_probe_success", series_)

    def test_a_flood_of_wrong_passwords_does_not_hold_up_the_probes(self):
        # bcrypt runs on the event loop; beyond its budget a password that is
        # not remembered gets 429 unchecked, so verified scrapers keep on time.
        self.request("/probe?target=%s" % self.healthy)  # remembered from now on
        stop = threading.Event()
        answers = []

        def flood():
            while not stop.is_set():
                try:
                    answers.append(self.request("/metrics", password="guess")[0])
                except OSError:
                    answers.append(None)
        threads = [threading.Thread(target=flood) for _ in range(4)]
        for t in threads:
            t.start()
        timings = []
        try:
            wait_for(lambda: len(answers) >= 20, 60, 0.1, "the flood does not get answers")
            for _ in range(8):
                start = time.monotonic()
                status, _, body = self.request("/probe?target=%s" % self.healthy)
                timings.append((time.monotonic() - start, status,
                                series(body.decode()).get("tavrin_probe_success")))
                time.sleep(0.3)
        finally:
            stop.set()
            for t in threads:
                t.join(60)
        self.assertEqual({401, 429}, set(answers), "every wrong password gets 401 or 429")
        for took, status, success in timings:
            self.assertEqual((200, "1"), (status, success))
            self.assertLess(took, 3, "a scrape waited behind the password checks: %r" % timings)

    def test_a_changed_file_takes_effect_and_a_broken_one_keeps_the_last_good(self):
        # An exporter of its own, without client certificates, so that the
        # other tests keep their configuration.
        conf = WEB + "/reload.yml"
        self.replace(conf, web_config({"prometheus": self.hash}))
        exporter = Exporter(self.fleet, "--web.config.file=" + conf, port=RELOAD_PORT)
        try:
            self.check_reloads(exporter, conf)
        finally:
            status = exporter.stop()
            reports = exporter.sanitizer_reports()
        self.assertEqual(0, status)
        self.assertEqual([], reports)

    def check_reloads(self, exporter, conf):
        def peer_cert():
            got = []
            self.request("/metrics", port=RELOAD_PORT, cert=None, peer=got)
            return got[0]

        def own(name, password="new-secret"):
            body = self.answer("/metrics", password=password, cert=None, port=RELOAD_PORT)[2]
            return series(body.decode()).get(name)

        def status(password, user="prometheus"):
            return self.answer("/metrics", user=user, password=password, cert=None,
                               port=RELOAD_PORT)[0]
        self.assertEqual(200, status(PASSWORD))
        self.assertEqual(self.pki.der("server.crt"), peer_cert())

        # A new password, a second user.
        self.replace(conf, web_config({"prometheus": bcrypt("new-secret"),
                                             "grafana": bcrypt("other")}))
        wait_for(lambda: status("new-secret") == 200, 30, 0.2, "the new password is not taken")
        self.assertEqual(401, status(PASSWORD))
        self.assertEqual(200, status("other", user="grafana"))

        # A new certificate and key, named in the file.
        self.replace(conf, web_config({"prometheus": bcrypt("new-secret")},
                                            cert="server2.crt", key="server2.key"))
        wait_for(lambda: peer_cert() == self.pki.der("server2.crt"), 30, 0.2,
                 "the new certificate is not served")
        self.assertEqual(401, status("other", user="grafana"))

        # The certificate file itself renewed in place, the file unchanged.
        self.replace(WEB + "/server2.crt", self.pki.text("server.crt"))
        self.replace(WEB + "/server2.key", self.pki.text("server.key"), 0o600)
        wait_for(lambda: peer_cert() == self.pki.der("server.crt"), 30, 0.2,
                 "the renewed certificate file is not served")

        # Broken edits: each is logged, and the last good configuration stays.
        broken = [
            ("not YAML", "tls_server_config: [\n"),
            ("a password in clear", web_config({"prometheus": "new-secret"})),
            ("a certificate that is not there", web_config({"prometheus": bcrypt("x")},
                                                            cert="missing.crt")),
            ("TLS turned off", "basic_auth_users:\n  prometheus: %s\n" % bcrypt("x")),
        ]
        for name, text in broken:
            with self.subTest(name):
                before = exporter.err().count("keeping the last good configuration")
                self.replace(conf, text)
                wait_for(lambda: exporter.err().count("keeping the last good configuration")
                         > before, 30, 0.2, "the broken file was not reported")
                self.assertEqual(200, status("new-secret"))
                self.assertEqual(401, status("x"))
                self.assertEqual(self.pki.der("server.crt"), peer_cert())
                self.assertEqual("0", own("tavrin_exporter_web_config_last_reload_successful"))
        # A good file again: taken, and the exporter says so.
        self.replace(conf, web_config({"prometheus": bcrypt("x")}))
        wait_for(lambda: status("x") == 200, 30, 0.2, "the good file is not taken")
        self.assertEqual("1", own("tavrin_exporter_web_config_last_reload_successful", "x"))

    def test_a_file_that_cannot_be_used_at_start_is_an_error(self):
        cases = [
            ("missing file", None, "cannot read the web configuration"),
            ("not YAML", "basic_auth_users: {\n", "not valid YAML"),
            ("unknown field", "tls_server_confg: {}\n", "unknown field tls_server_confg"),
            ("password in clear", "basic_auth_users:\n  prometheus: secret\n",
             "not a bcrypt hash"),
            ("key of another certificate", web_config({}, key="client.key"),
             "does not belong to the certificate"),
            ("client CA missing", web_config({}, client_ca="nothere.crt"),
             "cannot load the client CA"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                path = WEB + "/start-%s.yml" % name.replace(" ", "-")
                if text is not None:
                    self.watcher.write(path, text)
                result = self.watcher.run("%s --web.listen-address=127.0.0.1:9799 "
                                          "--web.config.file=%s" % (EXPORTER, path))
                self.assertEqual(1, result.returncode, result.stdout + result.stderr)
                first = result.stderr.split("\n")[0]
                self.assertIn(message, first)
                self.assertIn(path, first)


if __name__ == "__main__":
    unittest.main()
