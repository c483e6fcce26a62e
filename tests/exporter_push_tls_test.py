#!/usr/bin/python3
# labels: threads
"""tavrin-exporter pushing over https with credentials: Debian's vmauth in
front of VictoriaMetrics, in the fleet's watcher, with a certificate from the
test's own CA (openssl) and a user per appliance, each of whose requests it
stamps with that appliance's instance (extra_label). Six exporters push: with
basic auth (to the receiver's IP address), with a bearer token (to its name),
trusting the system's CA store (where the test puts its CA, as
update-ca-certificates would), with the wrong CA, with a wrong password, and to a
name the receiver's certificate does not carry.
"""

import base64
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exporter_fixture import Exporter, Member, Fleet, stop_exporters  # noqa: E402
from appliance import wait_for  # noqa: E402
from push_fixture import (VictoriaMetrics, Server, push_metrics, store_series,  # noqa: E402
                          wait_metric)

VM_PORT, AUTH_PORT = 8428, 8443
PKI = "/tmp/pki"
MAKE_PKI = """set -e
mkdir -p {d} && cd {d}
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Tavrin test CA"
openssl req -x509 -newkey rsa:2048 -nodes -keyout wrong.key -out wrong.pem -days 2 -subj "/CN=Other CA"
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
printf 'subjectAltName=IP:127.0.0.1,DNS:receiver.example\\n' > ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext
""".format(d=PKI)


def user(name, credentials):
    # A request to /api/v1/write is forwarded to the store's /api/v1/write,
    # stamped with the user's own instance whatever the pusher says.
    return ("- %s\n  url_prefix: \"http://127.0.0.1:%d/?extra_label=instance=%s\"\n"
            % (credentials, VM_PORT, name))


AUTH_CONFIG = "users:\n" + "".join([
    user("basic", 'username: "basic"\n  password: "right-password"'),
    user("bearer", 'bearer_token: "token-of-bearer"'),
    user("wrong-ca", 'username: "wrong-ca"\n  password: "right-password"'),
    user("wrong-password", 'username: "wrong-password"\n  password: "right-password"'),
    user("wrong-name", 'username: "wrong-name"\n  password: "right-password"'),
    user("system-store", 'username: "system-store"\n  password: "right-password"'),
])


class VMAuth(Server):
    def __init__(self, fleet):
        super().__init__(fleet, AUTH_PORT, "vmauth")

    def command(self):
        self.fleet.watcher.write("/tmp/auth.yml", AUTH_CONFIG)
        return ("vmauth -auth.config=/tmp/auth.yml -httpListenAddr=127.0.0.1:%d -tls "
                "-tlsCertFile=%s/server.pem -tlsKeyFile=%s/server.key -loggerLevel=ERROR"
                % (AUTH_PORT, PKI, PKI))


class ExporterPushTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet([Member()])
        cls.fleet.start()
        cls.exporters = {}
        try:
            f, w = cls.fleet, cls.fleet.watcher
            w.run(MAKE_PKI, check=True)
            w.write("/tmp/right-password", "right-password\n", 0o600)
            w.write("/tmp/wrong-password", "not-the-password\n", 0o600)
            w.write("/tmp/token", "token-of-bearer\n", 0o600)
            # Two names of the receiver's address; its certificate carries
            # the first only.
            w.write("/etc/hosts", w.read("/etc/hosts") +
                    "127.0.0.1 receiver.example\n127.0.0.1 other.example\n")
            # The test's CA in the watcher's own system store, by its hash
            # link alone (not in the bundle file).
            w.run('ln -s %s/ca.pem /etc/ssl/certs/"$(openssl x509 -hash -noout -in %s/ca.pem)".0'
                  % (PKI, PKI), check=True)
            cls.vm = VictoriaMetrics(f, VM_PORT).start()
            VMAuth(f).start()
            def url(host):
                return "https://%s:%d/api/v1/write" % (host, AUTH_PORT)
            flags = {
                "basic": (url("127.0.0.1"), "--push.ca-file=%s/ca.pem --push.basic-auth-user=basic "
                          "--push.basic-auth-password-file=/tmp/right-password" % PKI),
                "bearer": (url("receiver.example"),
                           "--push.ca-file=%s/ca.pem --push.bearer-token-file=/tmp/token" % PKI),
                "wrong-ca": (url("127.0.0.1"),
                             "--push.ca-file=%s/wrong.pem --push.basic-auth-user=wrong-ca "
                             "--push.basic-auth-password-file=/tmp/right-password" % PKI),
                "wrong-password": (url("127.0.0.1"),
                                   "--push.ca-file=%s/ca.pem --push.basic-auth-user=wrong-password "
                                   "--push.basic-auth-password-file=/tmp/wrong-password" % PKI),
                "system-store": (url("receiver.example"), "--push.basic-auth-user=system-store "
                                 "--push.basic-auth-password-file=/tmp/right-password"),
                "wrong-name": (url("other.example"),
                               "--push.ca-file=%s/ca.pem --push.basic-auth-user=wrong-name "
                               "--push.basic-auth-password-file=/tmp/right-password" % PKI),
            }
            for port, (name, (push_url, extra)) in enumerate(sorted(flags.items()), 9781):
                cls.exporters[name] = Exporter(
                    f, "--push.url=%s --push.target=%s --push.interval=1s "
                    "--push.instance=pusher-says-%s %s"
                    % (push_url, f.members[0].address, name, extra), port=port)
            f.wait_monitors()
        except BaseException:
            cls.fleet.close()
            raise

    @classmethod
    def tearDownClass(cls):
        stop_exporters(cls.fleet, list(cls.exporters.values()))

    def stored(self, instance):
        return store_series(self.fleet, VM_PORT,
                            'tavrin_probe_success{job="tavrin",instance="%s"}' % instance)

    def test_basic_auth_and_bearer_token_over_verified_https_arrive(self):
        for name in ("basic", "bearer", "system-store"):
            wait_for(lambda: self.stored(name), 60, 0.5, "nothing from %s arrived" % name)
            m = push_metrics(self.exporters[name])
            self.assertGreater(m['tavrin_exporter_push_requests_total{outcome="success"}'], 0)
            self.assertGreater(m["tavrin_exporter_push_last_success_timestamp_seconds"], 0)
            self.assertEqual(0, m['tavrin_exporter_push_requests_total{outcome="refused"}'])
        # Many pushes through the gate over one kept connection each.
        for name in ("basic", "bearer", "system-store"):
            e = self.exporters[name]
            wait_metric(e, 'tavrin_exporter_push_requests_total{outcome="success"}',
                        lambda v: v >= 5, 30)
            self.assertEqual(1, push_metrics(e)["tavrin_exporter_push_connections_total"], name)
        # What the pusher called itself was replaced by the user's instance.
        self.assertFalse(store_series(self.fleet, VM_PORT,
                                      '{instance=~"pusher-says-.*"}'))

    def test_wrong_ca_password_or_name_sends_nothing_and_says_why(self):
        wrong_ca, wrong_password = self.exporters["wrong-ca"], self.exporters["wrong-password"]
        wrong_name = self.exporters["wrong-name"]
        for e in (wrong_ca, wrong_name):
            wait_for(lambda: push_metrics(e)['tavrin_exporter_push_requests_total{outcome="retry"}']
                     >= 2, 60, 0.2, "the pushes of %s were not retried" % e.err()[-500:])
        wait_for(lambda: push_metrics(wrong_password)[
            'tavrin_exporter_push_requests_total{outcome="refused"}'] >= 2, 60, 0.2,
            "the wrong password's pushes were not refused")
        # The TLS handshake failed before any request: vmauth never saw one
        # from the user whose password was right but whose CA was wrong.
        result = self.fleet.watcher.run("curl -sS --cacert %s/ca.pem https://127.0.0.1:%d/metrics"
                                        % (PKI, AUTH_PORT))
        self.assertIn('vmauth_user_requests_total{username="basic"}', result.stdout)
        for name in ("wrong-ca", "wrong-name"):
            self.assertNotRegex(result.stdout,
                                r'vmauth_user_requests_total\{username="%s"\} [1-9]' % name)
            self.assertFalse(self.stored(name))
        self.assertFalse(self.stored("wrong-password"))
        # Each says why, once, and never shows the password.
        err = wrong_ca.err()
        self.assertEqual(1, err.count("push to"), err)
        self.assertIn("certificate", err)
        self.assertIn("(will retry)", err)
        err = wrong_name.err()
        self.assertEqual(1, err.count("push to"), err)
        self.assertRegex(err, r"(?i)hostname mismatch.*\(will retry\)")
        err = wrong_password.err()
        self.assertEqual(1, err.count("push to"), err)
        self.assertRegex(err, r"the receiver answered 4\d\d: .*\(dropped\)")
        self.assertNotIn("not-the-password", err)
        self.assertNotIn(base64.b64encode(b"wrong-password:not-the-password").decode(), err)
        m = push_metrics(wrong_password)
        self.assertGreater(m['tavrin_exporter_push_samples_dropped_total{reason="refused"}'], 0)
        self.assertEqual(0, m["tavrin_exporter_push_samples_total"])


if __name__ == "__main__":
    unittest.main()
