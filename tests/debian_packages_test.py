"""debian_packages_test.py -- the Debian packages as an operator gets them.

Built once per run from a fresh clone of the committed tree by scripts/build-deb,
checked by lintian, then installed with dpkg into throw-away appliances whose
/usr/share/tavrinWS/bin is left to the packages. systemd does not run in the
appliance, so the tests run the units' ExecStart lines themselves, the way the
units run them.
"""
# labels: packages

import asyncio
import base64
import glob
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.realpath(os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "appliance"))

from appliance import Appliance, wait_for  # noqa: E402
from document_schema import checked  # noqa: E402
from vigild_fixture import sockets_in  # noqa: E402
from tls_fixture import Pki, bcrypt, web_config  # noqa: E402

APPLIANCE_FILES = os.path.join(REPO, "scripts", "appliance-files")
RECEIVER = os.path.join(REPO, "tests", "remote_write_receiver.py")
APPLIANCE_UNIT = "/lib/systemd/system/tavrin-appliance.service"
EXPORTER_UNIT = "/lib/systemd/system/tavrin-exporter.service"
PUSH_UNIT = "/lib/systemd/system/tavrin-exporter-push.service"
PUSH_PATH_UNIT = "/lib/systemd/system/tavrin-exporter-push.path"
PUSH_SETTINGS = "/etc/default/tavrin-exporter-push"
PUSH_START = "/usr/lib/tavrin-exporter/push-start"
LOGROTATE = "/etc/logrotate.d/tavrin-appliance"
LOG = "/var/log/tavrin/monitor.log"
BIN = "/usr/share/tavrinWS/bin"
PROGRAMS = "/usr/lib/tavrinWS/bin"
DEBS_INSIDE = "/tmp/debs"
DASHBOARD = "/usr/share/tavrin-exporter/dashboard"
DASHBOARD_FILES = ("index.html", "dashboard.js", "dashboard.css", "uplot/uPlot.iife.min.js",
                   "uplot/uPlot.min.css", "cards.js", "fleet.js", "appliance.js", "desk.js",
                   "desk.css")
# The desk's pages, served at /fleet and /appliance once --web.query-url is given.
DESK_PAGES = ("fleet.html", "appliance.html")
EXAMPLES = "/usr/share/doc/tavrin-exporter/examples"

# Filled once by setUpModule: package name -> path of its .deb on the host.
DEBS = {}
BUILD = {}


def setUpModule():
    """Clones the committed tree and builds the packages from it."""
    work = tempfile.mkdtemp(prefix="tavrin-debs-")
    BUILD["dir"] = work
    clone = os.path.join(work, "clone")
    subprocess.run(["git", "clone", "-q", REPO, clone], check=True)
    out = os.path.join(work, "out")
    result = subprocess.run([os.path.join(clone, "scripts", "build-deb"), "--out", out],
                            capture_output=True, text=True, timeout=1500)
    if result.returncode != 0:
        raise AssertionError("scripts/build-deb failed:\n%s\n%s" %
                             (result.stdout[-4000:], result.stderr[-4000:]))
    if ("packages in %s:" % out) not in result.stdout:
        raise AssertionError("build-deb did not say where the packages are:\n" + result.stdout)
    BUILD["out"] = out
    for path in glob.glob(os.path.join(out, "*.deb")):
        name = os.path.basename(path).split("_")[0]
        DEBS[name] = path


def tearDownModule():
    if "dir" in BUILD:
        shutil.rmtree(BUILD["dir"], ignore_errors=True)


def shipped():
    """The packages the tests install: the appliance's two. Not the debug
    symbols, nor tavrin-central, which is a central machine's and tested
    under systemd (debian_central_test.py)."""
    return sorted(name for name in DEBS
                  if not name.endswith("-dbgsym") and name != "tavrin-central")


def unit_setting(unit_text, key):
    """The values of key in a unit file's text, in order."""
    return [m.group(1).strip() for m in re.finditer(r"^%s=(.*)$" % re.escape(key), unit_text,
                                                    re.M)]


class PackageAppliance(Appliance):
    """An appliance without the built programs mounted, with the packages
    installed by dpkg. /run is private, so that no maintainer script can reach
    the host's service manager."""

    def __init__(self):
        super().__init__(programs=False)

    def start(self):
        super().start()
        self.run("mount -t tmpfs tmpfs /run && mkdir -p /run/lock", check=True)

    def appliance_files(self):
        """The doubles of tws, beacond, zonestart and the init scripts, a
        media database and an eth0."""
        self.run("%s / --eth0 192.0.2.10/24" % APPLIANCE_FILES, check=True)
        self.write("/etc/timezone", "Europe/Berlin\n")
        self.write("/etc/tavrin.conf", "MASTER=001122AABBCC\nVERSION_TWSS=1.2\nUPDATELEVEL=3\n")

    def install(self, names=None):
        """Installs the packages with dpkg -i; their dependencies come from
        apt only when missing (there is no network in here)."""
        names = names or shipped()
        paths = []
        for name in names:
            with open(DEBS[name], "rb") as f:
                inside = "%s/%s" % (DEBS_INSIDE, os.path.basename(DEBS[name]))
                self.write(inside, f.read())
            paths.append(inside)
        depends = []
        for path in (DEBS[n] for n in names):
            field = subprocess.run(["dpkg-deb", "-f", path, "Depends"], capture_output=True,
                                   text=True, check=True).stdout
            depends += [d.split("(")[0].split("|")[0].strip() for d in field.split(",")]
        missing = [d for d in depends if d and self.run(
            "dpkg-query -W -f='${Status}' %s 2>/dev/null | grep -q 'install ok installed'" %
            d).returncode != 0]
        if missing:
            self.run("DEBIAN_FRONTEND=noninteractive apt-get install -y --no-download %s" %
                     " ".join(missing), check=True)
        result = self.run("dpkg -i %s" % " ".join(paths))
        if result.returncode != 0:
            raise AssertionError("dpkg -i failed:\n" + result.stdout + result.stderr)
        return result

    def stat(self, path):
        """(file type as stat names it, octal mode, owner:group) of path, not
        following links."""
        out = self.run("stat -c '%%F|%%a|%%U:%%G' '%s'" % path, check=True).stdout.strip()
        kind, mode, owner = out.split("|")
        return kind, mode, owner

    def pids(self, executable):
        """Appliance PIDs of the processes running executable."""
        out = self.run("for p in /proc/[0-9]*; do [ \"$(readlink $p/exe)\" = '%s' ] && "
                       "echo ${p#/proc/}; done; true" % executable).stdout
        return sorted(int(p) for p in out.split())

    def exec_start(self, unit):
        """The unit's ExecStart command line."""
        lines = unit_setting(self.read(unit), "ExecStart")
        if len(lines) != 1:
            raise AssertionError("%s: expected one ExecStart, got %r" % (unit, lines))
        return lines[0]

    def launch(self):
        """Starts the launcher as its unit does; output lands in /tmp files."""
        command = self.exec_start(APPLIANCE_UNIT)
        return self.spawn("%s > /tmp/launcher.out 2> /tmp/launcher.err" % command)


async def _first_document(pid):
    import websockets
    sock = sockets_in(pid)[0]
    async with websockets.connect("ws://127.0.0.1:7081/", sock=sock, subprotocols=["monitoring"],
                                  open_timeout=30, ping_interval=None, max_size=None) as ws:
        await ws.send("statscache")
        while True:
            text = checked(await asyncio.wait_for(ws.recv(), 90))
            try:
                document = json.loads(text)
            except ValueError:
                continue
            if isinstance(document, dict) and {"network", "system", "services"} <= set(document):
                checked(text, complete=True)
                return document


def first_document(app):
    """The first complete statistics document a websocket client gets from
    the appliance's port 7081."""
    def listening():
        try:
            sockets_in(app.pid)[0].close()
            return True
        except OSError:
            return False
    wait_for(listening, 30, 0.1, "nothing listens on port 7081")
    return asyncio.run(_first_document(app.pid))


class BuildTest(unittest.TestCase):
    def test_the_packages_are_built_and_lintian_passes_them(self):
        for name in ("tavrin-appliance", "tavrin-exporter", "tavrin-central"):
            self.assertIn(name, DEBS)
        changes = glob.glob(os.path.join(BUILD["out"], "*.changes"))
        self.assertEqual(len(changes), 1, os.listdir(BUILD["out"]))
        # The .changes names the .deb files and the .buildinfo: lintian checks them all.
        result = subprocess.run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0",
                                 changes[0]], capture_output=True, text=True)
        print("lintian:\n" + result.stdout + result.stderr, file=sys.stderr)
        problems = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(problems, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class InstalledFilesTest(unittest.TestCase):
    def test_files_modes_links_and_units(self):
        with PackageAppliance() as app:
            app.install()
            # Programs under lib, the appliance's fixed paths linked to them.
            for program in ("launcher", "vigild"):
                self.assertEqual(app.stat("%s/%s" % (PROGRAMS, program)),
                                 ("regular file", "755", "root:root"))
                self.assertEqual(app.stat("%s/%s" % (BIN, program))[0], "symbolic link")
                target = app.run("readlink -f %s/%s" % (BIN, program), check=True).stdout.strip()
                self.assertEqual(target, "%s/%s" % (PROGRAMS, program))
            help_text = app.run("%s/vigild --help" % BIN).stdout
            self.assertIn("TAVRIN Monitor Version", help_text)
            cases = [
                ("/var/log/tavrin", ("directory", "755", "root:root")),
                (APPLIANCE_UNIT, ("regular file", "644", "root:root")),
                (LOGROTATE, ("regular file", "644", "root:root")),
                ("/usr/share/man/man8/launcher.8.gz", ("regular file", "644", "root:root")),
                ("/usr/share/man/man8/vigild.8.gz", ("regular file", "644", "root:root")),
                ("/usr/bin/tavrin-exporter", ("regular file", "755", "root:root")),
                (EXPORTER_UNIT, ("regular file", "644", "root:root")),
                ("/etc/default/tavrin-exporter", ("regular file", "644", "root:root")),
                (PUSH_UNIT, ("regular file", "644", "root:root")),
                (PUSH_PATH_UNIT, ("regular file", "644", "root:root")),
                # It holds the push password.
                (PUSH_SETTINGS, ("regular file", "600", "root:root")),
                (PUSH_START, ("regular file", "755", "root:root")),
                ("/usr/share/man/man1/tavrin-exporter.1.gz", ("regular file", "644", "root:root")),
            ] + [(DASHBOARD + "/" + name, ("regular file", "644", "root:root"))
                 for name in DASHBOARD_FILES] + [
                (EXAMPLES + "/" + name, ("regular file", "644", "root:root"))
                for name in ("prometheus.yml", "appliances.yml", "tavrin.rules.yml",
                             "tavrin.rules.test.yml", "web-config.yml")]
            for path, expected in cases:
                with self.subTest(path=path):
                    self.assertEqual(app.stat(path), expected)
            conffiles = app.run("cat /var/lib/dpkg/info/tavrin-appliance.conffiles "
                                "/var/lib/dpkg/info/tavrin-exporter.conffiles").stdout.split()
            self.assertEqual(sorted(conffiles), ["/etc/default/tavrin-exporter", PUSH_SETTINGS,
                                                 LOGROTATE])

            # The units are enabled for boot, and systemd accepts them.
            for unit in ("multi-user.target.wants/tavrin-appliance.service",
                         "multi-user.target.wants/tavrin-exporter.service",
                         "multi-user.target.wants/tavrin-exporter-push.service",
                         "paths.target.wants/tavrin-exporter-push.path"):
                link = "/etc/systemd/system/" + unit
                self.assertEqual(app.stat(link)[0], "symbolic link", unit)
            for unit in (APPLIANCE_UNIT, EXPORTER_UNIT, PUSH_UNIT, PUSH_PATH_UNIT):
                result = app.run("systemd-analyze verify %s" % unit)
                self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""),
                                 unit)
            result = app.run("logrotate --debug %s" % LOGROTATE)
            self.assertEqual(result.returncode, 0, result.stderr)

            # What the launcher's unit promises.
            unit = app.read(APPLIANCE_UNIT)
            self.assertEqual(unit_setting(unit, "KillMode"), ["process"])
            self.assertEqual(unit_setting(unit, "Restart"), ["always"])
            self.assertIn("network-online.target", " ".join(unit_setting(unit, "After")))
            self.assertIn("network-online.target", " ".join(unit_setting(unit, "Wants")))

            # The exporter runs as an unprivileged system user of its own.
            user = app.run("getent passwd tavrin-exporter", check=True).stdout.strip().split(":")
            self.assertLess(int(user[2]), 1000)
            self.assertIn(user[6], ("/usr/sbin/nologin", "/bin/false"))
            unit = app.read(EXPORTER_UNIT)
            self.assertEqual(unit_setting(unit, "User"), ["tavrin-exporter"])
            self.assertEqual(unit_setting(unit, "EnvironmentFile"), ["/etc/default/tavrin-exporter"])
            self.assertEqual(unit_setting(unit, "ExecStart"), ["/usr/bin/tavrin-exporter $ARGS"])
            for setting, value in (("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"),
                                   ("PrivateTmp", "yes"), ("ProtectHome", "yes")):
                self.assertEqual(unit_setting(unit, setting), [value], setting)
            result = app.run("systemd-analyze security --offline=true %s" % EXPORTER_UNIT)
            exposure = re.search(r"Overall exposure level for tavrin-exporter.service: ([0-9.]+)",
                                 result.stdout)
            self.assertIsNotNone(exposure, result.stdout + result.stderr)
            print("systemd-analyze security: " + exposure.group(0), file=sys.stderr)
            self.assertLessEqual(float(exposure.group(1)), 1.5)

            # The push unit is sandboxed as the exporter's, listens beside it,
            # and is skipped, not failed, while no URL is set.
            push = app.read(PUSH_UNIT)
            for setting in ("User", "NoNewPrivileges", "ProtectSystem", "PrivateTmp",
                            "ProtectHome", "SystemCallFilter", "RestrictAddressFamilies"):
                self.assertEqual(unit_setting(push, setting), unit_setting(unit, setting), setting)
            self.assertEqual(unit_setting(push, "ExecCondition"), [PUSH_START + " --check"])
            self.assertIn("127.0.0.1:9782", app.read(PUSH_START))


class LauncherUnitTest(unittest.TestCase):
    def test_installed_launcher_starts_vigild_and_its_services_outlive_it(self):
        with PackageAppliance() as app:
            app.install()
            app.appliance_files()
            launcher = app.launch()
            document = first_document(app)
            self.assertEqual(document["services"]["version"], "1.2")
            first_vigild = app.pids(PROGRAMS + "/vigild")
            self.assertEqual(len(first_vigild), 1)
            tws = app.run("pidof -x tws").stdout.split()
            self.assertEqual(len(tws), 1)
            out = app.read("/tmp/launcher.out")
            self.assertIn("TAVRIN START MANAGER (Step 3/3)", out)

            # systemctl stop with KillMode=process: SIGTERM to the launcher alone.
            launcher.signal(signal.SIGTERM)
            status, _, _ = launcher.wait(10)
            self.assertEqual(status, -signal.SIGTERM)
            self.assertEqual(app.pids(PROGRAMS + "/vigild"), first_vigild)
            self.assertEqual(app.run("pidof -x tws").stdout.split(), tws)
            first_document(app)

            # Restart=always: the next launcher stops the stale copies and
            # starts its own.
            app.launch()
            wait_for(lambda: app.pids(PROGRAMS + "/vigild") not in ([], first_vigild), 30, 0.1,
                     "the new launcher did not start a new vigild")
            first_document(app)


class ExporterUnitTest(unittest.TestCase):
    def start_exporter(self, app):
        """Runs the unit's ExecStart as the unit does: its EnvironmentFile's
        variables, its user and group, no new privileges."""
        unit = app.read(EXPORTER_UNIT)
        user = unit_setting(unit, "User")[0]
        group = unit_setting(unit, "Group")[0]
        script = "set -a; . %s; set +a; exec setpriv --reuid=%s --regid=%s --clear-groups " \
                 "--no-new-privs %s" % (unit_setting(unit, "EnvironmentFile")[0], user, group,
                                        app.exec_start(EXPORTER_UNIT))
        return app.spawn("/bin/sh -c %s" % shlex.quote(script))

    def get(self, app, path):
        result = app.run("wget -q -O - 'http://127.0.0.1:9781%s'" % path)
        return result.stdout if result.returncode == 0 else None

    def test_installed_exporter_serves_metrics_and_probes_the_installed_monitor(self):
        with PackageAppliance() as app:
            app.install()
            app.appliance_files()
            exporter = self.start_exporter(app)
            metrics = wait_for(lambda: self.get(app, "/metrics"), 30, 0.1,
                               "the exporter does not answer /metrics on port 9781")
            self.assertIn("process_resident_memory_bytes", metrics)
            self.assertIn("process_start_time_seconds", metrics)
            owner = app.run("stat -c %%U /proc/%d" % int(app.run(
                "pidof tavrin-exporter", check=True).stdout.split()[0])).stdout.strip()
            self.assertEqual(owner, "tavrin-exporter")

            # The dashboard, from the package's files.
            for name in DASHBOARD_FILES:
                with self.subTest(name=name):
                    self.assertEqual(self.get(app, "/" + name), app.read(DASHBOARD + "/" + name))
            self.assertIn('src="uplot/uPlot.iife.min.js"', self.get(app, "/"))
            # The desk's pages are installed; the packaged settings have no
            # store, so /fleet says how to turn the desk on.
            for name in DESK_PAGES:
                self.assertTrue(app.exists(DASHBOARD + "/" + name), name)
            self.assertIn("--web.query-url", self.get(app, "/fleet"))

            # The installed monitor, started by the installed launcher.
            app.launch()
            first_document(app)
            probe = self.get(app, "/probe?target=127.0.0.1")
            self.assertIsNotNone(probe)
            self.assertRegex(probe, r"(?m)^tavrin_probe_success 1$")
            self.assertRegex(probe, r'(?m)^tavrin_build_info\{.*version="1\.2".*\} 1$')
            self.assertTrue(exporter.popen.poll() is None)

            # The example configuration is complete where the package puts it.
            result = app.run("promtool check config %s/prometheus.yml" % EXAMPLES)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


    def test_installed_exporter_serves_tls_with_the_example_web_config(self):
        # As docs/exporter.md tells an operator: the example web configuration
        # filled in under /etc/tavrin-exporter, the key readable by the
        # service's group, and the ARGS line that passes it in the default
        # file.
        pki = Pki()
        self.addCleanup(pki.close)
        with PackageAppliance() as app:
            app.install()
            conf = "/etc/tavrin-exporter"
            app.write(conf + "/server.crt", pki.text("server.crt"))
            app.write(conf + "/server.key", pki.text("server.key"), 0o640)
            app.run("chgrp tavrin-exporter %s/server.key" % conf, check=True)
            app.write("/tmp/ca.crt", pki.text("ca.crt"))
            app.write(conf + "/web-config.yml", web_config(
                {"prometheus": bcrypt("scrape-secret")},
                example=app.read(EXAMPLES + "/web-config.yml")))
            app.write("/etc/default/tavrin-exporter",
                      'ARGS="--web.listen-address=:9781 '
                      '--web.config.file=/etc/tavrin-exporter/web-config.yml"\n')
            exporter = self.start_exporter(app)

            def get(path, password):
                result = app.run("wget -q -O - --tries=1 --timeout=20 --ca-certificate=/tmp/ca.crt "
                                 "--user=prometheus "
                                 "--password=%s 'https://127.0.0.1:9781%s'" % (password, path))
                return result.stdout if result.returncode == 0 else None
            metrics = wait_for(lambda: get("/metrics", "scrape-secret"), 30, 0.2,
                               "the exporter does not answer https with the password")
            self.assertIn("process_resident_memory_bytes", metrics)
            self.assertIsNone(get("/metrics", "wrong"))
            # Plain HTTP to the TLS port: no answer (wget would try 20 times).
            plain = app.run("wget -q -O - --tries=1 --timeout=20 'http://127.0.0.1:9781/metrics'")
            self.assertNotEqual(0, plain.returncode)
            self.assertEqual("", plain.stdout)
            self.assertTrue(exporter.popen.poll() is None)

    def test_the_licence_is_mit(self):
        with PackageAppliance() as app:
            app.install()
            for package in ("tavrin-appliance", "tavrin-exporter"):
                with self.subTest(package=package):
                    text = app.read("/usr/share/doc/%s/copyright" % package)
                    self.assertIn("Copyright: 2026 The Tavrin monitoring authors\nLicense: Expat",
                                  text)
                    self.assertIn("Permission is hereby granted, free of charge", text)


class PushUnitTest(unittest.TestCase):
    def run_as_unit(self, app, command, env=""):
        """command as the push unit runs it: its EnvironmentFile, its user,
        its runtime directory."""
        unit = app.read(PUSH_UNIT)
        user, group = unit_setting(unit, "User")[0], unit_setting(unit, "Group")[0]
        app.run("install -d -m 0700 -o %s -g %s /run/tavrin-exporter-push" % (user, group),
                check=True)
        script = ("set -a; . %s; set +a; RUNTIME_DIRECTORY=/run/tavrin-exporter-push %s "
                  "exec setpriv --reuid=%s --regid=%s --clear-groups --no-new-privs %s"
                  % (PUSH_SETTINGS, env, user, group, command))
        return "/bin/sh -c %s" % shlex.quote(script)

    def test_push_waits_for_a_url_then_sends_with_the_password_kept_off_command_lines(self):
        with PackageAppliance() as app:
            app.install()
            app.appliance_files()
            # As installed: nothing to do, and the condition says so.
            condition = self.run_as_unit(app, PUSH_START + " --check")
            self.assertEqual(app.run(condition).returncode, 1)

            receiver = app.spawn("/usr/bin/python3 %s 9201 > /tmp/receiver.out 2>&1" % RECEIVER)
            settings = app.read(PUSH_SETTINGS)
            for name, value in (("PUSH_URL", "http://127.0.0.1:9201/api/v1/write"),
                                ("PUSH_INSTANCE", "shop-7"), ("PUSH_USER", "shop-7"),
                                ("PUSH_PASSWORD", "s3cret-Pass"),
                                ("PUSH_ARGS", "--push.interval=1s")):
                settings = re.sub(r"(?m)^%s=.*$" % name, "%s=%s" % (name, value), settings)
            app.write(PUSH_SETTINGS, settings, 0o600)
            self.assertEqual(app.run(condition).returncode, 0)

            app.launch()
            first_document(app)
            pusher = app.spawn(self.run_as_unit(app, PUSH_START) + " 2> /tmp/push.err")
            requests = wait_for(lambda: (lambda r: r if r and any(
                s[0]["__name__"] == "tavrin_probe_success" and s[1] == 1
                for q in r for s in q["samples"]) else None)(self.requests(app)), 60, 0.5,
                "no successful probe was pushed: %s" % app.run("cat /tmp/push.err").stdout)
            self.assertEqual(requests[-1]["headers"]["authorization"],
                             "Basic " + base64.b64encode(b"shop-7:s3cret-Pass").decode())
            self.assertEqual(requests[-1]["samples"][0][0]["instance"], "shop-7")
            # The password is in a file of the runtime directory only.
            pid = int(app.run("pidof tavrin-exporter", check=True).stdout.split()[0])
            for what in ("cmdline", "environ"):
                self.assertNotIn("s3cret-Pass", app.run("tr '\\0' ' ' < /proc/%d/%s" %
                                                        (pid, what)).stdout, what)
            self.assertEqual(app.stat("/run/tavrin-exporter-push/password"),
                             ("regular file", "600", "tavrin-exporter:tavrin-exporter"))
            metrics = app.run("wget -q -O - http://127.0.0.1:9782/metrics").stdout
            self.assertRegex(metrics, r'(?m)^tavrin_exporter_push_requests_total\{outcome="success"\} [1-9]')
            pusher.kill()
            receiver.kill()

    def test_push_ca_is_written_for_the_exporter_or_refused(self):
        with PackageAppliance() as app:
            app.install()
            app.run("sed -i -e 's|^PUSH_URL=.*|PUSH_URL=https://127.0.0.1:9/api/v1/write|' %s"
                    % PUSH_SETTINGS, check=True)
            app.run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                    "-days 1 -subj /CN=ca -keyout /tmp/ca.key -out /tmp/ca.crt", check=True)
            ca = app.read("/tmp/ca.crt")
            inline = base64.b64encode(ca.encode()).decode()
            cases = [
                # (what, the settings' CA lines, message or None when accepted)
                ("with PUSH_CA_FILE too", "PUSH_CA=%s PUSH_CA_FILE=/tmp/ca.crt" % inline,
                 "not both"),
                ("not base64", "PUSH_CA='not base64!'", "is not a certificate"),
                ("no certificate in it", "PUSH_CA=%s" % base64.b64encode(b"hello").decode(),
                 "is not a certificate"),
                ("as enrolment prints it", "PUSH_CA=%s" % inline, None),
            ]
            for what, env, message in cases:
                with self.subTest(what):
                    app.run("rm -rf /run/tavrin-exporter-push")
                    command = self.run_as_unit(app, PUSH_START, env)
                    if message:
                        result = app.run(command)
                        self.assertEqual(result.returncode, 1)
                        self.assertIn(message, result.stderr)
                        continue
                    pusher = app.spawn(command)
                    pid = wait_for(lambda: app.run("pidof tavrin-exporter").stdout.split(), 10,
                                   0.1, "the exporter did not start")[0]
                    cmdline = app.run("tr '\\0' ' ' < /proc/%s/cmdline" % pid).stdout
                    self.assertIn("--push.ca-file=/run/tavrin-exporter-push/ca.pem", cmdline)
                    self.assertEqual(app.read("/run/tavrin-exporter-push/ca.pem"), ca)
                    self.assertEqual(app.stat("/run/tavrin-exporter-push/ca.pem"),
                                     ("regular file", "600", "tavrin-exporter:tavrin-exporter"))
                    pusher.kill()

    def requests(self, app):
        result = app.run("wget -q -O - http://127.0.0.1:9201/requests")
        return json.loads(result.stdout) if result.returncode == 0 else None


class LogRotationTest(unittest.TestCase):
    def test_the_next_line_after_rotation_lands_in_a_new_file(self):
        with PackageAppliance() as app:
            app.install(["tavrin-appliance"])
            # One monitor process throughout: pipe mode logs each input line.
            monitor = app.spawn("%s/vigild -p" % BIN, stdin=subprocess.PIPE)

            def logged(text, path=LOG):
                return lambda: text in app.run("cat %s 2>/dev/null" % path).stdout

            monitor.popen.stdin.write("line before rotation\n")
            monitor.popen.stdin.flush()
            wait_for(logged("line before rotation"), 10, 0.05, "first line not logged")
            rotate = "logrotate --force --state /tmp/logrotate.state %s" % LOGROTATE
            app.run(rotate, check=True)
            self.assertTrue(logged("line before rotation", LOG + ".1")())
            self.assertFalse(app.exists(LOG))

            monitor.popen.stdin.write("line after rotation\n")
            monitor.popen.stdin.flush()
            wait_for(logged("line after rotation"), 10, 0.05, "line after rotation not logged")
            self.assertFalse(logged("line before rotation")())
            self.assertFalse(logged("line after rotation", LOG + ".1")())

            # The next rotation compresses the older copy (delaycompress).
            app.run(rotate, check=True)
            self.assertTrue(logged("line after rotation", LOG + ".1")())
            old = app.run("zcat %s.2.gz" % LOG, check=True).stdout
            self.assertIn("line before rotation", old)
            status, _, _ = monitor.wait(10)  # closes its input: pipe mode ends
            self.assertEqual(status, 0)


# Paths that stay after purge, and why.
KEPT_AFTER_PURGE = [
    # dpkg's and debconf's own records.
    r"var/lib/dpkg/.*", r"var/log/dpkg\.log", r"var/cache/debconf/.*",
    # man-db's index, updated by its trigger on install and on purge.
    r"var/cache/man/.*",
    # Debian keeps a package's system user after purge (and the lock file of
    # the user database, which adduser takes).
    r"etc/(passwd|group|shadow|gshadow|subuid|subgid)-?", r"etc/\.pwd\.lock",
    # Written by the launcher's start sequence into the appliance's own files.
    r"var/www/versions\.txt", r"usr/share/squeezeboxserver/HTML/Default/index\.html",
    r"var/lib/squeezeboxserver/squeezeboxserver\.pid",
]


class RemoveAndPurgeTest(unittest.TestCase):
    def upper_files(self, app):
        """Paths (not directories) that the appliance's /etc, /usr and /var
        overlays hold, relative to /."""
        found = set()
        for top in ("etc", "usr", "var"):
            root = os.path.join(app.dir, top, "up")
            for dirpath, _, filenames in os.walk(root):
                for name in filenames:
                    found.add(os.path.join(top, os.path.relpath(os.path.join(dirpath, name),
                                                                 root)))
        return found

    def test_remove_keeps_configuration_and_purge_leaves_nothing(self):
        with PackageAppliance() as app:
            app.appliance_files()
            before = self.upper_files(app)
            app.install()
            launcher = app.launch()
            first_document(app)
            app.run("logrotate --force --state /tmp/logrotate.state %s" % LOGROTATE, check=True)
            app.run("%s/vigild --help" % BIN, check=True)  # logs its start
            self.assertTrue(app.exists(LOG) and app.exists(LOG + ".1"))
            launcher.signal(signal.SIGTERM)
            launcher.wait(10)
            tws = app.run("pidof -x tws").stdout.split()
            self.assertEqual(len(tws), 1)

            result = app.run("dpkg --remove %s" % " ".join(shipped()))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            for path in ("/etc/default/tavrin-exporter", LOGROTATE):
                self.assertTrue(app.exists(path), "remove took the conffile %s" % path)
            for path in (PROGRAMS + "/vigild", BIN + "/vigild", BIN + "/launcher",
                         "/usr/bin/tavrin-exporter", APPLIANCE_UNIT):
                self.assertFalse(app.exists(path), path)
            # The monitor went with its program; tws is not the package's.
            self.assertEqual(app.pids(PROGRAMS + "/vigild"), [])
            self.assertEqual(app.run("pidof -x tws").stdout.split(), tws)

            result = app.run("dpkg --purge %s" % " ".join(shipped()))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            for path in ("/etc/default/tavrin-exporter", PUSH_SETTINGS, LOGROTATE, "/var/log/tavrin",
                         "/usr/share/tavrinWS/stats", "/usr/lib/tavrinWS",
                         "/etc/systemd/system/multi-user.target.wants/tavrin-appliance.service",
                         "/etc/systemd/system/multi-user.target.wants/tavrin-exporter.service"):
                self.assertFalse(app.exists(path), "purge left %s" % path)
            left = sorted(p for p in self.upper_files(app) - before
                          if not any(re.fullmatch(k, p) for k in KEPT_AFTER_PURGE))
            self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
