"""simulated_appliance.py -- a Tavrin appliance booting and running, for a
person to watch: a throw-away appliance (tests/appliance) with a gateway, a
Hubstation and an internet host to ping, a configuration file, a disk, a
music service port, doubles for the appliance's own programs (tws, beacond,
zonestart, the init scripts; scripts/appliance-files), the launcher starting
it all as at boot, and the monitor's websocket port relayed to the host's
127.0.0.1:7081. The launcher's console is shown with "launcher |" in front.
The live dashboard (dashboard/) is served on the host's 127.0.0.1:9781, by
tavrin-exporter when it is built, else by Python's http.server; its address,
which a browser on this machine opens, is printed.

    python3 scripts/simulated_appliance.py [stats-client options]

starts all that, runs tools/stats-client against 127.0.0.1:7081 in the
foreground and tears everything down when the client ends (Ctrl-C). Run as
root: the appliance lives in namespaces of its own. Its addresses are
documentation addresses, reachable only from inside the appliance.
"""

import os
import signal
import socket
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "appliance"))
from appliance import Appliance, wait_for  # noqa: E402
from port_relay import start_relay  # noqa: E402

PORT = 7081
DASHBOARD_PORT = 9781
DASHBOARD = os.path.join(ROOT, "dashboard")
EXPORTER = os.path.join(os.environ.get("APPLIANCE_BIN", os.path.join(ROOT, "build", "bin")),
                        "tavrin-exporter")
# What the appliance starts at boot: the launcher, which runs its start
# sequence and then keeps tws and "vigild -z" running.
START_COMMAND = "/usr/share/tavrinWS/bin/launcher"
APPLIANCE_FILES = os.path.join(ROOT, "scripts", "appliance-files")
TIMEZONE = "Europe/Berlin"

GATEWAY = "192.0.2.1"
HUBSTATION = "198.51.100.2"
HUBSTATION_MAC = "02:00:5e:10:00:02"
INTERNET = "203.0.113.1"
INTERNET_NAME = "www.google.com"  # the host name the collector pings
CONF = ("MASTER=02005E100002\nMASTERIP=%s\nVERSION_TWSS=1.1.1.14\nUPDATELEVEL=2\n" % HUBSTATION)
# /dev/sda1 does not exist here: df answers as a 32 GB disk with 3 GB used.
DF = "printf '  Used Avail\\n    3G   25G\\n'"


def start_appliance():
    """The appliance with its hosts and files, vigild started in it."""
    app = Appliance()
    app.start()
    try:
        app.add_host(GATEWAY, link="eth0", appliance_address="192.0.2.10")
        app.run("ip route add default via %s" % GATEWAY, check=True)
        app.add_host(HUBSTATION, link="eth1", appliance_address="198.51.100.10",
                     mac=HUBSTATION_MAC)
        app.add_host(INTERNET, link="eth2", appliance_address="203.0.113.10")
        app.run("echo '%s %s' >> /etc/hosts" % (INTERNET, INTERNET_NAME), check=True)
        app.write("/etc/tavrin.conf", CONF)
        app.double("/bin/df", DF)
        # The music service's port, which the collector only tries to open.
        app.spawn("/usr/bin/python3 -m http.server 9000 --bind 127.0.0.1 --directory /tmp "
                  "> /dev/null 2>&1")
        app.run("%s / && echo %s > /etc/timezone" % (APPLIANCE_FILES, TIMEZONE), check=True)
        launcher = app.spawn(START_COMMAND)
        for stream in (launcher.popen.stdout, launcher.popen.stderr):
            threading.Thread(target=show_console, args=(stream,), daemon=True).start()
        wait_for(lambda: listening(app), 30, 0.1, "vigild does not listen on port %d" % PORT)
    except BaseException:
        app.close()
        raise
    return app


def show_console(stream):
    for line in stream:
        print("launcher | " + line, end="", flush=True)


def listening(app):
    result = app.run("ss -Hltn 'sport = :%d'" % PORT)
    return result.stdout.strip() != ""


def start_dashboard():
    """The dashboard on the host's 127.0.0.1:9781; (process, what serves it),
    or (None, why not)."""
    if not os.path.isfile(os.path.join(DASHBOARD, "uplot", "uPlot.iife.min.js")):
        return None, "uPlot is missing in dashboard/uplot (scripts/install-deps installs it)"
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        probe.bind(("127.0.0.1", DASHBOARD_PORT))
    except OSError as e:
        return None, "cannot listen on the host's 127.0.0.1:%d: %s" % (DASHBOARD_PORT, e)
    finally:
        probe.close()
    if os.access(EXPORTER, os.X_OK):
        command = [EXPORTER, "--web.listen-address=127.0.0.1:%d" % DASHBOARD_PORT,
                   "--web.dashboard-dir=" + DASHBOARD]
        what = "tavrin-exporter"
    else:
        command = [sys.executable, "-m", "http.server", str(DASHBOARD_PORT), "--bind",
                   "127.0.0.1", "--directory", DASHBOARD]
        what = "python3 -m http.server (tavrin-exporter is not built)"
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)

    def serving():
        if process.poll() is not None:
            raise SystemExit("%s ended at once" % what)
        try:
            socket.create_connection(("127.0.0.1", DASHBOARD_PORT), timeout=1).close()
            return True
        except OSError:
            return False
    wait_for(serving, 10, 0.05, "nothing serves the dashboard on port %d" % DASHBOARD_PORT)
    return process, what


def terminated(signo, frame):
    raise SystemExit(128 + signo)


def main(argv):
    if os.geteuid() != 0:
        raise SystemExit("the simulated appliance needs root (namespaces); run it with sudo")
    # Ctrl-C is for the client; everything else ends when the client has.
    # Processes started from here inherit the ignored signal, so none of them
    # dies half-way or prints a trace of it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # SIGTERM (kill, timeout) ends it all as well, through the clean-up below.
    signal.signal(signal.SIGTERM, terminated)
    print("starting the simulated appliance: gateway %s, Hubstation %s, %s at %s" %
          (GATEWAY, HUBSTATION, INTERNET_NAME, INTERNET), flush=True)
    app = start_appliance()
    relay_process = None
    dashboard = None
    try:
        # The monitor's websocket port, relayed to the host's 127.0.0.1:7081.
        relay_process = start_relay(app.pid, PORT, PORT)
        print("the launcher has started vigild -z; its websocket port is relayed to ws://127.0.0.1:%d/ "
              "(Ctrl-C ends it all)" % PORT, flush=True)
        dashboard, what = start_dashboard()
        if dashboard:
            print("live dashboard: http://127.0.0.1:%d/?target=127.0.0.1:%d (served by %s)" %
                  (DASHBOARD_PORT, PORT, what), flush=True)
        else:
            print("no dashboard: " + what, flush=True)
        client = [sys.executable, os.path.join(ROOT, "tools", "stats-client"),
                  "--url", "ws://127.0.0.1:%d/" % PORT, "--retry", "10"] + argv[1:]
        client_process = subprocess.Popen(
            client, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            return client_process.wait()
        finally:
            if client_process.poll() is None:
                client_process.terminate()
                client_process.wait()
    finally:
        for process in (dashboard, relay_process):
            if process:
                process.kill()
                process.wait()
        app.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
