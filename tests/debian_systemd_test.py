"""debian_systemd_test.py -- the Debian packages under a real systemd.

The test appliance has no service manager, so this test boots one: a Debian 12
root with systemd 252 as PID 1, in a systemd-nspawn container with no network
but its own loopback (debian_container.py). The packages are built from a
fresh clone of the committed tree and installed with `apt install ./X.deb`,
as an operator does; the packages an upgrade starts from are the ones
scripts/previous-deb built at set-up. The checks run inside the booted
container (nsenter into its namespaces) through systemctl, journalctl, ps, ss
and the programs' own ports.
"""
# labels: packages

import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "appliance"))

from appliance import wait_for  # noqa: E402
from debian_container import (ROOT, Container, SystemdTestCase, build_packages,  # noqa: E402
                              deb_field, previous_packages, wait)

PACKAGES = ("tavrin-appliance", "tavrin-exporter")
LAUNCHER = "/usr/share/tavrinWS/bin/launcher"
EXPORTER = "/usr/bin/tavrin-exporter"
DEFAULT = "/etc/default/tavrin-exporter"
PUSH_UNIT = "tavrin-exporter-push"
PUSH_DEFAULT = "/etc/default/tavrin-exporter-push"
DASHBOARD = "/usr/share/tavrin-exporter/dashboard"

# A remote-write receiver: one line per POST to /api/v1/write, with its
# User-Agent and size.
PUSH_RECEIVER = r"""
import http.server, sys
port, log = int(sys.argv[1]), sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path.split("?")[0] == "/api/v1/write":
            with open(log, "a") as f:
                f.write("POST %d %s\n" % (len(body), self.headers.get("User-Agent", "")))
        self.send_response(204)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
"""

# Filled by setUpModule.
BUILD = {}
DEBS = {}          # package name -> path of the checkout's .deb
PREVIOUS = {}      # "debs": package name -> path, or "why": the reason there are none


def setUpModule():
    BUILD["dir"], debs = build_packages(PACKAGES)
    DEBS.update(debs)
    BUILD["version"] = deb_field(DEBS["tavrin-exporter"], "Version")
    previous, why = previous_packages(PACKAGES)
    if previous:
        PREVIOUS["debs"] = previous
    else:
        PREVIOUS["why"] = why


def tearDownModule():
    if "dir" in BUILD:
        shutil.rmtree(BUILD["dir"], ignore_errors=True)


class PackagesTestCase(SystemdTestCase):
    """The checks of this file's tests on the appliance's two packages."""

    def check_versions(self, c, port=9781):
        """One version: the packages', the program's, its build_info series."""
        version = BUILD["version"]
        for name in PACKAGES:
            self.assertEqual(c.ok("dpkg-query -W -f '${Version}' %s" % name), version, name)
        self.assertEqual(c.ok("%s --version" % EXPORTER).strip(), "tavrin-exporter " + version)
        self.assertRegex(c.get("/metrics", port),
                         r'(?m)^tavrin_exporter_build_info\{version="%s"\} 1$' % re.escape(version))
        self.assertIn("tavrin-exporter %s listening on" % version, c.journal("tavrin-exporter"))

    def check_purge(self, c):
        """apt purge leaves no unit enabled, no file and no process of the packages."""
        files = c.ok("dpkg -L %s" % " ".join(PACKAGES)).split()
        files += c.run("cat /var/lib/dpkg/info/tavrin-*.conffiles").stdout.split()
        c.ok("apt purge -y %s" % " ".join(PACKAGES), timeout=300)

        # (tavrinmediaserver.service is the appliance's own, made from its
        # init script.)
        units = c.run("systemctl list-unit-files --no-legend 'tavrin-*'").stdout
        self.assertEqual(units.strip(), "")
        self.assertEqual(c.ok("find /etc/systemd /var/lib/systemd -name '*tavrin-*'").strip(), "")
        self.assertEqual(c.ok("systemctl --failed --no-legend").strip(), "")
        for program in (LAUNCHER, "/usr/share/tavrinWS/bin/vigild", EXPORTER):
            self.assertEqual(c.processes(program), {}, program)
        # What dpkg installed is gone; folders stay only where they hold
        # something else (the appliance's own programs) or were there before.
        listing = c.ok("for p in %s; do if [ -d \"$p\" ]; then [ -z \"$(ls -A \"$p\")\" ] && "
                       "echo \"empty $p\"; elif [ -e \"$p\" ] || [ -L \"$p\" ]; then "
                       "echo \"file $p\"; fi; done; true" % " ".join(sorted(set(files))))
        left = [line for line in listing.splitlines()
                if not (line.startswith("empty ") and os.path.isdir(ROOT + line[6:]))]
        self.assertEqual(left, [])
        for path in (DEFAULT, "/var/log/tavrin", "/usr/lib/tavrinWS", DASHBOARD):
            self.assertEqual(c.run("test -e %s" % path).returncode, 1, "purge left " + path)


class BootTest(PackagesTestCase):
    def test_install_boot_stop_start_kill_and_purge(self):
        with Container() as c:
            c.prepare_appliance()
            debs = c.put_debs("/opt/debs", DEBS)
            self.assertEqual(c.boot(), "running")

            # Installed into the running system: dpkg starts the exporter but
            # leaves the launcher to the next boot.
            c.apt_install(debs)
            self.wait_active(c, "tavrin-exporter")
            self.assertEqual(c.run("systemctl is-enabled tavrin-appliance tavrin-exporter").stdout
                             .split(), ["enabled", "enabled"])
            self.assertEqual(c.show("tavrin-appliance", "ActiveState")["ActiveState"], "inactive")
            self.assertEqual(c.processes(LAUNCHER), {})
            self.assertEqual(c.poweroff(), 0)

            # Both units start at boot; the launcher starts the monitor.
            self.assertEqual(c.boot(), "running", c.run("systemctl --failed").stdout)
            for unit in PACKAGES:
                self.wait_active(c, unit)
            launcher = int(c.show("tavrin-appliance", "MainPID")["MainPID"])
            self.assertEqual(c.processes(LAUNCHER), {launcher: "tavrin-appliance.service"})
            first = self.wait_one_monitor(c)
            self.assertIn("TAVRIN START MANAGER (Step 3/3)", c.journal("tavrin-appliance"))
            self.assertIn("using Server IP:192.0.2.10", c.journal("tavrin-appliance"))
            for unit in PACKAGES:
                self.assertEqual(c.show(unit, "NRestarts")["NRestarts"], "0", unit)

            with self.subTest("the exporter serves its metrics and the dashboard"):
                metrics = c.get("/metrics")
                for series in ("process_resident_memory_bytes", "process_start_time_seconds",
                               "tavrin_exporter_probes_total"):
                    self.assertRegex(metrics, r"(?m)^%s[{ ]" % series)
                self.assertIn('src="uplot/uPlot.iife.min.js"', c.get("/"))
                for name in ("dashboard.js", "uplot/uPlot.iife.min.js"):
                    self.assertEqual(c.get("/" + name), c.ok("cat %s/%s" % (DASHBOARD, name)))
                self.check_versions(c)

            with self.subTest("the exporter's sandbox"):
                self.check_sandbox(c)

            with self.subTest("stop leaves the monitor serving; start makes one anew"):
                tws = c.ok("pidof -x tws").split()
                c.ok("systemctl stop tavrin-appliance")
                self.assertEqual(c.show("tavrin-appliance", "ActiveState")["ActiveState"],
                                 "inactive")
                self.assertEqual(c.processes(LAUNCHER), {})
                self.assertEqual(list(c.processes("/usr/share/tavrinWS/bin/vigild")), [first])
                self.assertEqual(c.listener(7081), first)
                self.assertTrue(c.probe_succeeds())
                self.assertEqual(c.ok("pidof -x tws").split(), tws)
                # systemd says so itself; the line may reach the journal a moment
                # after the stop returned.
                left = "Unit process %d (vigild) remains running after unit stopped" % first
                wait(lambda: left in c.journal("tavrin-appliance"), 30,
                     "the journal does not say that vigild was left running",
                     lambda: c.journal("tavrin-appliance"))

                c.ok("systemctl start tavrin-appliance")
                self.wait_active(c, "tavrin-appliance")
                second = self.wait_one_monitor(c, other_than=first)

            with self.subTest("a launcher killed with SIGKILL is started again"):
                launcher = int(c.show("tavrin-appliance", "MainPID")["MainPID"])
                self.assertEqual(c.processes(LAUNCHER), {launcher: "tavrin-appliance.service"})
                c.ok("kill -KILL %d" % launcher)

                def restarted():
                    state = c.show("tavrin-appliance", "MainPID", "NRestarts", "SubState")
                    return (state["MainPID"] not in ("0", str(launcher)) and
                            state["SubState"] == "running" and state["NRestarts"] == "1")
                wait(restarted, 60, "the launcher was not started again",
                     lambda: c.journal("tavrin-appliance"))
                self.assertIn("Main process exited, code=killed, status=9/KILL",
                              c.journal("tavrin-appliance"))
                self.wait_one_monitor(c, other_than=second)

            self.check_purge(c)
            self.assertEqual(c.poweroff(), 0)

    def check_sandbox(self, c):
        exporter = int(c.show("tavrin-exporter", "MainPID")["MainPID"])
        self.assertGreater(exporter, 0)
        user = c.ok("getent passwd tavrin-exporter").split(":")
        uid, gid = user[2], user[3]
        status = dict(line.split(":", 1) for line in
                      c.ok("cat /proc/%d/status" % exporter).splitlines())
        status = {k: v.split() for k, v in status.items()}
        self.assertEqual(status["Uid"], [uid] * 4)
        self.assertEqual(status["Gid"], [gid] * 4)
        for field in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            self.assertEqual(int(status[field][0], 16), 0, field)
        self.assertEqual(status["NoNewPrivs"], ["1"])
        self.assertEqual(status["Seccomp"], ["2"])  # a system-call filter

        # In the exporter's own mount namespace (and, for its user, its user
        # namespace): read-only everywhere but its private /tmp and /var/tmp.
        # As root, so that only the mounts can refuse; as its user in the
        # world-writable places it shares with other services.
        enter = {"root": "nsenter -t %d -m" % exporter,
                 "its user": "nsenter -t %d -m -U -S %s -G %s" % (exporter, uid, gid)}
        cases = [("root", d, False) for d in ("/etc", "/usr", "/var/lib", "/var/log", "/run",
                                              "/root", "/home")]
        cases += [("its user", d, False) for d in ("/run/lock", "/dev/shm")]
        cases += [("its user", d, True) for d in ("/tmp", "/var/tmp")]
        for who, folder, writable in cases:
            with self.subTest(folder=folder, who=who):
                result = c.run("%s /bin/sh -c 'echo x > %s/.sandbox-check'" % (enter[who], folder))
                if writable:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    # Its own: nothing of it shows outside.
                    self.assertEqual(c.run("test -e %s/.sandbox-check" % folder).returncode, 1)
                else:
                    self.assertNotEqual(result.returncode, 0, folder)
                    self.assertIn("Read-only file system", result.stderr)


class UpgradeTest(PackagesTestCase):
    def test_upgrade_keeps_the_settings_restarts_and_purge_leaves_nothing(self):
        if "debs" not in PREVIOUS:
            self.skipTest(PREVIOUS["why"])
        old = deb_field(PREVIOUS["debs"]["tavrin-exporter"], "Version")
        new = BUILD["version"]
        self.assertEqual(subprocess.run(["dpkg", "--compare-versions", new, "gt", old]).returncode,
                         0, "the checkout's version %s is not above the previous %s" % (new, old))
        with Container() as c:
            c.prepare_appliance()
            previous = c.put_debs("/opt/debs/previous", PREVIOUS["debs"])
            current = c.put_debs("/opt/debs/current", DEBS)
            self.assertEqual(c.boot(), "running")
            c.apt_install(previous)
            c.ok("systemctl start tavrin-appliance")
            self.wait_active(c, "tavrin-appliance")
            self.wait_active(c, "tavrin-exporter")
            monitor = self.wait_one_monitor(c)
            launcher = c.show("tavrin-appliance", "MainPID")

            # The operator's setting: another port.
            settings = c.ok("cat %s" % DEFAULT)
            self.assertIn("--web.listen-address=:9781", settings)
            settings = settings.replace("--web.listen-address=:9781",
                                        "--web.listen-address=:9782")
            settings += "# changed by the operator\n"
            c.ok("cat > %s" % DEFAULT, input=settings)
            c.ok("systemctl restart tavrin-exporter")
            wait_for(lambda: c.probe_succeeds(9782), 30, 0.1, "the exporter moved to no port 9782")
            before = c.show("tavrin-exporter", "MainPID", "InvocationID")

            output = c.apt_install(current)
            self.assertIn("Unpacking tavrin-exporter (%s) over (%s)" % (new, old), output)
            self.assertNotIn("Configuration file", output)  # no question asked
            self.assertEqual(c.ok("cat %s" % DEFAULT), settings)
            self.assertEqual(c.run("ls %s.dpkg-*" % DEFAULT).stdout, "")

            # Restarted on the new program, with the kept setting.
            self.wait_active(c, "tavrin-exporter")
            after = c.show("tavrin-exporter", "MainPID", "InvocationID")
            self.assertNotEqual(after["MainPID"], before["MainPID"])
            self.assertNotEqual(after["InvocationID"], before["InvocationID"])
            wait_for(lambda: c.probe_succeeds(9782), 30, 0.1, "not serving after the upgrade")
            self.assertIsNone(c.listener(9781))
            self.check_versions(c, 9782)
            # dpkg leaves the running launcher and its monitor alone; the new
            # launcher starts with the next start of its unit.
            self.assertEqual(c.show("tavrin-appliance", "MainPID"), launcher)
            self.assertEqual(self.wait_one_monitor(c, port=9782), monitor)
            c.ok("systemctl restart tavrin-appliance")
            self.wait_active(c, "tavrin-appliance")
            self.wait_one_monitor(c, other_than=monitor, port=9782)

            self.check_purge(c)
            self.assertEqual(c.poweroff(), 0)


class PushTest(PackagesTestCase):
    def test_push_unit_waits_for_a_url_and_then_pushes(self):
        contents = subprocess.run(["dpkg-deb", "-c", DEBS["tavrin-exporter"]], capture_output=True,
                                  text=True, check=True).stdout
        if "/systemd/system/%s.service" % PUSH_UNIT not in contents:
            self.skipTest("tavrin-exporter has no %s.service" % PUSH_UNIT)
        port = 19291
        with Container() as c:
            c.prepare_appliance()
            debs = c.put_debs("/opt/debs", DEBS)
            c.put("/opt/push-receiver.py", PUSH_RECEIVER)
            self.assertEqual(c.boot(), "running")
            c.apt_install(debs)
            self.assertEqual(c.poweroff(), 0)

            # Without a URL: not running, and not a failure.
            self.assertEqual(c.boot(), "running", c.run("systemctl --failed").stdout)
            self.wait_active(c, "tavrin-exporter")
            self.wait_one_monitor(c)
            state = c.show(PUSH_UNIT, "LoadState", "ActiveState")
            self.assertEqual(state, {"LoadState": "loaded", "ActiveState": "inactive"},
                             c.journal(PUSH_UNIT))
            self.assertNotEqual(c.run("systemctl is-failed -q %s" % PUSH_UNIT).returncode, 0)

            # With a URL to a receiver in here: it pushes, saying its version.
            log = "/run/push-receiver.log"
            c.ok("systemd-run -q --unit=push-receiver python3 /opt/push-receiver.py %d %s" %
                 (port, log))
            wait_for(lambda: c.listener(port), 30, 0.1, "the receiver does not listen")
            url = "http://127.0.0.1:%d/api/v1/write" % port
            c.ok("sed -i -e '/^#* *PUSH_URL=/d' %s && echo 'PUSH_URL=%s' >> %s" %
                 (PUSH_DEFAULT, url, PUSH_DEFAULT))
            c.ok("systemctl restart %s" % PUSH_UNIT)
            pushes = wait(lambda: c.run("cat %s" % log).stdout.splitlines(), 120,
                          "nothing pushed to " + url, lambda: c.journal(PUSH_UNIT))
            self.assertIn(BUILD["version"], pushes[0].split(" ", 2)[2])
            self.wait_active(c, PUSH_UNIT)
            # Its own /metrics on loopback only, as push-start asks (the
            # library's socket is IPv6, bound to 127.0.0.1's mapped form).
            self.assertEqual([line.split()[3] for line in
                              c.ok("ss -Hltn 'sport = :9782'").splitlines()],
                             ["[::ffff:127.0.0.1]:9782"])
            self.assertEqual(c.poweroff(), 0)


if __name__ == "__main__":
    unittest.main()
