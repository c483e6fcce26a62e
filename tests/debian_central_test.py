"""debian_central_test.py -- tavrin-central under a real systemd.

One booted Debian 12 (debian_container.py) is the central machine and an
appliance at once: the three packages installed with `apt install ./X.deb`
(victoria-metrics and prometheus-alertmanager come from the root's apt
cache, installed and started by their own packages first, as on a fresh
machine). Then, in order:

- every service of the central side is active, none failed, and only the
  gate and the support desk listen beyond 127.0.0.1; the package's secrets
  are there with their modes; again so after a reboot;
- tavrin-enrol-appliance enrols the appliance, its lines go into the box's
  /etc/default/tavrin-exporter-push as they are, and its exporter pushes over
  TLS to the gate, verifying the package's CA: its series are in the store
  under the enrolled name, and its music service, absent in this box (the
  appliance's doubles do not serve port 9000), gives a TavrinMusicServiceDown
  alert at the Alertmanager, linking to the desk. The shipped rules wait 5
  minutes; a test-only drop-in gives vmalert a copy with every "for" 4 s and
  an evaluation every 2 s, after the shipped settings are seen loaded;
- the desk, over TLS verified against the package's CA, answers 401 without
  a password and, with the one the postinst made, lists the appliance from
  the store; without its web configuration, dpkg-reconfigure makes a new
  password, and the old one opens nothing;
- an upgrade to the same package with a higher version (repacked with
  dpkg-deb: there is no earlier release of tavrin-central) asks nothing and
  keeps the keys, the certificates, the desk's password, the enrolled
  appliance (it goes on pushing) and the operator's changed settings;
- remove stops and disables all five services and keeps the configuration,
  which installing again takes up as it was, enabling the five again; purge
  leaves no file of the package, and the store's data follows Debian's victoria-metrics package
  (kept until that package is purged).
"""
# labels: packages

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "appliance"))

from alerts_pull_test import fast_rules  # noqa: E402
from central import replace_flags, shipped_args  # noqa: E402
from debian_container import (Container, SystemdTestCase, build_packages,  # noqa: E402
                              deb_field, wait)

PACKAGES = ("tavrin-appliance", "tavrin-exporter", "tavrin-central")
UNITS = ("victoria-metrics", "prometheus-alertmanager", "tavrin-vmauth", "tavrin-vmalert",
         "tavrin-desk")
HOST, FQDN = "central", "central.example.net"
DESK = "https://%s:9787" % FQDN
CONF = "/etc/tavrin-central"
# Made by the postinst, never replaced: (mode, owner).
MADE = {"vmauth-keys": ("640", "root:tavrin-gate"), "vmauth.yml": ("640", "root:tavrin-gate"),
        "gate.key": ("640", "root:tavrin-gate"), "gate.crt": ("644", "root:root"),
        "ca.key": ("600", "root:root"), "ca.crt": ("644", "root:root"),
        "desk-web.yml": ("640", "root:tavrin-desk"), "desk-password": ("600", "root:root"),
        "desk.key": ("640", "root:tavrin-desk"), "desk.crt": ("644", "root:root"),
        "desk-url": ("644", "root:root")}
CONFFILES = ("alertmanager.default", "alertmanager.yml", "desk.default", "tavrin.rules.yml",
             "victoria-metrics.default", "vmalert.default", "vmauth.default")
# The listeners of the central side beyond loopback: the gate and the desk,
# both of which must be there.
FACING = {"tavrin-vmauth.service": 8427, "tavrin-desk.service": 9787}
# Also allowed beyond loopback on this box, which is an appliance too: the
# monitor. The pull path's exporter, which the desk's program brings along,
# answers loopback only while tavrin-central is installed.
OUTSIDE = {"tavrin-appliance.service": {7081},
           **{unit: {port} for unit, port in FACING.items()}}
INSIDE = {"tavrin-exporter.service": 9781, "victoria-metrics.service": 8428, "prometheus-alertmanager.service": 9093,
          "tavrin-vmalert.service": 8880}
# What an upgrade or a new installation after a removal keeps byte for byte:
# what the postinst made, and two settings the operator changed.
KEPT = ["%s/%s" % (CONF, n) for n in sorted(MADE)] + \
    ["%s/%s" % (CONF, n) for n in ("victoria-metrics.default", "alertmanager.yml")]
NAME = "shop-central"
PUSH_DEFAULT = "/etc/default/tavrin-exporter-push"
# The test's own rules and vmalert settings (a drop-in after the shipped one).
TEST_RULES = "/etc/tavrin-test/tavrin.rules.yml"
TEST_VMALERT = "/etc/tavrin-test/vmalert.default"
TEST_DROP_IN = "/etc/systemd/system/tavrin-vmalert.service.d/test.conf"

BUILD = {}
DEBS = {}


def setUpModule():
    BUILD["dir"], debs = build_packages(PACKAGES)
    DEBS.update(debs)
    BUILD["version"] = deb_field(DEBS["tavrin-central"], "Version")
    BUILD["upgrade"] = with_version(DEBS["tavrin-central"], BUILD["version"] + "+1",
                                    BUILD["dir"])


def tearDownModule():
    if "dir" in BUILD:
        shutil.rmtree(BUILD["dir"], ignore_errors=True)


def with_version(deb, version, folder):
    """The package deb with another version, repacked with dpkg-deb into folder."""
    tree = tempfile.mkdtemp(dir=folder)
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    with open(control, "w") as f:
        f.write(re.sub(r"(?m)^Version: .*$", "Version: " + version, text))
    out = os.path.join(folder, "tavrin-central_%s_all.deb" % version)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, out], check=True,
                   capture_output=True)
    return out


def listeners(c):
    """[(address, port, unit)] of every listening TCP and UDP socket."""
    found = []
    for line in c.ok("ss -Hlntup").splitlines():
        fields = line.split()
        address, port = fields[4].rsplit(":", 1)
        m = re.search(r"pid=(\d+)", line)
        # A process may end between ss and ps (a unit restarting, one
        # stopping): it is listed, as gone.
        unit = (c.run("ps -o unit= -p %s" % m.group(1)).stdout.strip() or "(gone)") if m else "?"
        found.append((address.strip("[]"), int(port), unit))
    return found


def loopback(address):
    """Whether address (as ss prints it, without brackets) is loopback, IPv4
    in IPv6's mapped form included."""
    if address.startswith("::ffff:"):
        address = address[len("::ffff:"):]
    return address.startswith("127.") or address == "::1"


class CentralTest(SystemdTestCase):

    def test_install_enrol_push_alert_upgrade_remove_purge(self):
        with Container() as c:
            c.prepare_appliance()
            c.put("/etc/hostname", HOST + "\n")
            c.put("/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 %s %s\n" % (FQDN, HOST))
            debs = c.put_debs("/opt/debs", DEBS)
            upgrade = c.put_debs("/opt/debs/upgrade", {"tavrin-central": BUILD["upgrade"]})
            self.assertEqual(c.boot(), "running")

            output = c.apt_install(debs)
            self.assertIn("the support desk is %s/fleet, user support, password in %s/desk-password"
                          % (DESK, CONF), output)
            self.check_running(c)
            with self.subTest("the package's secrets"):
                self.check_secrets(c)
            with self.subTest("after a reboot"):
                self.assertEqual(c.poweroff(), 0)
                self.assertEqual(c.boot(), "running", c.run("systemctl --failed").stdout)
                self.check_running(c)

            with self.subTest("enrolment and push over TLS"):
                self.enrol_and_push(c)
            with self.subTest("a music-down alert"):
                self.music_down_alert(c)
            with self.subTest("the support desk"):
                self.check_desk(c)
            with self.subTest("upgrade"):
                self.upgrade(c, upgrade)
            with self.subTest("remove and purge"):
                self.remove_and_purge(c, upgrade)
            self.assertEqual(c.poweroff(), 0)

    # -- the steps --

    def check_running(self, c):
        """All five services active, none failed, each listening where it
        should and only the gate and the desk beyond loopback."""
        for unit in UNITS:
            self.wait_active(c, unit)
        self.assertEqual(c.ok("systemctl --failed --no-legend").strip(), "")
        self.assertEqual(c.run("systemctl is-enabled %s" % " ".join(UNITS)).stdout.split(),
                         ["enabled"] * len(UNITS))

        def listening():
            found = listeners(c)
            ports = {(port, unit) for _, port, unit in found}
            expected = {(port, unit) for unit, port in {**INSIDE, **FACING}.items()}
            return found if expected <= ports else None
        found = wait(listening, 60, "not every service listens",
                     lambda: c.ok("ss -Hlntup"))
        for address, port, unit in found:
            with self.subTest(listener="%s:%d" % (address, port), unit=unit):
                if unit in INSIDE:
                    self.assertTrue(loopback(address))
                elif not loopback(address):
                    self.assertIn(port, OUTSIDE.get(unit, set()))
        # The gate faces the appliances, the desk the support team.
        for facing in FACING:
            addresses = {a for a, p, u in found if u == facing}
            self.assertTrue(addresses and not any(loopback(a) for a in addresses), facing)

    def check_secrets(self, c):
        for name, expected in MADE.items():
            self.assertEqual(c.ok("stat -c '%%a %%U:%%G' %s/%s" % (CONF, name)).split(),
                             list(expected), name)
        conffiles = c.ok("cat /var/lib/dpkg/info/tavrin-central.conffiles").split()
        self.assertEqual(sorted(conffiles), ["%s/%s" % (CONF, n) for n in CONFFILES])
        # The gate and the desk run as users of their own, whose groups read
        # those files.
        for unit, group in (("tavrin-vmauth", "tavrin-gate"), ("tavrin-desk", "tavrin-desk")):
            pid = int(c.show(unit, "MainPID")["MainPID"])
            status = c.ok("cat /proc/%d/status" % pid)
            gid = c.ok("getent group %s" % group).split(":")[2]
            self.assertRegex(status, r"(?m)^Gid:\s+%s\s" % gid, unit)
        # Its certificate is for this machine's name, from the package's CA:
        # wget verifies both. Its own pages need the keys made for it.
        keys = dict(line.split("=", 1) for line in c.ok("cat %s/vmauth-keys" % CONF).split())
        self.assertEqual(sorted(keys), ["VMAUTH_%sAuthKey" % p
                                        for p in ("flags", "metrics", "pprof", "reload")])
        self.assertEqual(len(set(keys.values())), 4)
        https = "wget -q -O - --ca-certificate=%s/ca.crt https://%s:8427" % (CONF, FQDN)
        self.assertIn("vmauth_", c.ok("%s/metrics?authKey=%s" %
                                      (https, keys["VMAUTH_metricsAuthKey"])))
        self.assertNotEqual(c.run("%s/metrics" % https).returncode, 0)
        self.assertIn("# tavrin-push-url: https://%s:8427/api/v1/write" % FQDN,
                      c.ok("cat %s/vmauth.yml" % CONF))
        self.assertEqual(c.ok("cat %s/desk-url" % CONF).splitlines()[-1], "DESK_URL=" + DESK)
        for unit in ("tavrin-vmauth", "tavrin-desk"):
            security = c.ok("systemd-analyze security %s.service | tail -n 1" % unit)
            print("systemd-analyze security %s: %s" % (unit, security.strip()), file=sys.stderr)

    def enrol_and_push(self, c):
        lines = c.ok("umask 077 && tavrin-enrol-appliance %s | tee /root/%s.push" % (NAME, NAME))
        settings = dict(line.split("=", 1) for line in lines.split())
        self.assertEqual(settings["PUSH_URL"], "https://%s:8427/api/v1/write" % FQDN)
        self.assertEqual((settings["PUSH_INSTANCE"], settings["PUSH_USER"]), (NAME, NAME))
        self.assertEqual(base64.b64decode(settings["PUSH_CA"]).decode(),
                         c.ok("cat %s/ca.crt" % CONF))
        # The lines as they are, and a faster pace for the test; writing the
        # file starts the push unit.
        c.ok("{ cat /root/%s.push; echo PUSH_ARGS=--push.interval=5s; } > %s" %
             (NAME, PUSH_DEFAULT))
        self.wait_active(c, "tavrin-exporter-push")
        self.assertEqual(c.ok("stat -c %%a %s" % PUSH_DEFAULT).strip(), "600")
        # A new series is searchable a moment after the store took it, each
        # on its own: wait for both.
        def pushed():
            values = [self.query(c, '%s{instance="%s"}' % (metric, NAME))
                      for metric in ("tavrin_probe_success", "tavrin_music_service_up")]
            return values if all(values) else None
        self.assertEqual(wait(pushed, 60, "no series of %s in the store" % NAME,
                              lambda: c.journal("tavrin-exporter-push") +
                              c.journal("tavrin-vmauth")),
                         [[1.0], [0.0]])
        # Everything the store holds came through the gate, under that name.
        self.assertEqual(set(self.query(c, "count by (instance) ({job=\"tavrin\"})", "instance")),
                         {NAME})

    def music_down_alert(self, c):
        # vmalert runs the shipped rules from the shipped settings...
        rules = json.loads(c.ok("wget -q -O - http://127.0.0.1:8880/api/v1/rules"))
        names = [r["name"] for g in rules["data"]["groups"] for r in g["rules"]]
        self.assertIn("TavrinMusicServiceDown", names)
        # ...and for the test a copy with short waits.
        c.ok("mkdir -p /etc/tavrin-test %s" % os.path.dirname(TEST_DROP_IN))
        c.ok("cat > %s" % TEST_RULES, input=fast_rules("4s"))
        args = replace_flags(shipped_args("vmalert.default"), rule=TEST_RULES,
                             evaluationInterval="2s")
        c.ok("cat > %s" % TEST_VMALERT, input='ARGS="%s"\n' % " ".join(args))
        c.ok("cat > %s" % TEST_DROP_IN,
             input="[Service]\nEnvironmentFile=%s\n" % TEST_VMALERT)
        c.ok("systemctl daemon-reload && systemctl restart tavrin-vmalert")

        def firing():
            alerts = json.loads(c.ok("wget -q -O - http://127.0.0.1:9093/api/v2/alerts"))
            return [a for a in alerts if a["labels"].get("alertname") == "TavrinMusicServiceDown"
                    and a["labels"].get("instance") == NAME]
        alerts = wait(firing, 60, "no TavrinMusicServiceDown for %s at the Alertmanager" % NAME,
                      lambda: c.journal("tavrin-vmalert") + c.journal("prometheus-alertmanager"))
        # Its link opens the desk's fleet page.
        self.assertEqual({a["generatorURL"] for a in alerts}, {DESK + "/fleet"})

    def check_desk(self, c):
        """The desk over TLS, verified against the package's CA: 401 without
        the password, and the fleet from the store with it."""
        fetch = ("wget -S -O - --ca-certificate=%s/ca.crt %%s %s/fleet.json" % (CONF, DESK))
        refused = c.run(fetch % "")
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("HTTP/1.1 401", refused.stderr)
        wrong = c.run(fetch % "--user=support --password=wrong")
        self.assertIn("HTTP/1.1 401", wrong.stderr)
        password = c.ok("cat %s/desk-password" % CONF).strip()

        def listed():
            answer = c.run(fetch % ("--user=support --password=" + password))
            fleet = json.loads(answer.stdout) if answer.returncode == 0 else {"rows": []}
            return fleet if NAME in [row["instance"] for row in fleet["rows"]] else None
        fleet = wait(listed, 60, "%s not on the desk's fleet page" % NAME,
                     lambda: c.journal("tavrin-desk"))
        self.assertEqual(fleet["store"]["state"], "ok")

        # A new random password, as the operator makes one: without the web
        # configuration, configuring the package again makes both anew.
        c.ok("rm %s/desk-web.yml && dpkg-reconfigure tavrin-central" % CONF, timeout=300)
        renewed = c.ok("cat %s/desk-password" % CONF).strip()
        self.assertNotEqual(renewed, password)
        wait(lambda: "HTTP/1.1 401" in c.run(fetch % ("--user=support --password=" +
                                                      password)).stderr,
             30, "the old password still opens the desk", lambda: c.journal("tavrin-desk"))
        c.ok(fetch % ("--user=support --password=" + renewed))

    def upgrade(self, c, upgrade):
        # The operator's changes: a longer retention, a shorter repeat.
        c.ok("sed -i -e 's/-retentionPeriod=13/-retentionPeriod=24/' %s/victoria-metrics.default "
             "&& sed -i -e 's/repeat_interval: 4h/repeat_interval: 2h/' %s/alertmanager.yml"
             % (CONF, CONF))
        c.ok("systemctl restart victoria-metrics prometheus-alertmanager")
        before = c.ok("sha256sum %s" % " ".join(KEPT))
        gate = c.show("tavrin-vmauth", "InvocationID")

        output = c.apt_install(upgrade)
        self.assertIn("Unpacking tavrin-central (%s+1) over (%s)" %
                      (BUILD["version"], BUILD["version"]), output)
        self.assertNotIn("Configuration file", output)   # no question asked
        self.assertEqual(c.ok("sha256sum %s" % " ".join(KEPT)), before)
        self.assertEqual(c.run("ls %s/*.dpkg-* %s/.*.dpkg-*" % (CONF, CONF)).stdout, "")
        self.check_running(c)
        self.assertNotEqual(c.show("tavrin-vmauth", "InvocationID"), gate)
        self.assertIn("-retentionPeriod=24",
                      c.ok("ps -o args= -p %s" %
                           c.show("victoria-metrics", "MainPID")["MainPID"]))
        # The enrolled appliance goes on pushing through the restarted gate.
        since = time.time()
        wait(lambda: self.query(c, 'timestamp(tavrin_probe_success{instance="%s"}) > %d'
                                % (NAME, since)), 60,
             "no new sample of %s after the upgrade" % NAME,
             lambda: c.journal("tavrin-exporter-push"))

    def remove_and_purge(self, c, upgrade):
        c.ok("rm -r %s /etc/tavrin-test" % os.path.dirname(TEST_DROP_IN))
        c.ok("apt remove -y tavrin-central", timeout=300)
        for unit in UNITS:
            self.assertEqual(c.show(unit, "ActiveState")["ActiveState"], "inactive", unit)
        self.assertEqual(c.run("systemctl is-enabled victoria-metrics prometheus-alertmanager")
                         .stdout.split(), ["disabled", "disabled"])
        self.assertEqual(c.run("systemctl list-unit-files --no-legend 'tavrin-vm*' 'tavrin-desk*'")
                         .stdout.strip(), "")
        self.assertEqual(c.ok("systemctl --failed --no-legend").strip(), "")
        self.assertEqual([f for f in listeners(c) if f[1] in (8427, 8428, 8880, 9093, 9787)], [])
        # Without the central package's drop-in the pull path's exporter is
        # its own package's again: every address.
        wait(lambda: [a for a, port, _ in listeners(c) if port == 9781 and not loopback(a)],
             30, "tavrin-exporter did not go back to every address after the removal",
             lambda: c.ok("ss -Hlntp"))
        # Remove keeps the configuration, the enrolled appliances included,
        # and installing again takes it up and enables what remove disabled.
        before = c.ok("sha256sum %s" % " ".join(KEPT))
        self.assertIn('username: "%s"' % NAME, c.ok("cat %s/vmauth.yml" % CONF))
        c.apt_install(upgrade)
        self.check_running(c)
        self.assertEqual(c.ok("sha256sum %s" % " ".join(KEPT)), before)

        files = c.ok("dpkg -L tavrin-central").split()
        c.ok("apt purge -y tavrin-central", timeout=300)
        # Folders stay where they hold something else or are links of the
        # merged /usr (/lib).
        left = c.ok("for p in %s; do if [ ! -d \"$p\" ] && { [ -e \"$p\" ] || [ -L \"$p\" ]; }; "
                    "then echo \"$p\"; fi; done; true" % " ".join(files))
        self.assertEqual(left.split(), [])
        for path in (CONF, "/var/lib/tavrin-central"):
            self.assertEqual(c.run("test -e %s" % path).returncode, 1, "purge left " + path)
        self.assertEqual(c.ok("find /etc/systemd /var/lib/systemd /lib/systemd "
                              "-name '*tavrin-vm*' -o -name '*tavrin-desk*' -o "
                              "-name 'tavrin-central*'").strip(), "")
        # The store's data is victoria-metrics' own: kept until it is purged.
        self.assertNotEqual(c.ok("ls -A /var/lib/victoria-metrics").strip(), "")
        c.ok("apt purge -y victoria-metrics", timeout=300)
        self.assertEqual(c.run("test -e /var/lib/victoria-metrics").returncode, 1)

    # -- reading the store --

    def query(self, c, expr, label=None):
        """The values of an instant query to the store (or the values of
        label, when given), [] when it fails."""
        result = c.run("wget -q -O - 'http://127.0.0.1:8428/api/v1/query?%s'" %
                       urllib.parse.urlencode({"query": expr}))
        if result.returncode != 0:
            return []
        series = json.loads(result.stdout)["data"]["result"]
        if label:
            return [s["metric"].get(label) for s in series]
        return [float(s["value"][1]) for s in series]


if __name__ == "__main__":
    unittest.main()
