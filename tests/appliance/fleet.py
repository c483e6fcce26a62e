"""fleet.py -- several throw-away appliances on one simulated network, and a
watcher beside them, for the exporter's tests and the simulated fleet.

Each appliance is an Appliance (appliance.py): private mount, PID and network
namespaces, its own /etc/tavrin.conf and port 7081. The watcher is one more
Appliance (so the built programs are mounted in it too) that holds a bridge,
br0, with the address 198.18.0.1/15. Every appliance's eth0 is one end of a
veth pair whose other end is a port of br0, with an address of its own from
198.18.0.0/15 (198.18.1.1, 198.18.1.2, ... in order) and a default route
through the watcher. The watcher also plays the rest of the appliances'
network: it holds the gateway address 198.18.0.1, the Hubstation address
198.18.0.2 and the internet host 198.18.0.3 (each appliance's /etc/hosts
points the monitor's internet host name there), and answers their pings.
Programs that look at the fleet (the exporter, Prometheus) run in the
watcher, which reaches every appliance and nothing else.

    with Fleet([Member(), Member(hubstation=False), Member(music=False),
                Member(boot=None)]) as fleet:
        exporter = fleet.watcher.spawn(TAVRIN_BIN + "/tavrin-exporter "
                                       "--web.listen-address=127.0.0.1:9781")
        fleet.wait_listening(9781)
        fleet.members[0].address                  # "198.18.1.1"
        fleet.members[0].app.run("ss -ltn")        # an Appliance
        status, headers, body = fleet.http_get(9781, "/probe?target=198.18.1.1")

    with Fleet.of(100, boot="launcher") as fleet: ...   # N alike

Member options:
  boot       "vigild" (default): `vigild -z` is started in the appliance, its
             standard output and error in /tmp/vigild.out and /tmp/vigild.err;
             "launcher": the appliance boots through the launcher as
             scripts/run-appliance does (doubles from scripts/appliance-files,
             the launcher starts tws and `vigild -z`); None: nothing runs and
             port 7081 is closed (a stopped appliance).
  hubstation True: MASTERIP names 198.18.0.2, which answers; False: it names
             198.18.0.4, which nobody holds, so every ping is lost.
  music      True: something listens on the music service's port 9000;
             False: the port is closed.
  conf       the whole /etc/tavrin.conf, instead of the one made from the
             options above (version 1.1.1.14, update level 2).

Run as root. The addresses are from 198.18.0.0/15 only and exist only inside
the namespaces; nothing is reachable from or towards the host. Closing the
fleet (or leaving the with block) ends every process in it.
"""

import ctypes
import http.client
import ipaddress
import os
import socket
import subprocess
import threading

from appliance import Appliance, TAVRIN_BIN, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
APPLIANCE_FILES = os.path.join(HERE, "..", "..", "scripts", "appliance-files")

NETWORK = ipaddress.ip_network("198.18.0.0/15")
PREFIX = NETWORK.prefixlen
WATCHER = "198.18.0.1"          # the bridge; also every appliance's gateway
HUBSTATION = "198.18.0.2"       # answers pings
INTERNET = "198.18.0.3"         # stands in for the monitor's internet host
SILENT_HUBSTATION = "198.18.0.4"  # held by nobody
FIRST_APPLIANCE = ipaddress.ip_address("198.18.1.1")
INTERNET_NAME = "www.google.com"  # the host name the monitor pings
HUBSTATION_SERIAL = "02005E120002"
VERSION, UPDATELEVEL = "1.1.1.14", "2"
VIGILD_OUT, VIGILD_ERR = "/tmp/vigild.out", "/tmp/vigild.err"
# /dev/sda1 does not exist here: df answers as a 28 GB disk with 3 GB used.
DF = "printf '  Used Avail\\n    3G   25G\\n'"
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL("libc.so.6", use_errno=True)


class Member:
    """One appliance of the fleet: its options, then (once started) its
    Appliance as .app and its address as .address."""

    def __init__(self, boot="vigild", hubstation=True, music=True, conf=None):
        if boot not in ("vigild", "launcher", None):
            raise ValueError("boot must be 'vigild', 'launcher' or None")
        self.boot = boot
        self.hubstation = hubstation
        self.music = music
        self.conf = conf
        self.app = None
        self.address = None
        self.process = None   # vigild or the launcher, once started
        self.music_process = None   # what listens on the music service's port

    def stop_music(self):
        """The music service goes away: its listener is killed."""
        self.music_process.kill()
        self.music_process = None

    def start_music(self):
        # Only the connection matters to the monitor; -k takes the next.
        self.music_process = self.app.spawn("nc -dlk 127.0.0.1 9000")

    def config(self):
        if self.conf is not None:
            return self.conf
        return ("MASTER=%s\nMASTERIP=%s\nVERSION_TWSS=%s\nUPDATELEVEL=%s\n" %
                (HUBSTATION_SERIAL, HUBSTATION if self.hubstation else SILENT_HUBSTATION,
                 VERSION, UPDATELEVEL))

    def vigild_out(self):
        """vigild's standard output so far (boot "vigild" only)."""
        return self.app.read(VIGILD_OUT) if self.app.exists(VIGILD_OUT) else ""


def in_namespace(pid, work):
    """Runs work() on a helper thread that alone has entered the network
    namespace of process pid; returns its result or raises its exception."""
    result = {}

    def run():
        fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)
        try:
            result["value"] = work()
        except BaseException as e:  # handed to the caller
            result["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


class Fleet:
    """Members' appliances joined to a watcher by a bridge; use it as a
    context manager. members is a list of Member (or a number of default
    ones)."""

    def __init__(self, members):
        if isinstance(members, int):
            members = [Member() for _ in range(members)]
        self.members = list(members)
        if len(self.members) > 65000:
            raise ValueError("at most 65000 appliances fit in 198.18.0.0/15 here")
        self.watcher = None

    @classmethod
    def of(cls, count, **options):
        """count appliances with the same Member options."""
        return cls([Member(**options) for _ in range(count)])

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    # --- life ---------------------------------------------------------------

    def start(self):
        try:
            self.watcher = Appliance()
            self.watcher.start()
            self.watcher.run("ip link add br0 type bridge && ip link set br0 up && "
                             "ip addr add %s/%d dev br0 && ip addr add %s/%d dev br0 && "
                             "ip addr add %s/%d dev br0" %
                             (WATCHER, PREFIX, HUBSTATION, PREFIX, INTERNET, PREFIX), check=True)
            for index, member in enumerate(self.members):
                self._add(index, member)
            for member in self.members:
                self._boot(member)
        except BaseException:
            self.close()
            raise
        return self

    def _add(self, index, member):
        app = Appliance()
        member.app = app
        app.start()
        member.address = str(FIRST_APPLIANCE + index)
        port = "fl%d" % index
        # Only the watcher's network namespace: its own /proc would not know
        # the appliance's PID.
        subprocess.run(["nsenter", "-t", str(self.watcher.pid), "-n", "--", "sh", "-c",
                        "ip link add %s type veth peer name eth0 netns %d && "
                        "ip link set %s master br0 && ip link set %s up" %
                        (port, app.pid, port, port)], check=True)
        app.run("ip addr add %s/%d dev eth0 && ip link set eth0 up && "
                "ip route add default via %s" % (member.address, PREFIX, WATCHER), check=True)
        app.write("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n%s %s\n" %
                  (INTERNET, INTERNET_NAME))
        app.write("/etc/tavrin.conf", member.config())
        app.double("/bin/df", DF)
        if member.music:
            member.start_music()

    def _boot(self, member):
        app = member.app
        if member.boot == "vigild":
            member.process = app.spawn("%s/vigild -z > %s 2> %s" %
                                       (TAVRIN_BIN, VIGILD_OUT, VIGILD_ERR))
        elif member.boot == "launcher":
            app.run("%s / && echo Europe/Berlin > /etc/timezone" %
                    os.path.abspath(APPLIANCE_FILES), check=True)
            member.process = app.spawn("%s/launcher > /tmp/launcher.out 2>&1" % TAVRIN_BIN)

    def close(self):
        for member in self.members:
            if member.app:
                member.app.close()
                member.app = None
        if self.watcher:
            self.watcher.close()
            self.watcher = None

    # --- looking at it ------------------------------------------------------

    def booted(self):
        """The members whose boot is not None."""
        return [m for m in self.members if m.boot]

    def wait_monitors(self, timeout=60):
        """Waits until every booted member's monitor listens on port 7081."""
        for member in self.booted():
            wait_for(lambda: member.app.run("ss -Hltn 'sport = :7081'").stdout.strip(),
                     timeout, 0.1, "no monitor listens on %s:7081" % member.address)

    def connect(self, port, address="127.0.0.1", timeout=10):
        """A TCP socket made in the watcher's network namespace, connected to
        address:port there."""
        return in_namespace(self.watcher.pid,
                            lambda: socket.create_connection((address, port), timeout=timeout))

    def wait_listening(self, port, address="127.0.0.1", timeout=30):
        def accepts():
            try:
                self.connect(port, address, 2).close()
                return True
            except OSError:
                return False
        wait_for(accepts, timeout, 0.05, "nothing listens on %s:%d in the watcher" % (address, port))

    def http_get(self, port, path, headers=None, timeout=60, method="GET"):
        """One HTTP request to 127.0.0.1:port in the watcher; returns
        (status, headers as a dict with lower-case names, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        conn.sock = self.connect(port, timeout=timeout)
        try:
            conn.request(method, path, headers=headers or {})
            response = conn.getresponse()
            body = response.read()
            return (response.status, {k.lower(): v for k, v in response.getheaders()}, body)
        finally:
            conn.close()
