#!/usr/bin/python3
"""The write gate in front of the central store, with the real engines: Debian's
vmauth 1.79 in front of VictoriaMetrics 1.79, configured from central/ and
kept by scripts/enrol-appliance, in a throw-away namespace.

- Enrolment adds a user that vmauth takes at once (SIGHUP, same process);
  --remove takes it away again.
- A series pushed with instance="someone-else" (in its labels, or with an
  extra_label of its own in the URL) lands under the pusher's own name.
- An unknown user, a wrong password, no credential, a removed appliance's
  password write nothing.
- An appliance's credential reaches the store's write path and nothing else:
  no query, export, delete, import, snapshot or the gate's own admin pages.
- enrol-appliance refuses bad names, a name twice, an unknown name to remove,
  a configuration that is not ours and a --ca file without a certificate, and
  leaves the file as it was.
- It prints PUSH_CA, the CA an appliance must trust, when the gate's
  certificate beside the configuration was issued by the CA beside it (as the
  package makes them), or for --ca; not for a certificate another CA issued.
- The gate's own pages open with the keys from its environment.
"""

import base64
import os
import sys
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "appliance"))
from appliance import Appliance, wait_for  # noqa: E402
from central import (ADMIN_KEY, Central, ENROL, GATE_CONFIG, GATE_PORT,  # noqa: E402
                     MAKE_CERTIFICATE, STORE_PORT)
import remote_write  # noqa: E402


def body(metric, instance="someone-else", value=1.0):
    return remote_write.encode([({"__name__": metric, "job": "tavrin", "instance": instance},
                                 [(value, time.time() * 1000)])])


class GateTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.app = Appliance(programs=False).__enter__()
        try:
            cls.central = Central(cls.app)
            cls.central.start_store()
            cls.central.start_gate()   # with no user at all, as shipped
            cls.gate_pid = cls.central.processes["vmauth"].pid
            cls.shop1 = cls.central.enrol("shop-1")
            cls.shop2 = cls.central.enrol("shop-2")
        except BaseException:
            cls.app.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def landed(self, metric, timeout=20):
        """Waits until the store holds metric; returns the instances it has."""
        found = wait_for(lambda: self.central.export(metric), timeout, 0.2,
                         "%s never reached the store\nvmauth: %s" %
                         (metric, self.central.log("vmauth")[-2000:]))
        return sorted(s.get("instance") for s in found)

    def assert_nothing_landed(self, metrics):
        # A control write through a good credential lands; the bad ones, sent
        # before it, must not have.
        control = "gate_control_%d" % time.monotonic_ns()
        self.assertEqual(204, self.central.write(
            body(control), ("shop-1", self.shop1["PUSH_PASSWORD"]))[0])
        self.landed(control)
        for metric in metrics:
            with self.subTest(metric):
                self.assertEqual([], self.central.export(metric))

    def test_enrolment_prints_the_push_settings_and_the_gate_takes_them_at_once(self):
        self.assertEqual({"PUSH_URL", "PUSH_INSTANCE", "PUSH_USER", "PUSH_PASSWORD"},
                         set(self.shop1))
        self.assertEqual("http://127.0.0.1:%d/api/v1/write" % GATE_PORT, self.shop1["PUSH_URL"])
        self.assertEqual(("shop-1", "shop-1"),
                         (self.shop1["PUSH_INSTANCE"], self.shop1["PUSH_USER"]))
        # At least 128 bits, different for each appliance.
        self.assertGreaterEqual(len(self.shop1["PUSH_PASSWORD"]), 22)
        self.assertNotEqual(self.shop1["PUSH_PASSWORD"], self.shop2["PUSH_PASSWORD"])
        self.assertEqual("640", self.app.run("stat -c %%a %s" % GATE_CONFIG).stdout.strip())
        # Enrolled after vmauth started: it reread its file without a restart.
        status, answer = self.central.write(body("gate_enrolled"),
                                            ("shop-2", self.shop2["PUSH_PASSWORD"]))
        self.assertEqual(204, status, answer)
        self.assertEqual(["shop-2"], self.landed("gate_enrolled"))
        self.assertEqual(self.gate_pid, self.central.processes["vmauth"].pid)
        self.assertIsNone(self.central.processes["vmauth"].popen.poll())

    def test_the_instance_label_is_the_gates(self):
        auth = ("shop-1", self.shop1["PUSH_PASSWORD"])
        cases = [
            ("gate_forged_label", "/api/v1/write"),
            ("gate_forged_extra_label", "/api/v1/write?extra_label=instance=someone-else"),
            ("gate_forged_both", "/api/v1/write?extra_label=instance=shop-2&"
                                 "extra_label=job=other"),
        ]
        for metric, path in cases:
            with self.subTest(path):
                status, answer = self.central.write(body(metric, "someone-else"), auth, path)
                self.assertEqual(204, status, answer)
                self.assertEqual(["shop-1"], self.landed(metric))

    def test_bad_credentials_write_nothing(self):
        removed = self.central.enrol("shop-gone")
        self.assertEqual(204, self.central.write(
            body("gate_before_removal"), ("shop-gone", removed["PUSH_PASSWORD"]))[0])
        self.central.enrol("shop-gone", "--remove")
        cases = [
            ("gate_no_credential", None),
            ("gate_unknown_user", ("nobody", self.shop1["PUSH_PASSWORD"])),
            ("gate_wrong_password", ("shop-1", self.shop2["PUSH_PASSWORD"])),
            ("gate_empty_password", ("shop-1", "")),
            ("gate_removed", ("shop-gone", removed["PUSH_PASSWORD"])),
            ("gate_closed_user", ("-closed", "-closed")),   # central/vmauth.yml's
        ]
        for metric, auth in cases:
            with self.subTest(metric):
                # vmauth answers 401 without a credential, 400 for a wrong one.
                status, answer = self.central.write(body(metric), auth)
                self.assertIn(status, (400, 401), answer)
        self.assert_nothing_landed([metric for metric, _ in cases])

    def test_a_credential_reaches_the_write_path_and_nothing_else(self):
        auth = ("shop-1", self.shop1["PUSH_PASSWORD"])
        self.assertEqual(204, self.central.write(body("gate_kept", "shop-1"), auth)[0])
        self.landed("gate_kept")
        match = urllib.parse.urlencode({"match[]": '{__name__=~".+"}'})
        cases = [
            ("GET", "/api/v1/query?query=up"),
            ("GET", "/api/v1/query_range?query=up&start=0&end=1&step=1"),
            ("GET", "/api/v1/series?" + match),
            ("GET", "/api/v1/labels"),
            ("GET", "/api/v1/export?" + match),
            ("POST", "/api/v1/admin/tsdb/delete_series?" + match),
            ("GET", "/api/v1/admin/tsdb/delete_series?" + match),
            ("POST", "/api/v1/import/prometheus"),
            ("POST", "/api/v1/import"),
            ("POST", "/write"),
            ("GET", "/snapshot/create"),
            ("GET", "/internal/force_merge"),
            ("GET", "/internal/resetRollupResultCache"),
            ("GET", "/vmui/"),
            ("GET", "/api/v1/write/../query?query=up"),
            ("GET", "/api/v1/write?query=up"),   # the route, but not a query
            ("GET", "/metrics"),                 # the gate's own pages
            ("GET", "/flags"),
            ("GET", "/debug/pprof/"),
            ("GET", "/-/reload"),
        ]
        for method, path in cases:
            with self.subTest("%s %s" % (method, path)):
                status, answer = self.central.request(
                    GATE_PORT, method, path, b"x 1\n" if method == "POST" else None,
                    remote_write.headers(auth))
                self.assertNotIn(status // 100, (2, 3), answer[:300])
                self.assertNotIn("gate_kept", answer)
        # The delete attempts deleted nothing.
        self.assertEqual(["shop-1"], self.landed("gate_kept"))
        # The gate's own pages open with the keys it has from its environment
        # (vmauth-keys), and with nothing else.
        for path in ("/metrics", "/flags"):
            with self.subTest(path):
                status, answer = self.central.request(GATE_PORT, "GET",
                                                      "%s?authKey=%s" % (path, ADMIN_KEY))
                self.assertEqual(200, status, answer[:300])
                status, _ = self.central.request(GATE_PORT, "GET", path + "?authKey=wrong")
                self.assertNotIn(status // 100, (2, 3))
        self.assertEqual(200, self.central.request(STORE_PORT, "GET", "/api/v1/query?query=1")[0])

    def test_enrolment_refuses_and_changes_nothing(self):
        foreign_user = self.central.gate_config() + \
            '  - username: "x"\n    password: "y"\n    url_prefix: "http://127.0.0.1:8428"\n'
        without_closed = self.central.gate_config().replace('"-closed"', '"open"')
        ours_with_more = self.central.gate_config() + "unauthorized_user:\n" \
            '  url_prefix: "http://127.0.0.1:8428"\n'
        not_ours = 'users:\n  - username: "x"\n    password: "y"\n' \
                   '    url_prefix: "http://127.0.0.1:8428"\n'
        cases = [
            # (what, configuration file or None for the gate's, arguments, message)
            ("twice", None, "shop-1", "already enrolled"),
            ("leading dash", None, "-- -shop", "bad name"),
            ("leading dot", None, ".shop", "bad name"),
            ("slash", None, "shop/1", "bad name"),
            ("space", None, "'shop 1'", "bad name"),
            ("colon", None, "shop:1", "bad name"),
            ("non-ASCII", None, "sh\u00f6p", "bad name"),
            ("empty", None, "''", "bad name"),
            ("64 characters", None, "a" * 64, "bad name"),
            ("remove unknown", None, "--remove shop-9", "not enrolled"),
            ("remove bad name", None, "--remove ../x", "bad name"),
            ("not ours", not_ours, "shop-3", "not a gate configuration of ours"),
            ("a foreign user", foreign_user, "shop-3", "not ours"),
            ("no closed user", without_closed, "shop-3", "not ours"),
            ("more than users", ours_with_more, "shop-3", "not ours"),
            ("missing file", "", "shop-3", "cannot read"),
            ("a CA without a certificate", None, "--ca %s shop-3" % GATE_CONFIG,
             "holds no PEM certificate"),
            ("a missing CA", None, "--ca /tmp/no-ca.crt shop-3", "cannot read the CA"),
        ]
        for what, config, args, message in cases:
            with self.subTest(what):
                path = GATE_CONFIG
                if config is not None:
                    path = "/tmp/other.yml"
                    self.app.run("rm -f %s" % path)
                    if config:
                        self.app.write(path, config, 0o640)
                before = self.app.run("ls -l --time-style=full-iso %s; cat %s" %
                                      (path, path)).stdout
                result = self.app.run("%s --config %s %s" % (ENROL, path, args))
                self.assertEqual(1, result.returncode, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual("", result.stdout)
                self.assertEqual(before, self.app.run("ls -l --time-style=full-iso %s; cat %s"
                                                      % (path, path)).stdout)
        # 63 characters is allowed.
        self.assertEqual("a" * 63, self.central.enrol("a" * 63)["PUSH_INSTANCE"])

    def test_enrolment_hands_out_the_ca_that_issued_the_gates_certificate(self):
        # The gate's files in a folder of their own, as in /etc/tavrin-central.
        folder = "/tmp/ca-case"
        config = folder + "/vmauth.yml"
        self.app.run("rm -rf %s && mkdir %s" % (folder, folder), check=True)
        self.app.write(config, self.central.gate_config(), 0o640)
        other = "/tmp/ca-other"
        self.app.run("rm -rf %s && mkdir %s && %s %s gate root other.example.net" %
                     (other, other, MAKE_CERTIFICATE, other), check=True)
        cases = [
            # (what, shell line that sets up the folder, the CA expected or None)
            ("no certificate", "true", None),
            ("the package's own", "%s %s gate root 127.0.0.1" % (MAKE_CERTIFICATE, folder),
             folder + "/ca.crt"),
            ("one another CA issued", "cp %s/gate.crt %s/gate.crt" % (other, folder), None),
            ("a CA named on the command line", "true", other + "/ca.crt"),
        ]
        for index, (what, setup, expected) in enumerate(cases):
            with self.subTest(what):
                self.app.run(setup, check=True)
                option = "--ca %s" % expected if what.endswith("command line") else ""
                result = self.app.run("%s --config %s %s ca-case-%d" %
                                      (ENROL, config, option, index))
                self.assertEqual(0, result.returncode, result.stderr)
                lines = dict(line.split("=", 1) for line in result.stdout.split())
                if expected is None:
                    self.assertNotIn("PUSH_CA", lines)
                else:
                    self.assertEqual(self.app.read(expected),
                                     base64.b64decode(lines["PUSH_CA"]).decode())


if __name__ == "__main__":
    unittest.main()
