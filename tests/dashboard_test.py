"""The live dashboard (dashboard/) in a real, headless Chromium inside the test
appliance: against the real `vigild -z` (what the page shows is what the
daemon sent, "Refresh now", the daemon stopped and started again), against a
stand-in appliance that sends garbage, partial documents and markup, and on a
laptop-sized and a phone-sized window in light and dark.

Screenshots go to dashboard-screenshots/ in the build tree; with
DASHBOARD_SCREENSHOT_TO_DOCS=1 the laptop one also becomes docs/dashboard.png.
"""
# labels: browser

import json
import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "appliance"))
from appliance import BIN, Appliance, wait_for  # noqa: E402
from browser_fixture import (REPO, DASHBOARD, Browser, DocumentReader, NetNamespace,  # noqa: E402
                             StandIn, exporter_built, listening, serve_dashboard,
                             uplot_installed)

VIGILD = "/usr/share/tavrinWS/bin/vigild"
PORT = 7081
STAND_IN_PORT = 7090
GATEWAY = "192.0.2.1"
HUBSTATION = "198.51.100.2"
# The internet host's name resolves nowhere here: its ping is not measured.
CONF = "MASTER=02005E100002\nMASTERIP=%s\nVERSION_TWSS=1.1.1.14\nUPDATELEVEL=2\n" % HUBSTATION
DF = "printf '  Used Avail\\n    3G   25G\\n'"
PEERS = ("gateway", "hubstation", "internet")
SCREENSHOTS = os.path.join(os.path.dirname(os.path.realpath(BIN)), "dashboard-screenshots")

# What a card shows, by element id, and where in the document it comes from.
GLANCE = dict(
    [("ping-%s-%s" % (p, m.lower()), ("network", p, m)) for p in PEERS
     for m in ("Loss", "Avg", "Min", "Max")] +
    [("load-1", ("system", "cpu", "Avg1")), ("load-5", ("system", "cpu", "Avg5")),
     ("load-15", ("system", "cpu", "Avg15")), ("cores", ("system", "cpu", "Cores")),
     ("tasks-total", ("system", "cpu", "Tasks_Total")),
     ("tasks-running", ("system", "cpu", "Tasks_Running")),
     ("tasks-sleeping", ("system", "cpu", "Tasks_Sleeping")),
     ("tasks-zombie", ("system", "cpu", "Tasks_Zombie")),
     ("disk-used", ("system", "disk", "Used")), ("disk-free", ("system", "disk", "Free")),
     ("version", ("services", "version")), ("updatelevel", ("services", "updatelevel"))])

# Members of a complete document; the page lists each, "—" when it is missing.
KNOWN = {
    "network": {p: {"Avg": 0, "Loss": 0, "Max": 0, "Min": 0} for p in PEERS},
    "services": {"updatelevel": 0, "version": 0},
    "system": {"cpu": {k: 0 for k in ("Avg1", "Avg15", "Avg5", "Cores", "Tasks_Running",
                                      "Tasks_Sleeping", "Tasks_Total", "Tasks_Zombie", "Uptime")},
               "disk": {"Free": 0, "Used": 0}, "serviceTMS": 0},
}

READ_PAGE = """
const out = {glance: {}, values: {}, points: {}};
for (const e of document.querySelectorAll('[data-glance]')) out.glance[e.id] = e.textContent;
for (const r of document.querySelectorAll('#values-body tr[data-path]'))
  out.values[r.getAttribute('data-path')] = r.lastChild.textContent;
for (const c of document.querySelectorAll('.chart')) out.points[c.id] = Number(c.dataset.points);
const s = document.getElementById('conn-state');
out.state = s.dataset.state;
out.stateText = s.textContent;
out.documents = Number(document.getElementById('doc-count').textContent);
out.ignored = Number(document.getElementById('ignored-count').textContent);
out.lastDoc = document.getElementById('last-doc').textContent;
out.refreshDisabled = document.getElementById('refresh').disabled;
out.serviceState = document.getElementById('service').dataset.state;
out.canvases = document.querySelectorAll('.chart canvas').length;
return out;
"""

LAYOUT = """
const out = {};
const all = document.querySelectorAll('header, #refresh, .card, .peer, .chart-box, dd, .big');
all.forEach((e, i) => {
  const r = e.getBoundingClientRect();
  out[(e.id || e.className) + '#' + i] = [r.x, r.y, r.width, r.height];
});
return out;
"""


def moved(before, after):
    """The elements whose box is not where and how large it was."""
    return {k: (before.get(k), after.get(k)) for k in set(before) | set(after)
            if before.get(k) != after.get(k)}


# --- what the page should say about a value ----------------------------------

def is_failure(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and v == -1


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def lookup(doc, path):
    """The value at path; -1 inside a member that holds -1; None when missing."""
    v = doc
    for key in path:
        if is_failure(v):
            return -1
        if not isinstance(v, dict) or key not in v:
            return None
        v = v[key]
    return v


def text_problem(text, value, exact):
    """Why text is not how the page shows value, or None."""
    if text is None:
        return "not shown"
    if value is None:
        return None if text == "—" else "missing member shown as %r" % text
    if is_failure(value):
        return None if text == "not measured" else "-1 shown as %r" % text
    if isinstance(value, bool):
        return None if text == str(value).lower() else "%r shown as %r" % (value, text)
    if is_number(value):
        try:
            shown = float(text)
        except ValueError:
            return "%r shown as %r" % (value, text)
        if exact:
            return None if shown == float(value) else "%r shown as %r" % (value, text)
        tolerance = max(0.0005, abs(float(value)) * 0.0005)
        return None if abs(shown - float(value)) <= tolerance else "%r shown as %r" % (value, text)
    if isinstance(value, str):
        if value == "":
            return None if text == "(empty)" else "empty string shown as %r" % text
        if len(value) > 200:
            ok = text.startswith(value[:200]) and "(%d characters)" % len(value) in text
            return None if ok else "long string shown as %r" % text[:300]
        return None if text == value else "%r shown as %r" % (value, text)
    return None


def leaves(value, known, path=()):
    """(path, value) of every leaf the page lists: the document's own and the
    known members it lacks (value None)."""
    if isinstance(value, dict) and (value or isinstance(known, dict)):
        keys = set(value) | (set(known) if isinstance(known, dict) else set())
        for k in sorted(keys):
            yield from leaves(value.get(k), known.get(k) if isinstance(known, dict) else None,
                              path + (k,))
    elif value is None and isinstance(known, dict) and path:
        yield path, None
    else:
        yield path, value


def uptime_text(seconds):
    days, hours = int(seconds // 86400), int(seconds % 86400 // 3600)
    return "%d %s %d %s" % (days, "day" if days == 1 else "days", hours,
                            "hour" if hours == 1 else "hours")


def page_problems(doc, page):
    """Every way in which the page does not show doc (a complete state)."""
    problems = []
    top = dict(doc)
    for k in KNOWN:
        top.setdefault(k, None)
    for path, value in leaves(top, KNOWN):
        key = ".".join(path)
        problem = text_problem(page["values"].get(key), value, exact=True)
        if problem:
            problems.append("every value: %s: %s" % (key, problem))
    for element, path in GLANCE.items():
        problem = text_problem(page["glance"].get(element), lookup(doc, path), exact=False)
        if problem:
            problems.append("card #%s: %s" % (element, problem))
    service = lookup(doc, ("system", "serviceTMS"))
    want = {True: "up", False: "down"}.get(service) if isinstance(service, bool) else None
    if want and page["glance"]["service"] != want:
        problems.append("music service %r shown as %r" % (service, page["glance"]["service"]))
    uptime = lookup(doc, ("system", "cpu", "Uptime"))
    if is_number(uptime) and 0 <= uptime < 1e15 and page["glance"]["uptime"] != uptime_text(uptime):
        problems.append("uptime %r shown as %r" % (uptime, page["glance"]["uptime"]))
    return problems


# --- the appliance, the daemon and the browser, for every test of the file ----

class Setup:
    app = None
    browser = None
    netns = None
    page = None
    vigild = None


def start_vigild():
    Setup.vigild = Setup.app.spawn("%s -z > /tmp/vigild.out 2> /tmp/vigild.err" % VIGILD)
    wait_for(lambda: listening(Setup.app, PORT), 30, 0.05, "vigild does not listen")


def setUpModule():
    if not uplot_installed():
        raise RuntimeError("uPlot is not installed in dashboard/uplot: run scripts/install-deps")
    app = Setup.app = Appliance()
    app.start()
    try:
        app.add_host(GATEWAY, link="eth0", appliance_address="192.0.2.10")
        app.run("ip route add default via %s" % GATEWAY, check=True)
        app.add_host(HUBSTATION, link="eth1", appliance_address="198.51.100.10")
        app.write("/etc/tavrin.conf", CONF)
        app.double("/bin/df", DF)
        # The music service's port, which the collector only opens.
        app.spawn("/usr/bin/python3 -m http.server 9000 --bind 127.0.0.1 --directory /tmp "
                  "> /dev/null 2>&1")
        start_vigild()
        Setup.netns = NetNamespace(app.pid).__enter__()
        Setup.page = serve_dashboard(app)
        Setup.browser = Browser(app)
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    if Setup.browser:
        Setup.browser.close()
    if Setup.netns:
        Setup.netns.__exit__(None, None, None)
    if Setup.app:
        Setup.app.close()


class PageTest(unittest.TestCase):
    """A test of the page in the browser of setup (a class with the browser
    and the page's address), and what such a test reads back from it."""
    setup = Setup

    def setUp(self):
        self.browser = self.setup.browser
        self.driver = self.setup.browser.driver
        self.browser.viewport(1280, 800)

    def tearDown(self):
        errors = self.driver.execute_script("return window.pageErrors || []")
        self.assertEqual(errors, [], "uncaught errors in the page")

    def open(self, target, base=None):
        url = (base or self.setup.page) + ("?target=" + target if target is not None else "")
        self.driver.get(url)
        wait_for(lambda: self.driver.execute_script("return !!window.tavrinDashboard"), 10, 0.05,
                 "the page's script did not start")

    def read(self):
        return self.driver.execute_script(READ_PAGE)

    def wait_page(self, condition, timeout=60, message="the page never met the condition"):
        """Polls the page until condition(page) is true; returns the page."""
        last = {}

        def check():
            last["page"] = self.read()
            return condition(last["page"]) and last["page"]
        try:
            return wait_for(check, timeout, 0.1, message)
        except AssertionError as e:
            raise AssertionError("%s\nlast seen: %s" % (e, json.dumps(last.get("page"))[:3000]))

    def wait_match(self, reader, timeout=60):
        """Waits until the page shows the latest document the reader got."""
        last = {}

        def matches():
            text = reader.latest()
            if text is None:
                return False
            page = self.read()
            last["problems"] = page_problems(json.loads(text), page)
            return not last["problems"] and page
        try:
            return wait_for(matches, timeout, 0.1, "the page does not show the daemon's document")
        except AssertionError as e:
            raise AssertionError("%s: %s" % (e, "\n".join(last.get("problems", []))))


class LiveDaemonTest(PageTest):
    """Against the real vigild -z in the appliance."""

    def setUp(self):
        super().setUp()
        self.reader = DocumentReader(Setup.app.pid)
        self.addCleanup(self.reader.close)

    def test_page_shows_the_document_the_daemon_sent(self):
        self.open("127.0.0.1:%d" % PORT)
        page = self.wait_match(self.reader)
        self.assertEqual(page["state"], "connected")
        self.assertFalse(page["refreshDisabled"])
        self.assertGreaterEqual(page["documents"], 1)
        self.assertRegex(page["lastDoc"], r"^\d\d:\d\d:\d\d$")
        doc = json.loads(self.reader.latest())
        # The appliance answers the gateway's and the Hubstation's pings, has
        # its music service's port open, and cannot resolve the internet host.
        self.assertIsInstance(doc["network"]["gateway"], dict)
        self.assertEqual(doc["network"]["internet"], -1)
        self.assertEqual(page["glance"]["ping-internet-avg"], "not measured")
        self.assertEqual(page["glance"]["service"], "up")
        self.assertEqual(page["glance"]["version"], "1.1.1.14")
        self.assertEqual(page["values"]["services.updatelevel"], "2")
        # Every graph has drawn a point of it.
        self.assertEqual(page["canvases"], 4)
        for chart, points in page["points"].items():
            self.assertGreaterEqual(points, 1, chart)

    def test_refresh_now_brings_a_new_document(self):
        self.open("127.0.0.1:%d" % PORT)
        before = self.wait_match(self.reader)
        texts = self.reader.count()
        self.driver.find_element("id", "refresh").click()
        # The cached document at once, then a freshly measured one.
        self.reader.wait_count(texts + 2)
        fresh = json.loads(self.reader.latest())
        page = self.wait_match(self.reader)
        self.assertGreaterEqual(page["documents"], before["documents"] + 2)
        self.assertGreaterEqual(page["points"]["chart-ping"], before["points"]["chart-ping"] + 2)
        self.assertEqual(page_problems(fresh, page), [])

    def test_daemon_stopped_and_started_again(self):
        self.open("127.0.0.1:%d" % PORT)
        before = self.wait_match(self.reader)
        Setup.vigild.kill()
        page = self.wait_page(lambda p: p["state"] == "reconnecting", 30,
                              "the page does not say that it reconnects")
        self.assertIn("reconnecting", page["stateText"])
        self.assertTrue(page["refreshDisabled"])
        # It keeps trying while nobody listens.
        self.wait_page(lambda p: "try 3" in p["stateText"], 30, "the page gave up reconnecting")
        start_vigild()
        reader = DocumentReader(Setup.app.pid)
        self.addCleanup(reader.close)
        reader.send("statscache")
        self.wait_page(lambda p: p["state"] == "connected", 30, "the page did not reconnect")
        reader.wait_count(1)
        page = self.wait_match(reader)
        self.assertGreater(page["documents"], before["documents"])

    def test_page_opened_from_disk(self):
        self.open("127.0.0.1:%d" % PORT, base="file://%s/index.html" % DASHBOARD)
        page = self.wait_match(self.reader)
        self.assertEqual(page["canvases"], 4, "uPlot did not load from dashboard/uplot")

    def test_laptop_and_phone_windows_light_and_dark(self):
        os.makedirs(SCREENSHOTS, exist_ok=True)
        self.open("127.0.0.1:%d" % PORT)
        self.wait_match(self.reader)
        # A few freshly measured documents, so that the graphs have lines to draw.
        for _ in range(3):
            texts = self.reader.count()
            self.driver.find_element("id", "refresh").click()
            self.reader.wait_count(texts + 2)
        self.wait_match(self.reader)
        for name, width, height, dark in (("laptop", 1280, 800, False),
                                          ("laptop-dark", 1280, 800, True),
                                          ("phone", 390, 844, False),
                                          ("phone-dark", 390, 844, True)):
            with self.subTest(window=name):
                self.browser.viewport(width, height, dark)
                # The graphs follow the new width and colours before the picture.
                wait_for(lambda: self.driver.execute_script(
                    "return [...document.querySelectorAll('.chart canvas')].every("
                    "c => c.getBoundingClientRect().right <= innerWidth)"), 10, 0.05,
                    "the graphs do not fit a %d pixel window" % width)
                looks = self.driver.execute_script("""
                    const bg = getComputedStyle(document.body).backgroundColor
                      .match(/\\d+/g).map(Number);
                    const wide = [...document.querySelectorAll('[data-glance], .card, .chart-box')]
                      .filter(e => e.getBoundingClientRect().right > innerWidth + 0.5)
                      .map(e => e.id || e.className);
                    return {bg: bg, scrollWidth: document.documentElement.scrollWidth,
                            innerWidth: innerWidth, wide: wide};""")
                self.assertLessEqual(looks["scrollWidth"], looks["innerWidth"],
                                     "sideways scrolling")
                self.assertEqual(looks["wide"], [], "elements reach past the window's edge")
                luminance = sum(looks["bg"][:3]) / 3
                if dark:
                    self.assertLess(luminance, 60, "dark scheme asked for, light background")
                else:
                    self.assertGreater(luminance, 200, "light scheme asked for, dark background")
                png = self.browser.screenshot()
                self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
                path = os.path.join(SCREENSHOTS, "dashboard-%s.png" % name)
                with open(path, "wb") as f:
                    f.write(png)
        if os.environ.get("DASHBOARD_SCREENSHOT_TO_DOCS") == "1":
            os.makedirs(os.path.join(REPO, "docs"), exist_ok=True)
            shutil.copyfile(os.path.join(SCREENSHOTS, "dashboard-laptop.png"),
                            os.path.join(REPO, "docs", "dashboard.png"))


# --- a stand-in appliance: bad input ----------------------------------------

COMPLETE = {
    "network": {"gateway": {"Avg": 0.5, "Loss": 0, "Max": 0.75, "Min": 0.25}, "hubstation": -1,
                "internet": {"Avg": 20.5, "Loss": 25, "Max": 24.75, "Min": 18.25}},
    "services": {"updatelevel": "2", "version": "1.1"},
    "system": {"cpu": {"Avg1": 0.25, "Avg15": 0.75, "Avg5": 0.5, "Cores": 4, "Tasks_Running": 1,
                       "Tasks_Sleeping": 119, "Tasks_Total": 120, "Tasks_Zombie": 0,
                       "Uptime": 200000},
               "disk": {"Free": 25, "Used": 3}, "serviceTMS": True},
}

# Texts that are no statistics document: each is counted and ignored.
GARBAGE = ["", "not json", "{", '{"network": ', "[1,2,3]", "42", "null", '"text"', "{}",
           "\ufffd\x00\x01", b"\x00\x01binary"]

MARKUP = "<script>window.__pwned = 1</script>"
IMG = '<img src=x onerror="window.__pwned = 2">'

# Markup in every string, numbers far out of range, members nobody knows.
HOSTILE = {
    "network": {"gateway": {"Avg": 1e308, "Loss": 100, "Max": 123456789012345678901234567890,
                            "Min": 1.5e-7},
                "hubstation": {"Avg": -1, "Loss": "lots", "Max": [1, 2], "Min": {"x": 1}},
                "internet": -1},
    "services": {"updatelevel": IMG, "version": MARKUP},
    "system": {"cpu": {"Cores": 99999999999, "Uptime": 1e300}, "disk": -1,
               "serviceTMS": "<b>yes</b>"},
    MARKUP: {IMG: "a" * 100000, "deep": {"er": {"still": True}}},
}

# The answer to "stats/system": it replaces the system member alone.
PARTIAL = {"system": {"cpu": {"Avg1": 1.5, "Avg15": 1.25, "Avg5": 1.75, "Cores": 2,
                              "Tasks_Running": 3, "Tasks_Sleeping": 40, "Tasks_Total": 43,
                              "Tasks_Zombie": 1, "Uptime": 90061},
                      "disk": {"Free": 10, "Used": 18}, "serviceTMS": False}}


class StandInTest(PageTest):
    maxDiff = None
    """Against a stand-in that sends what the test says."""

    def setUp(self):
        super().setUp()
        self.server = StandIn(Setup.app.pid, STAND_IN_PORT)
        self.addCleanup(self.server.close)

    def connect_page(self):
        self.open("127.0.0.1:%d" % STAND_IN_PORT)
        self.server.wait_client()
        self.assertEqual(self.server.next_received(), "statscache")
        return self.wait_page(lambda p: p["state"] == "connected", 10)

    def send_and_wait(self, doc, documents):
        self.server.send(json.dumps(doc))
        return self.wait_page(lambda p: p["documents"] == documents, 10,
                              "document %d not counted" % documents)

    def no_script_ran(self):
        # The page's own scripts are uPlot, cards.js and dashboard.js.
        return self.driver.execute_script(
            "return {pwned: window.__pwned === undefined ? null : window.__pwned,"
            " scripts: document.scripts.length,"
            " injected: document.querySelectorAll('img, b, main script, table script').length}")

    def test_bad_input_leaves_the_page_working_and_shows_text_as_text(self):
        self.connect_page()
        page = self.send_and_wait(COMPLETE, 1)
        self.assertEqual(page_problems(COMPLETE, page), [])
        self.assertEqual(page["glance"]["uptime"], "2 days 7 hours")
        self.assertEqual(page["glance"]["ping-hubstation-loss"], "not measured")
        layout = self.driver.execute_script(LAYOUT)
        points = page["points"]

        for text in GARBAGE:
            self.server.send(text)
        page = self.wait_page(lambda p: p["ignored"] == len(GARBAGE), 10,
                              "garbage was not counted as ignored")
        self.assertEqual((page["documents"], page["state"]), (1, "connected"))
        self.assertEqual(page_problems(COMPLETE, page), [])

        page = self.send_and_wait(HOSTILE, 2)
        self.assertEqual(page_problems(HOSTILE, page), [])
        self.assertEqual(self.no_script_ran(), {"pwned": None, "scripts": 3, "injected": 0})
        self.assertEqual(page["glance"]["version"], MARKUP)
        self.assertEqual(page["glance"]["updatelevel"], IMG)
        self.assertEqual(page["glance"]["service"], "<b>yes</b>")
        self.assertEqual(page["serviceState"], "unknown")
        self.assertEqual(page["glance"]["disk-used"], "not measured")
        self.assertEqual(page["glance"]["load-1"], "—")
        self.assertEqual(page["values"][MARKUP + ".deep.er.still"], "true")
        # Nothing moved although every value changed its kind and length.
        self.assertEqual(moved(layout, self.driver.execute_script(LAYOUT)), {})
        # Only measurements are drawn: the failure value and numbers out of
        # range leave gaps, yet each document is a point in time.
        self.assertEqual(page["points"]["chart-ping"], points["chart-ping"] + 1)

        page = self.send_and_wait(PARTIAL, 3)
        merged = dict(HOSTILE, system=PARTIAL["system"])
        self.assertEqual(page_problems(merged, page), [])
        self.assertEqual(page["glance"]["version"], MARKUP)
        self.assertEqual(page["glance"]["service"], "down")
        self.assertEqual(page["glance"]["uptime"], "1 day 1 hour")
        self.assertEqual(page["points"]["chart-ping"], points["chart-ping"] + 1,
                         "a document without network members drew a ping point")
        self.assertEqual(page["points"]["chart-load"], points["chart-load"] + 2)
        self.assertEqual(moved(layout, self.driver.execute_script(LAYOUT)), {})

        # Still working: "Refresh now" asks, the next document shows.
        self.driver.find_element("id", "refresh").click()
        self.assertEqual(self.server.next_received(), "statscache")
        page = self.send_and_wait(COMPLETE, 4)
        self.assertEqual(page_problems(dict(COMPLETE, **{MARKUP: HOSTILE[MARKUP]}), page), [])
        self.assertEqual(self.no_script_ran(), {"pwned": None, "scripts": 3, "injected": 0})

    def test_missing_members_show_as_dashes(self):
        self.connect_page()
        doc = {"network": {"gateway": {"Avg": 1}}, "services": {},
               "system": {"cpu": {"Cores": 2, "Uptime": 3600}}}
        page = self.send_and_wait(doc, 1)
        self.assertEqual(page_problems(doc, page), [])
        for element in ("ping-gateway-loss", "ping-internet-avg", "load-5", "tasks-zombie",
                        "disk-free", "version"):
            self.assertEqual(page["glance"][element], "—", element)
        self.assertEqual(page["values"]["system.cpu.Avg1"], "—")
        self.assertEqual(page["values"]["system.disk"], "—")
        self.assertEqual(page["glance"]["uptime"], "0 days 1 hour")

    def test_reconnects_with_back_off_after_the_appliance_hangs_up(self):
        self.connect_page()
        self.send_and_wait(COMPLETE, 1)
        self.server.drop_clients()
        page = self.wait_page(lambda p: p["state"] == "reconnecting", 10)
        self.assertTrue(page["refreshDisabled"])
        # It comes back by itself and asks for the cached document again;
        # what it showed stays until a new document comes.
        self.server.wait_client()
        self.assertEqual(self.server.next_received(), "statscache")
        page = self.wait_page(lambda p: p["state"] == "connected", 10)
        self.assertEqual(page_problems(COMPLETE, page), [])

    def test_address_typed_into_the_field(self):
        self.open(None)
        self.assertEqual(self.read()["state"], "idle")
        cases = [("bad host/x", "invalid"), ("127.0.0.1:99999", "invalid"),
                 ("http://127.0.0.1:7090", "invalid"),
                 ("127.0.0.1:%d" % STAND_IN_PORT, "connected")]
        field = self.driver.find_element("id", "target")
        for typed, state in cases:
            with self.subTest(typed=typed):
                field.clear()
                field.send_keys(typed)
                self.driver.find_element("id", "connect").click()
                self.wait_page(lambda p: p["state"] == state, 10)
        self.assertEqual(self.server.next_received(), "statscache")
        self.assertIn("?target=127.0.0.1%3A" + str(STAND_IN_PORT), self.driver.current_url)


@unittest.skipUnless(exporter_built(), "tavrin-exporter is not built")
class ServedByExporterTest(PageTest):
    def test_exporter_serves_the_page_and_uplot(self):
        # The module's page comes from the exporter whenever it is built.
        self.assertTrue(Setup.page.endswith(":9781/"))
        reader = DocumentReader(Setup.app.pid)
        self.addCleanup(reader.close)
        self.open("127.0.0.1:%d" % PORT)
        page = self.wait_match(reader)
        self.assertEqual(page["canvases"], 4)
        loaded = self.driver.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)")
        for name in ("cards.js", "dashboard.js", "dashboard.css", "uplot/uPlot.iife.min.js",
                     "uplot/uPlot.min.css"):
            self.assertIn(Setup.page + name, loaded)
        # Byte for byte the files of dashboard/.
        import urllib.request
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        for path, name in (("", "index.html"), ("?target=198.51.100.7", "index.html"),
                           ("dashboard.js", "dashboard.js"), ("dashboard.css", "dashboard.css"),
                           ("cards.js", "cards.js"),
                           ("uplot/uPlot.iife.min.js", "uplot/uPlot.iife.min.js"),
                           ("uplot/uPlot.min.css", "uplot/uPlot.min.css")):
            with self.subTest(path=path):
                with direct.open(Setup.page + path, timeout=10) as answer:
                    body = answer.read()
                with open(os.path.join(DASHBOARD, name), "rb") as f:
                    self.assertEqual(body, f.read())


if __name__ == "__main__":
    unittest.main()

