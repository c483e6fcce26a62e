"""central.py -- the central side of a fleet (the store, the gate, vmalert, the
Alertmanager and a webhook printer) started inside one throw-away namespace
(an Appliance, usually a Fleet's watcher), for the tests, run-fleet --push and
the benchmark.

    central = Central(fleet.watcher)
    central.start_store()              # victoria-metrics on 127.0.0.1:8428
    central.start_gate()               # vmauth on 0.0.0.0:8427, central/vmauth.yml
    settings = central.enrol("shop-1")  # {"PUSH_URL": ..., "PUSH_PASSWORD": ...}
    central.write(body, ("shop-1", settings["PUSH_PASSWORD"]))
    central.query("tavrin_probe_success")   # {instance: value}

Every program runs with its data in the namespace's private /tmp and ends with
it. The example configurations of central/ and prometheus/ are used as they
are shipped; only addresses, ports and (for tests) intervals are changed, and
each change is checked to apply exactly once.
"""

import http.client
import json
import os
import resource
import socket
import ssl
import threading
import urllib.parse

from appliance import TAVRIN_BIN, wait_for
from fleet import in_namespace

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
CENTRAL_DIR = os.path.join(ROOT, "central")
PROMETHEUS_DIR = os.path.join(ROOT, "prometheus")
ENROL = os.path.join(ROOT, "scripts", "enrol-appliance")
MAKE_CERTIFICATE = os.path.join(CENTRAL_DIR, "make-certificate")
WEBHOOK_PRINTER = os.path.join(ROOT, "scripts", "webhook_printer.py")
PUSH_START = os.path.join(ROOT, "debian", "push", "push-start")
PYTHON = "/usr/bin/python3"

STORE_PORT, GATE_PORT, VMALERT_PORT, ALERTMANAGER_PORT, WEBHOOK_PORT = \
    8428, 8427, 8880, 9093, 9095
# The gate's files as the package has them in /etc/tavrin-central: its users,
# and beside them its certificate and key and the CA that issued them (the
# one enrolment hands out).
GATE_CONFIG = "/tmp/vmauth.yml"
GATE_CA, GATE_CERT, GATE_KEY = "/tmp/ca.crt", "/tmp/gate.crt", "/tmp/gate.key"
ADMIN_KEY = "central-test-admin-key"   # the gate's *AuthKey flags
ADMIN_PAGES = ("metrics", "flags", "pprof", "reload")
NOTIFICATIONS = "/tmp/notifications.jsonl"


def edited(text, replacements, name):
    """text with each (old, new) replaced; each old must occur exactly once."""
    for old, new in replacements:
        if text.count(old) != 1:
            raise AssertionError("%s no longer holds %r once" % (name, old))
        text = text.replace(old, new)
    return text


def shipped(path):
    with open(path) as f:
        return f.read()


def shipped_args(name):
    """The ARGS of a central/*.default file, as a list."""
    for line in shipped(os.path.join(CENTRAL_DIR, name)).split("\n"):
        if line.startswith('ARGS="'):
            return line[len('ARGS="'):-1].split()
    raise AssertionError("no ARGS line in central/%s" % name)


def unit_nofile(path):
    """The LimitNOFILE of a packaged unit file, at most this machine's hard
    limit (no process here can be given more)."""
    for line in shipped(path).split("\n"):
        if line.startswith("LimitNOFILE="):
            limit = int(line.split("=", 1)[1])
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            return limit if hard == resource.RLIM_INFINITY else min(limit, hard)
    raise AssertionError("no LimitNOFILE in " + path)


def start_pusher(app, settings, interval="3s", instance=None, ca=None, args="", nofile=None):
    """tavrin-exporter in push mode inside the appliance, started as its unit
    starts it: the packaged push-start reads the settings file that
    enrol-appliance's lines went into (the gate's CA among them when it
    serves TLS with the package's own CA; the built exporter stands at
    /usr/bin/tavrin-exporter, in the appliance's own /usr; the runtime
    directory is in its private /tmp). ca: the text of a CA to trust instead
    (a gate serving a certificate of another CA), as a team adds
    PUSH_CA_FILE=; args: more flags in PUSH_ARGS; nofile: the descriptor
    limit (the unit's LimitNOFILE)."""
    if instance:
        settings = dict(settings, PUSH_INSTANCE=instance)
    if ca:
        app.write("/etc/tavrin-gate-ca.crt", ca)
        settings = {k: v for k, v in settings.items() if k != "PUSH_CA"}
        settings["PUSH_CA_FILE"] = "/etc/tavrin-gate-ca.crt"
    flags = ["--push.interval=" + interval] + ([args] if args else [])
    settings = dict(settings, PUSH_ARGS='"%s"' % " ".join(flags))   # sh and systemd read it
    app.write("/etc/default/tavrin-exporter-push",
              "".join("%s=%s\n" % kv for kv in settings.items()), 0o600)
    app.run("ln -sf %s/tavrin-exporter /usr/bin/tavrin-exporter && "
            "mkdir -p -m 0700 /tmp/tavrin-exporter-push" % TAVRIN_BIN, check=True)
    limit = "prlimit --nofile=%d:%d " % (nofile, nofile) if nofile else ""
    return app.spawn("%ssh -c 'set -a && . /etc/default/tavrin-exporter-push && set +a && "
                     "RUNTIME_DIRECTORY=/tmp/tavrin-exporter-push exec sh %s' "
                     "> /tmp/exporter-push.log 2>&1" % (limit, PUSH_START))


def replace_flags(args, **new):
    """args with -flag=value replaced for each flag in new (names with "_"
    for "."; a value None drops the flag); every flag must be there."""
    out = list(args)
    for key, value in new.items():
        flag = "-" + key.replace("_", ".")
        found = [i for i, a in enumerate(out) if a == flag or a.startswith(flag + "=")]
        if len(found) != 1:
            raise AssertionError("the shipped flags no longer hold %s once" % flag)
        if value is None:
            del out[found[0]]
        else:
            out[found[0]] = "%s=%s" % (flag, value) if value is not True else flag
    return out


class Central:
    def __init__(self, app, address="127.0.0.1"):
        self.app = app
        self.address = address      # where appliances reach the gate
        self.processes = {}
        self.passwords = {}
        self.gate_ca = None
        self.gate_ports = {}    # {process name: port} of the gates started

    # --- HTTP inside the namespace ------------------------------------------

    def connect(self, port, host="127.0.0.1", timeout=30):
        return in_namespace(self.app.pid,
                            lambda: socket.create_connection((host, port), timeout=timeout))

    def request(self, port, method, path, body=None, headers=None, timeout=60):
        """(status, body text) of one HTTP request to 127.0.0.1:port inside
        (HTTPS to the gate when it serves TLS, checked against its CA)."""
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        conn.sock = self.connect(port, timeout=timeout)
        if port == GATE_PORT and self.gate_ca:
            context = ssl.create_default_context(cadata=self.gate_ca)
            conn.sock = context.wrap_socket(conn.sock, server_hostname="127.0.0.1")
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.read().decode("utf-8", "replace")
        finally:
            conn.close()

    def listening(self, port):
        try:
            self.connect(port, timeout=2).close()
            return True
        except OSError:
            return False

    def wait_listening(self, port, timeout=60):
        wait_for(lambda: self.listening(port), timeout, 0.1,
                 "nothing listens on port %d in the central namespace" % port)

    # --- the programs -------------------------------------------------------

    def spawn(self, name, command):
        self.processes[name] = self.app.spawn("%s > /tmp/%s.log 2>&1" % (command, name))
        return self.processes[name]

    def log(self, name):
        return self.app.read("/tmp/%s.log" % name) if self.app.exists("/tmp/%s.log" % name) \
            else ""

    def start_store(self, extra=()):
        """VictoriaMetrics with the shipped flags; data in the private /tmp."""
        args = replace_flags(shipped_args("victoria-metrics.default"),
                             storageDataPath="/tmp/victoria-metrics-data",
                             httpListenAddr="127.0.0.1:%d" % STORE_PORT)
        self.spawn("victoria-metrics", "victoria-metrics " + " ".join(list(args) + list(extra)))
        self.wait_listening(STORE_PORT)

    def gate_config(self):
        return edited(shipped(os.path.join(CENTRAL_DIR, "vmauth.yml")), [
            ("# tavrin-store: http://127.0.0.1:8428",
             "# tavrin-store: http://127.0.0.1:%d" % STORE_PORT),
            ("# tavrin-push-url: https://central.example.net:8427/api/v1/write",
             "# tavrin-push-url: http://%s:%d/api/v1/write" % (self.address, GATE_PORT))],
            "central/vmauth.yml")

    def start_gate(self, tls=False, chain=None, port=GATE_PORT, name="vmauth", extra=()):
        """vmauth with the shipped flags, the admin keys set to ADMIN_KEY in
        its environment as the package's vmauth-keys sets them. tls: with the
        shipped -tls, a certificate for the gate's addresses made as the
        package makes it (its CA's text in gate_ca; enrolment prints it as
        PUSH_CA) and https in PUSH_URL; else plain HTTP. chain: (the PEM
        served, its key, the CA's PEM) to serve instead, as
        tls_fixture.Pki.chain makes them (enrolment then prints no CA). A
        second gate (another port and name) reads the users' file the first
        one wrote. extra: flags added after the shipped ones."""
        tls = tls or chain is not None
        if chain:
            self.app.write(GATE_CERT, chain[0])
            self.app.write(GATE_KEY, chain[1], 0o600)
            self.gate_ca = chain[2]
        elif tls:
            self.app.run("%s /tmp gate root %s 127.0.0.1" % (MAKE_CERTIFICATE, self.address),
                         check=True)
            self.gate_ca = self.app.read(GATE_CA)
        if not self.gate_ports:
            config = self.gate_config()
            if tls:
                config = config.replace("# tavrin-push-url: http://",
                                        "# tavrin-push-url: https://")
            self.app.write(GATE_CONFIG, config, 0o640)
        flags = dict(tlsCertFile=GATE_CERT, tlsKeyFile=GATE_KEY) if tls else \
            dict(tls=None, tlsCertFile=None, tlsKeyFile=None)
        args = replace_flags(shipped_args("vmauth.default"),
                             auth_config=GATE_CONFIG, httpListenAddr=":%d" % port,
                             envflag_prefix="VMAUTH_", **flags)
        keys = " ".join("VMAUTH_%sAuthKey=%s" % (page, ADMIN_KEY) for page in ADMIN_PAGES)
        nofile = unit_nofile(os.path.join(CENTRAL_DIR, "tavrin-vmauth.service"))
        self.spawn(name, "env %s prlimit --nofile=%d:%d vmauth %s" %
                   (keys, nofile, nofile, " ".join(list(args) + list(extra))))
        self.gate_ports[name] = port
        self.wait_listening(port)

    def start_vmalert(self, rules, interval="2s", extra=()):
        """vmalert with the shipped flags on the rules file at rules (inside)."""
        args = replace_flags(shipped_args("vmalert.default"),
                             rule=rules, evaluationInterval=interval,
                             httpListenAddr="127.0.0.1:%d" % VMALERT_PORT,
                             datasource_url="http://127.0.0.1:%d" % STORE_PORT,
                             remoteWrite_url="http://127.0.0.1:%d" % STORE_PORT,
                             remoteRead_url="http://127.0.0.1:%d" % STORE_PORT,
                             notifier_url="http://127.0.0.1:%d" % ALERTMANAGER_PORT)
        self.spawn("vmalert", "vmalert " + " ".join(list(args) + list(extra)))
        self.wait_listening(VMALERT_PORT)

    def alertmanager_config(self, fast=False):
        replacements = [("url: http://127.0.0.1:9095/tavrin",
                         "url: http://127.0.0.1:%d/tavrin" % WEBHOOK_PORT)]
        if fast:  # tests: notices within seconds, not minutes
            replacements += [("group_wait: 30s", "group_wait: 1s"),
                             ("group_interval: 5m", "group_interval: 2s")]
        return edited(shipped(os.path.join(CENTRAL_DIR, "alertmanager.yml")), replacements,
                      "central/alertmanager.yml")

    def start_alertmanager(self, fast=False, show=None):
        """The Alertmanager with the shipped example, and the webhook printer
        it sends to (each notice printed and kept in NOTIFICATIONS). show: a
        function that gets each line the printer prints (else its log)."""
        self.app.write("/tmp/alertmanager.yml", self.alertmanager_config(fast))
        printer = "%s %s --port %d --keep %s" % (PYTHON, WEBHOOK_PRINTER, WEBHOOK_PORT,
                                                  NOTIFICATIONS)
        if show:
            process = self.processes["webhook"] = self.app.spawn(printer)

            def copy():
                for line in process.popen.stdout:
                    show(line.rstrip("\n"))
            threading.Thread(target=copy, daemon=True).start()
        else:
            self.spawn("webhook", printer)
        self.spawn("alertmanager",
                   "prometheus-alertmanager --config.file=/tmp/alertmanager.yml "
                   "--storage.path=/tmp/alertmanager-data "
                   "--web.listen-address=127.0.0.1:%d --cluster.listen-address= "
                   % ALERTMANAGER_PORT)
        self.wait_listening(WEBHOOK_PORT)
        self.wait_listening(ALERTMANAGER_PORT)

    # --- enrolment ----------------------------------------------------------

    def enrol(self, name, *options):
        """Runs scripts/enrol-appliance inside; returns its KEY=value lines as
        a dict (raises on an error). With the gate running, waits until it
        has reread its file: the new password opens the write path (an empty
        write), or a removed one no longer does."""
        result = self.app.run("%s --config %s %s %s" % (ENROL, GATE_CONFIG,
                                                        " ".join(options), name))
        if result.returncode != 0:
            raise AssertionError("enrol-appliance %s: %s" % (name, result.stderr))
        settings = dict(line.split("=", 1) for line in result.stdout.strip().split("\n")
                        if "=" in line)
        removed = "--remove" in options
        password = self.passwords.pop(name, None) if removed else settings["PUSH_PASSWORD"]
        if not removed:
            self.passwords[name] = password
        if "vmauth" in self.processes and password:
            from remote_write import encode
            wait_for(lambda: (self.write(encode([]), (name, password))[0] == 204) != removed,
                     30, 0.1, "vmauth did not take the change of %s" % name)
        return settings

    # --- reading and writing ------------------------------------------------

    def write(self, body, auth, path="/api/v1/write"):
        """A remote-write request through the gate; (status, answer)."""
        from remote_write import headers
        return self.request(GATE_PORT, "POST", path, body, headers(auth))

    def vector(self, expr, port=STORE_PORT):
        """[(labels, value)] of an instant query to the store itself."""
        status, body = self.request(port, "GET", "/api/v1/query?" +
                                    urllib.parse.urlencode({"query": expr}))
        answer = json.loads(body)
        if status != 200 or answer.get("status") != "success":
            raise RuntimeError("query %r: HTTP %d %s" % (expr, status, body[:300]))
        return [(r["metric"], float(r["value"][1])) for r in answer["data"]["result"]]

    def query(self, expr, port=STORE_PORT):
        """{instance: value} of an instant query to the store (or to port)."""
        return {labels.get("instance"): value for labels, value in self.vector(expr, port)}

    def export(self, match):
        """The raw series the store holds for a series selector: [labels].
        What the store took is searchable after its next flush, so this
        flushes first (the store's own /internal/force_flush)."""
        self.request(STORE_PORT, "GET", "/internal/force_flush")
        status, body = self.request(STORE_PORT, "GET", "/api/v1/export?" +
                                    urllib.parse.urlencode({"match[]": match}))
        if status != 200:
            raise RuntimeError("export %r: HTTP %d %s" % (match, status, body[:300]))
        return [json.loads(line)["metric"] for line in body.split("\n") if line.strip()]

    def notifications(self):
        """Every notice the webhook printer has received, oldest first."""
        if not self.app.exists(NOTIFICATIONS):
            return []
        return [json.loads(line) for line in self.app.read(NOTIFICATIONS).split("\n")
                if line.strip()]
