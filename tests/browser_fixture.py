"""browser_fixture.py -- a real, headless Chromium inside a throw-away
appliance, driven through chromedriver (python3-selenium), for the dashboard's
tests; and the pieces around it: the page served inside the appliance, a
reader of the daemon's documents, and a stand-in appliance that sends what a
test tells it to.

    with NetNamespace(app.pid):                 # this thread joins the appliance's network
        page = serve_dashboard(app)             # "http://127.0.0.1:9781/"
        browser = Browser(app)                  # chromedriver and Chromium run inside
        browser.driver.get(page + "?target=127.0.0.1:7081")

chromedriver and Chromium run in the appliance's mount, PID and network
namespaces (Appliance.spawn), with their home and profile in its private /tmp,
so neither reaches the host's network or files. The calling thread talks to
chromedriver on the appliance's 127.0.0.1, which is why it joins the
appliance's network namespace first.
"""

import asyncio
import ctypes
import os
import queue
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "appliance"))
sys.path.insert(0, HERE)
from appliance import BIN, TAVRIN_BIN, wait_for  # noqa: E402
from document_schema import checked  # noqa: E402
from vigild_fixture import sockets_in  # noqa: E402

REPO = os.path.realpath(os.path.join(HERE, ".."))
DASHBOARD = os.path.join(REPO, "dashboard")
CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM = "/usr/bin/chromium"
DRIVER_PORT = 9515
EXPORTER = "tavrin-exporter"
EXPORTER_PORT = 9781
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL("libc.so.6", use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


class NetNamespace:
    """The calling thread's sockets live in the network namespace of pid
    while the context is open; threads it starts meanwhile start there too."""

    def __init__(self, pid):
        self.pid = pid
        self.back = None

    def __enter__(self):
        self.back = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        fd = os.open("/proc/%d/ns/net" % self.pid, os.O_RDONLY)
        try:
            _setns(fd)
        finally:
            os.close(fd)
        return self

    def __exit__(self, *exc):
        try:
            _setns(self.back)
        finally:
            os.close(self.back)


def listening(app, port):
    return app.run("ss -Hltn 'sport = :%d'" % port).stdout.strip() != ""


def uplot_installed():
    return os.path.isfile(os.path.join(DASHBOARD, "uplot", "uPlot.iife.min.js"))


def exporter_built():
    return os.path.isfile(os.path.join(BIN, EXPORTER))


def serve_dashboard(app, arguments="", scheme="http", address="127.0.0.1"):
    """Serves dashboard/ with tavrin-exporter inside the appliance (a page
    served over HTTP connects through the exporter's /ws relay); returns the
    page's address there. arguments are more flags for the exporter."""
    if not exporter_built():
        raise RuntimeError("tavrin-exporter is not built: the page needs its relay")
    app.spawn("%s/%s --web.listen-address=%s:%d --web.dashboard-dir=%s %s "
              "> /tmp/exporter.out 2>&1" % (TAVRIN_BIN, EXPORTER, address, EXPORTER_PORT,
                                            DASHBOARD, arguments))
    wait_for(lambda: listening(app, EXPORTER_PORT), 20, 0.05,
             "nothing serves the dashboard on %d" % EXPORTER_PORT)
    return "%s://%s:%d/" % (scheme, address, EXPORTER_PORT)


class Browser:
    """chromedriver and a headless Chromium inside the appliance. The calling
    thread must be in the appliance's network namespace (NetNamespace)."""

    ARGS = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-first-run", "--user-data-dir=/tmp/chromium-profile", "--hide-scrollbars",
            "--force-device-scale-factor=1"]

    def __init__(self, app, width=1280, height=800, args=()):
        from selenium import webdriver
        from selenium.webdriver.chromium.remote_connection import ChromiumRemoteConnection
        app.run("mkdir -p /tmp/chromium-home /tmp/chromium-profile", check=True)
        self.process = app.spawn("%s --port=%d > /tmp/chromedriver.log 2>&1" %
                                 (CHROMEDRIVER, DRIVER_PORT),
                                 env={"HOME": "/tmp/chromium-home", "TMPDIR": "/tmp"})
        wait_for(lambda: listening(app, DRIVER_PORT), 30, 0.05, "chromedriver does not listen")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in self.ARGS + list(args) + ["--window-size=%d,%d" % (width, height)]:
            options.add_argument(arg)
        connection = ChromiumRemoteConnection("http://127.0.0.1:%d" % DRIVER_PORT,
                                              vendor_prefix="goog", browser_name="chrome")
        self.driver = webdriver.Remote(command_executor=connection, options=options)
        # Every page keeps its uncaught errors and what its
        # Content-Security-Policy refused in window.pageErrors.
        self.cdp("Page.addScriptToEvaluateOnNewDocument", {"source": """
            window.pageErrors = [];
            addEventListener('error', e => pageErrors.push(String(e.message)));
            addEventListener('unhandledrejection', e => pageErrors.push(String(e.reason)));
            document.addEventListener('securitypolicyviolation',
              e => pageErrors.push('CSP refused: ' + e.violatedDirective + ' ' + e.blockedURI));"""})
        self.driver.set_page_load_timeout(30)
        self.driver.set_script_timeout(30)

    def cdp(self, command, params=None):
        return self.driver.execute("executeCdpCommand",
                                   {"cmd": command, "params": params or {}})["value"]

    def viewport(self, width, height, dark=False):
        """Emulates a window of width x height CSS pixels and the colour scheme."""
        self.cdp("Emulation.setDeviceMetricsOverride",
                 {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        scheme = "dark" if dark else "light"
        self.cdp("Emulation.setEmulatedMedia",
                 {"features": [{"name": "prefers-color-scheme", "value": scheme}]})

    def screenshot(self, full_page=True):
        """PNG bytes of the page, all of it when full_page."""
        import base64
        params = {"format": "png"}
        if full_page:
            metrics = self.cdp("Page.getLayoutMetrics")
            size = metrics["cssContentSize"]
            params.update(captureBeyondViewport=True,
                          clip={"x": 0, "y": 0, "width": size["width"], "height": size["height"],
                                "scale": 1})
        return base64.b64decode(self.cdp("Page.captureScreenshot", params)["data"])

    def close(self):
        try:
            self.driver.quit()
        except Exception:
            pass
        self.process.kill()


class _Loop:
    """An asyncio loop on a thread of its own."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def call(self, coroutine, timeout=30):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        if not self.thread.is_alive():
            self.loop.close()


class DocumentReader:
    """A python3-websockets client of the daemon in the appliance of pid, on
    "monitoring": it keeps every text the daemon sends, each checked against
    the statistics document's schema (a text that fails it is raised from
    count(), latest() and wait_count())."""

    def __init__(self, pid, port=7081):
        import websockets
        self.texts = []
        self.invalid = []
        self.lock = threading.Lock()
        self.closed = threading.Event()
        self._loop = _Loop()
        sock = sockets_in(pid, 1, port)[0]

        async def connect():
            return await websockets.connect(
                "ws://127.0.0.1:%d/" % port, sock=sock, subprotocols=["monitoring"],
                max_size=None, ping_interval=None, open_timeout=30)
        self.ws = self._loop.call(connect())
        asyncio.run_coroutine_threadsafe(self._read(), self._loop.loop)

    async def _read(self):
        try:
            async for text in self.ws:
                try:
                    checked(text)
                except AssertionError as e:
                    with self.lock:
                        self.invalid.append(e)
                with self.lock:
                    self.texts.append(text)
        except Exception:
            pass
        finally:
            self.closed.set()

    def count(self):
        with self.lock:
            if self.invalid:
                raise self.invalid[0]
            return len(self.texts)

    def latest(self):
        with self.lock:
            if self.invalid:
                raise self.invalid[0]
            return self.texts[-1] if self.texts else None

    def wait_count(self, n, timeout=60):
        wait_for(lambda: self.count() >= n, timeout, 0.05,
                 "the daemon sent %d texts, not %d" % (self.count(), n))

    def send(self, text):
        self._loop.call(self.ws.send(text))

    def close(self):
        try:
            self._loop.call(self.ws.close(), 10)
        except Exception:
            pass
        self._loop.stop()


class StandIn:
    """A stand-in appliance on 127.0.0.1:port inside the appliance of pid: it
    accepts "monitoring" clients, keeps the texts they send and sends them
    whatever the test passes to send()."""

    def __init__(self, pid, port=7090):
        import websockets
        self.received = queue.Queue()
        self.clients = set()
        self._loop = _Loop()
        listener = self._listener(pid, port)

        async def handler(ws, path=None):
            self.clients.add(ws)
            try:
                async for text in ws:
                    self.received.put(text)
            except Exception:
                pass
            finally:
                self.clients.discard(ws)

        async def serve():
            return await websockets.serve(handler, sock=listener, subprotocols=["monitoring"],
                                          max_size=None, ping_interval=None, compression=None)
        self.server = self._loop.call(serve())

    @staticmethod
    def _listener(pid, port):
        import socket
        result = {}

        def work():
            fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
            try:
                _setns(fd)
            finally:
                os.close(fd)
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            s.listen(16)
            result["sock"] = s
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
        return result["sock"]

    def wait_client(self, timeout=30):
        wait_for(lambda: self.clients, timeout, 0.05, "no client connected to the stand-in")

    def next_received(self, timeout=30):
        return self.received.get(timeout=timeout)

    def send(self, message):
        """Sends a text (str) or binary (bytes) message to every client."""
        async def send_all():
            for ws in list(self.clients):
                await ws.send(message)
        self._loop.call(send_all())

    def drop_clients(self):
        async def close_all():
            for ws in list(self.clients):
                await ws.close()
        self._loop.call(close_all())

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()
        try:
            self._loop.call(stop(), 10)
        except Exception:
            pass
        self._loop.stop()
