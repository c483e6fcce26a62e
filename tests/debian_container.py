"""debian_container.py -- a booted Debian 12 with systemd 252 as PID 1, for
the tests of the Debian packages under a real service manager
(debian_systemd_test.py, debian_central_test.py).

The root is made once per machine by the set-up (scripts/make-debian-root,
run by scripts/test) and used read-only beneath a throw-away overlay in a
private mount namespace; each Container boots its own copy with
systemd-nspawn, with no network but its own loopback. The packages are built
from a fresh clone of the committed tree (build_packages) and installed with
`apt install ./X.deb`, as an operator does; the packages an upgrade starts
from are the ones scripts/previous-deb built at set-up (previous_packages).
Checks run inside the booted container (nsenter into its namespaces).
"""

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


def build_packages(names):
    """Builds the packages of a fresh clone of the committed tree with
    scripts/build-deb; returns (the folder to remove afterwards,
    {name: .deb path} of names). Also checks that the Debian root holds
    what they depend on."""
    if not os.path.exists(os.path.join(ROOT, ".complete")):
        raise AssertionError("no Debian root in %s: run scripts/make-debian-root (scripts/test "
                             "runs it before the tests)" % ROOT)
    work = tempfile.mkdtemp(prefix="tavrin-systemd-debs-")
    clone = os.path.join(work, "clone")
    subprocess.run(["git", "clone", "-q", REPO, clone], check=True)
    # The chart library the set-up installed, which build-deb ships.
    shutil.copytree(os.path.join(REPO, "dashboard", "node_modules"),
                    os.path.join(clone, "dashboard", "node_modules"), symlinks=True)
    out = os.path.join(work, "out")
    result = subprocess.run([os.path.join(clone, "scripts", "build-deb"), "--out", out],
                            capture_output=True, text=True, timeout=1500)
    if result.returncode != 0:
        shutil.rmtree(work, ignore_errors=True)
        raise AssertionError("scripts/build-deb failed:\n%s\n%s" %
                             (result.stdout[-4000:], result.stderr[-4000:]))
    debs = debs_in(out, names)
    check_root(debs)
    return work, debs


def previous_packages(names):
    """({name: .deb path}, None) of the packages scripts/previous-deb built,
    or (None, the reason there are none)."""
    where = subprocess.run([os.path.join(REPO, "scripts", "previous-deb"), "--where"],
                           capture_output=True, text=True, check=True).stdout.split()
    if where == ["none"]:
        return None, "debian/changelog names no earlier version to upgrade from"
    if not os.path.exists(os.path.join(where[1], ".complete")):
        return None, ("the packages of %s are not built: run scripts/previous-deb "
                      "(scripts/test runs it before the tests)" % where[0])
    return debs_in(where[1], names), None


def check_root(debs):
    """Fails unless the Debian root can install debs without network: every
    package their Depends name (the first of alternatives) is installed there
    or waits in its apt cache. A root made before a package gained a
    dependency is not reused silently."""
    missing = set()
    for path in debs.values():
        for alternatives in deb_field(path, "Depends").split(","):
            name = re.sub(r"\(.*\)|:any", "", alternatives.split("|")[0]).strip()
            if not name or name in debs:
                continue
            status = subprocess.run(["dpkg-query", "--admindir", os.path.join(ROOT, "var/lib/dpkg"),
                                     "-W", "-f", "${Status}", name], capture_output=True, text=True)
            if status.stdout.endswith("installed"):
                continue
            if not glob.glob(os.path.join(ROOT, "var/cache/apt/archives", name + "_*.deb")):
                missing.add(name)
    if missing:
        raise AssertionError("the Debian root %s lacks %s, which the packages depend on: run "
                             "scripts/make-debian-root (scripts/test runs it before the tests)"
                             % (ROOT, " ".join(sorted(missing))))


def wait(condition, timeout, what, details=lambda: ""):
    """wait_for, with details (a function: the state that explains a failure)
    read only when the wait fails."""
    try:
        return wait_for(condition, timeout, 0.1, what)
    except AssertionError as e:
        raise AssertionError("%s\n%s" % (e, details())) from None


def debs_in(folder, names):
    """Package name -> .deb path of the packages names in folder."""
    debs = {}
    for path in glob.glob(os.path.join(folder, "*.deb")):
        name = os.path.basename(path).split("_")[0]
        if name in names:
            debs[name] = path
    missing = set(names) - set(debs)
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


def _cgroups(name):
    """The folders of a cgroup of its own for the container called name, one
    per hierarchy systemd tracks processes in (name=systemd and the unified
    one on a hybrid host, the one tree on a unified host), beneath the
    cgroup the test runs in. With --keep-unit, systemd-nspawn puts its
    container below the cgroup it was started in; two containers started
    from one cgroup would share it, and each one's systemd would then see,
    and kill, the other's units."""
    folders = []
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if controllers == "name=systemd":
                base = "/sys/fs/cgroup/systemd"
            elif controllers == "":
                unified = "/sys/fs/cgroup/unified"
                base = unified if os.path.isdir(unified) else "/sys/fs/cgroup"
            else:
                continue
            if os.path.exists(os.path.join(base, "cgroup.procs")):
                folders.append(os.path.join(base + path, "tavrin-tests", name))
    return folders


def _remove_cgroup(folder):
    """Removes a cgroup folder and those beneath it, deepest first (a cgroup
    folder goes with rmdir once it holds no process)."""
    for parent, children, _ in os.walk(folder, topdown=False):
        for child in children:
            try:
                os.rmdir(os.path.join(parent, child))
            except OSError:
                pass
    try:
        os.rmdir(folder)
    except OSError:
        pass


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
        for folder in _cgroups(self.name):
            _remove_cgroup(folder)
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
        """Copies the .deb files ({package: path}) into folder inside; returns
        their paths there."""
        inside = []
        for name in sorted(debs):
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
        cgroups = _cgroups(self.name)
        for folder in cgroups:
            os.makedirs(folder, exist_ok=True)
        # The shell moves itself into the container's own cgroups before it
        # becomes systemd-nspawn.
        join = "".join("echo $$ > %s/cgroup.procs && " % folder for folder in cgroups)
        script = (join +
                  "mount -t overlay overlay -o lowerdir={root},upperdir={d}/up,workdir={d}/work "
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
