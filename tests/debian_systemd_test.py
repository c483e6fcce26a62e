"""debian_systemd_test.py -- the Debian packages under a real systemd.

The test appliance has no service manager, so this test boots one: a Debian 12
root with systemd 252 as PID 1, in a systemd-nspawn container with no network
but its own loopback. The root is made once per machine by the set-up
(scripts/make-debian-root, run by scripts/test) and used read-only beneath a
throw-away overlay in a private mount namespace; each test boots its own copy.
The packages are built from a fresh clone of the committed tree and installed
with `apt install ./X.deb`, as an operator does; the package an upgrade starts
from is the one scripts/previous-deb built at set-up. The checks run inside
the booted container (nsenter into its namespaces) through systemctl,
journalctl, ps, ss and the programs' own ports.
"""
# labels: packages

import ctypes
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.realpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "appliance"))

from appliance import wait_for  # noqa: E402

CACHE = os.environ.get("TAVRIN_TEST_CACHE", "/var/cache/tavrin-tests")
ROOT = os.path.join(CACHE, "bookworm-root")
PATH_INSIDE = "/usr/sbin:/usr/bin:/sbin:/bin"
PACKAGES = ("tavrin-appliance", "tavrin-exporter")
LAUNCHER = "/usr/share/tavrinWS/bin/launcher"
EXPORTER = "/usr/bin/tavrin-exporter"
DEFAULT = "/etc/default/tavrin-exporter"
PUSH_UNIT = "tavrin-exporter-push"
PUSH_DEFAULT = "/etc/default/tavrin-exporter-push"
DASHBOARD = "/usr/share/tavrin-exporter/dashboard"

# The appliance's eth0, whose address the launcher reads at its start: a veth
# pair inside the container, up before network-online.target.
ETH0_UNIT = """[Unit]
Description=The appliance's eth0 (test double)
Before=network-online.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/sbin/ip link add eth0 type veth peer name eth0-peer
ExecStart=/sbin/ip addr add 192.0.2.10/24 dev eth0
ExecStart=/sbin/ip link set eth0-peer up
ExecStart=/sbin/ip link set eth0 up

[Install]
WantedBy=network-online.target
"""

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
    if not os.path.exists(os.path.join(ROOT, ".complete")):
        raise AssertionError("no Debian root in %s: run scripts/make-debian-root (scripts/test "
                             "runs it before the tests)" % ROOT)
    work = tempfile.mkdtemp(prefix="tavrin-systemd-debs-")
    BUILD["dir"] = work
    clone = os.path.join(work, "clone")
    subprocess.run(["git", "clone", "-q", REPO, clone], check=True)
    # The chart library the set-up installed, which build-deb ships.
    shutil.copytree(os.path.join(REPO, "dashboard", "node_modules"),
                    os.path.join(clone, "dashboard", "node_modules"), symlinks=True)
    BUILD["clone"] = clone
    out = os.path.join(work, "out")
    result = subprocess.run([os.path.join(clone, "scripts", "build-deb"), "--out", out],
                            capture_output=True, text=True, timeout=1500)
    if result.returncode != 0:
        raise AssertionError("scripts/build-deb failed:\n%s\n%s" %
                             (result.stdout[-4000:], result.stderr[-4000:]))
    DEBS.update(debs_in(out))
    BUILD["version"] = deb_field(DEBS["tavrin-exporter"], "Version")

    where = subprocess.run([os.path.join(REPO, "scripts", "previous-deb"), "--where"],
                           capture_output=True, text=True, check=True).stdout.split()
    if where == ["none"]:
        PREVIOUS["why"] = "debian/changelog names no earlier version to upgrade from"
    elif not os.path.exists(os.path.join(where[1], ".complete")):
        PREVIOUS["why"] = ("the packages of %s are not built: run scripts/previous-deb "
                           "(scripts/test runs it before the tests)" % where[0])
    else:
        PREVIOUS["debs"] = debs_in(where[1])


def tearDownModule():
    if "dir" in BUILD:
        shutil.rmtree(BUILD["dir"], ignore_errors=True)


def wait(condition, timeout, what, details=lambda: ""):
    """wait_for, with details (a function: the state that explains a failure)
    read only when the wait fails."""
    try:
        return wait_for(condition, timeout, 0.1, what)
    except AssertionError as e:
        raise AssertionError("%s\n%s" % (e, details())) from None


def debs_in(folder):
    """Package name -> .deb path of the shipped packages in folder."""
    debs = {}
    for path in glob.glob(os.path.join(folder, "*.deb")):
        name = os.path.basename(path).split("_")[0]
        if name in PACKAGES:
            debs[name] = path
    missing = set(PACKAGES) - set(debs)
    if missing:
        raise AssertionError("no .deb of %s in %s" % (sorted(missing), folder))
    return debs


def deb_field(path, field):
    return subprocess.run(["dpkg-deb", "-f", path, field], capture_output=True, text=True,
                          check=True).stdout.strip()


def _end_with_parent():
    """In the child before exec: SIGTERM when the test ends, even killed
    (systemd-nspawn then shuts its container down)."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Container:
    """A throw-away copy of the Debian root, booted with systemd-nspawn.

    Files go into the overlay's upper layer before a boot (put); while it
    runs, run() executes a shell command inside it, in all its namespaces."""

    count = 0

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tavrin-nspawn-")
        self.upper = os.path.join(self.dir, "up")
        for name in ("up", "work", "root"):
            os.mkdir(os.path.join(self.dir, name))
        Container.count += 1
        self.name = "tavrin-test-%d-%d" % (os.getpid(), Container.count)
        self.nspawn = None
        self.leader = None
        self.boots = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.nspawn is not None and self.nspawn.poll() is None:
            self.nspawn.terminate()  # nspawn shuts the container down
            try:
                self.nspawn.wait(60)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait(10)
        self.nspawn = None
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- the root before a boot --

    def _parents(self, path):
        """Makes path's parent folders in the upper layer with the modes and
        owners they have in the root."""
        parts = path.strip("/").split("/")[:-1]
        for i in range(1, len(parts) + 1):
            rel = "/".join(parts[:i])
            upper = os.path.join(self.upper, rel)
            if os.path.isdir(upper):
                continue
            lower = os.path.join(ROOT, rel)
            os.mkdir(upper)
            if os.path.isdir(lower):
                st = os.stat(lower)
                os.chmod(upper, st.st_mode & 0o7777)
                os.chown(upper, st.st_uid, st.st_gid)
            else:
                os.chmod(upper, 0o755)

    def put(self, path, data, mode=0o644):
        assert self.nspawn is None, "put() before boot()"
        self._parents(path)
        full = os.path.join(self.upper, path.strip("/"))
        with open(full, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chmod(full, mode)

    def link(self, path, target):
        self._parents(path)
        os.symlink(target, os.path.join(self.upper, path.strip("/")))

    def prepare_appliance(self):
        """The appliance's own files the launcher needs (its doubles of tws
        and the others, the media database), its settings and eth0."""
        subprocess.run([os.path.join(REPO, "scripts", "appliance-files"), self.upper],
                       check=True)
        self.put("/etc/timezone", "Europe/Berlin\n")
        self.put("/etc/tavrin.conf", "MASTER=001122AABBCC\nVERSION_TWSS=1.2\nUPDATELEVEL=3\n")
        self.put("/etc/systemd/system/appliance-eth0.service", ETH0_UNIT)
        self.link("/etc/systemd/system/network-online.target.wants/appliance-eth0.service",
                  "../appliance-eth0.service")

    def put_debs(self, folder, debs):
        """Copies the .deb files into folder inside; returns their paths there."""
        inside = []
        for name in PACKAGES:
            path = "%s/%s" % (folder, os.path.basename(debs[name]))
            with open(debs[name], "rb") as f:
                self.put(path, f.read())
            inside.append(path)
        return inside

    # -- the running container --

    def boot(self):
        """Boots the root; returns what systemctl is-system-running says once
        the boot has ended."""
        assert self.nspawn is None
        script = ("mount -t overlay overlay -o lowerdir={root},upperdir={d}/up,workdir={d}/work "
                  "{d}/root && exec systemd-nspawn --register=no --keep-unit --private-network "
                  "--link-journal=no -q -D {d}/root -b --machine={name}").format(root=ROOT, d=self.dir,
                                                              name=self.name)
        self.boots += 1
        self.console = os.path.join(self.dir, "console-%d.log" % self.boots)
        with open(self.console, "wb") as console:
            self.nspawn = subprocess.Popen(["unshare", "--mount", "--propagation", "private",
                                            "/bin/sh", "-c", script],
                                           stdin=subprocess.DEVNULL, stdout=console,
                                           stderr=subprocess.STDOUT, start_new_session=True,
                                           preexec_fn=_end_with_parent)
        self.leader = wait_for(self._leader, 30, 0.05, "systemd-nspawn started no container")
        return wait_for(self._booted, 120, 0.2, "the container's systemd did not finish booting")

    def _alive(self):
        if self.nspawn.poll() is not None:
            with open(self.console, errors="replace") as f:
                raise AssertionError("systemd-nspawn ended with %d:\n%s" %
                                     (self.nspawn.returncode, f.read()[-3000:]))

    def _leader(self):
        self._alive()
        pid = self.nspawn.pid
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                children = f.read().split()
            for child in children:
                with open("/proc/%s/comm" % child) as f:
                    if f.read().strip() == "systemd":
                        return int(child)
        except OSError:
            pass
        return None

    def _booted(self):
        self._alive()
        state = self.run("systemctl is-system-running").stdout.strip()
        return state if state in ("running", "degraded", "maintenance") else None

    def run(self, command, input=None, timeout=120):
        """Runs a shell command inside the container as root, in a session of
        its own (a stray "kill 0" in there cannot reach the test)."""
        return subprocess.run(["nsenter", "-t", str(self.leader), "-m", "-u", "-i", "-n", "-p",
                               "-r", "-w", "/usr/bin/env", "-i", "PATH=" + PATH_INSIDE,
                               "LANG=C.UTF-8", "/bin/sh", "-c", command],
                              input=input if input is not None else "", capture_output=True,
                              text=True, timeout=timeout, start_new_session=True)

    def ok(self, command, input=None, timeout=120):
        """Runs command; its output, or AssertionError when it fails."""
        result = self.run(command, input, timeout)
        if result.returncode != 0:
            raise AssertionError("%s: exit %d\n%s%s" % (command, result.returncode,
                                                         result.stdout[-3000:],
                                                         result.stderr[-3000:]))
        return result.stdout

    def poweroff(self):
        """Shuts the container down; returns systemd-nspawn's exit status."""
        self.run("systemctl poweroff")
        status = self.nspawn.wait(120)
        self.nspawn = None
        self.leader = None
        return status

    # -- what the checks read --

    def show(self, unit, *properties):
        out = self.ok("systemctl show %s %s" % (" ".join("-p " + p for p in properties), unit))
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def journal(self, unit):
        return self.run("journalctl -b -q --no-pager -o cat -u %s" % unit).stdout

    def processes(self, program):
        """{pid: unit} of the processes whose argv[0] is program."""
        found = {}
        for line in self.ok("ps -e -o pid=,unit=,args=").splitlines():
            fields = line.split()
            if len(fields) >= 3 and fields[2] == program:
                found[int(fields[0])] = fields[1]
        return found

    def listener(self, port):
        """PID of the process listening on TCP port, or None."""
        out = self.run("ss -Hltnp 'sport = :%d'" % port).stdout
        m = re.search(r"pid=(\d+)", out)
        return int(m.group(1)) if m else None

    def get(self, path, port=9781):
        result = self.run("wget -q -O - 'http://127.0.0.1:%d%s'" % (port, path), timeout=30)
        return result.stdout if result.returncode == 0 else None

    def probe_succeeds(self, port=9781):
        """Whether the exporter probes the local monitor with success."""
        answer = self.get("/probe?target=127.0.0.1", port)
        return answer is not None and re.search(r"(?m)^tavrin_probe_success 1$", answer)

    def apt_install(self, paths):
        """apt install as an operator types it; no terminal, so a question
        (a conffile prompt) ends it with an error."""
        command = "apt install -y %s" % " ".join("./" + os.path.basename(p) for p in paths)
        folder = os.path.dirname(paths[0])
        result = self.run("cd %s && %s" % (folder, command), timeout=600)
        if result.returncode != 0:
            raise AssertionError("%s failed (a dependency missing from the Debian root? "
                                 "scripts/make-debian-root installs them):\n%s%s" %
                                 (command, result.stdout[-4000:], result.stderr[-4000:]))
        return result.stdout + result.stderr


class SystemdTestCase(unittest.TestCase):
    maxDiff = None

    def wait_active(self, c, unit):
        def running():
            state = c.show(unit, "ActiveState", "SubState")
            return (state["ActiveState"], state["SubState"]) == ("active", "running")
        wait(running, 60, "%s is not active (running)" % unit,
             lambda: c.run("systemctl status --no-pager -l %s; journalctl -b -q --no-pager -u %s"
                           % (unit, unit)).stdout)

    def wait_one_monitor(self, c, other_than=None, port=9781):
        """Waits until exactly one vigild runs, in the launcher's unit, other
        than other_than, serving port 7081, and the exporter's probe of it
        succeeds (the exporter on port); returns its PID."""
        def one():
            found = c.processes("/usr/share/tavrinWS/bin/vigild")
            if len(found) != 1:
                return None
            pid, unit = next(iter(found.items()))
            if pid == other_than or unit != "tavrin-appliance.service" or c.listener(7081) != pid:
                return None
            return pid if c.probe_succeeds(port) else None
        pid = wait(one, 90, "not exactly one vigild serving port 7081",
                   lambda: "%r\n%s" % (c.processes("/usr/share/tavrinWS/bin/vigild"),
                                       c.journal("tavrin-appliance")))
        self.assertEqual(list(c.processes("/usr/share/tavrinWS/bin/vigild")), [pid])
        return pid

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


class BootTest(SystemdTestCase):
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


class UpgradeTest(SystemdTestCase):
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


class PushTest(SystemdTestCase):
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
            self.assertEqual(c.poweroff(), 0)


if __name__ == "__main__":
    unittest.main()
