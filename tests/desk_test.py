#!/usr/bin/python3
"""The support desk (/fleet, /appliance) in a real headless Chromium against
the real central side: three real `vigild -z` appliances, each running
tavrin-exporter in push mode (started by the packaged push-start from the
lines enrol-appliance printed, over TLS through vmauth), VictoriaMetrics and
vmalert on the shipped rules (every "for" 4 s in the test's copy), and 40
more appliances and one hostile one written straight into the store. The
desk is one more tavrin-exporter in the watcher with --web.query-url, a
password (--web.config.file) and --probe.allow for the fleet's addresses.

- The fleet page lists every appliance with the store's own values.
- A stopped music service shows on both pages once its rule fires, and
  clears after; the appliance page's alert table says when it fired and
  resolved.
- The search finds one appliance among many, from the address too; a
  refresh keeps the reader's place.
- The history graphs have points, at every range.
- A store that is down, silent or answers garbage shows that state.
- No password gets 401, on every path.
- Hostile label values (markup, 5000 characters, control characters) show
  as text, and no script runs: checked in the browser.
- Write, delete, import, export and admin paths of the store cannot be
  reached through the exporter, whatever the request looks like.

With DESK_SCREENSHOT_TO_DOCS=1 the fleet page and the page of the appliance
whose music service stopped become docs/desk-fleet.png and
docs/desk-appliance.png (and desk-screenshots/ in the build tree).
"""
# labels: browser

import base64
import json
import os
import shutil
import socket
import sys
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "appliance"))
from appliance import BIN, TAVRIN_BIN, wait_for  # noqa: E402
from alerts_pull_test import fast_rules  # noqa: E402
from alerts_vmalert_test import FAST_STORE, FAST_VMALERT  # noqa: E402
from browser_fixture import REPO, DASHBOARD, Browser, NetNamespace, uplot_installed  # noqa: E402
from central import Central, STORE_PORT, start_pusher  # noqa: E402
from fleet import Fleet, Member, WATCHER, HUBSTATION_SERIAL, HUBSTATION  # noqa: E402
from tls_fixture import bcrypt  # noqa: E402
import remote_write  # noqa: E402

DESK_PORT = 9781
USER, PASSWORD = "support", "desk-secret"
AUTH = {"Authorization": "Basic " + base64.b64encode(
    ("%s:%s" % (USER, PASSWORD)).encode()).decode()}
SCREENSHOTS = os.path.join(os.path.dirname(os.path.realpath(BIN)), "desk-screenshots")

# The three real appliances' enrolled names. The middle one's name is its
# address, which the desk's exporter reaches: its page links its live
# dashboard.
MUSIC, REACHABLE, HOSTILE_VIGILD = "shop-music", "198.18.1.2", "shop-odd-version"
# The monitor reads VERSION_TWSS with cut -d= -f2: no '=' gets through.
ODD_VERSION = "<script>__pwn(1)</script><b>1.1</b>\x01\x1b[31m"
BULK = ["bulk-%03d" % i for i in range(40)]
# Some of them with a fault, each as its series tell it.
FAULTS = {"bulk-003": "music_down", "bulk-007": "losing_packets", "bulk-011": "disk_nearly_full",
          "bulk-015": "unreachable", "bulk-019": "unreachable"}
SILENT = "bulk-019"   # written twice, then never again
# Written straight into the store: a name and labels no gate would let in.
HOSTILE = '<img src=x onerror="__pwn(2)">'
HOSTILE_VERSION = "<script>__pwn(3)</script>" + "v" * 5000 + "\x07\n\x00end"

# Every page of the test records what a script injected would do (the
# browser fixture keeps errors and CSP refusals in window.pageErrors).
WATCH = """
window.__pwned = [];
window.__pwn = (n) => window.__pwned.push(n);"""


def hostile_conf():
    return ("MASTER=%s\nMASTERIP=%s\nVERSION_TWSS=%s\nUPDATELEVEL=2\n" %
            (HUBSTATION_SERIAL, HUBSTATION, ODD_VERSION))


class Setup:
    fleet = None
    central = None
    netns = None
    browser = None
    writer = None
    pushers = {}


class StoreWriter(threading.Thread):
    """Writes the bulk appliances and the hostile one into the store every
    3 s, as pushing appliances would."""

    def __init__(self, central):
        super().__init__(daemon=True)
        self.central = central
        self.done = threading.Event()
        self.failures = []

    def body(self, round_):
        now = time.time() * 1000
        series = []
        for i, name in enumerate(BULK + [HOSTILE]):
            if name == SILENT and round_ >= 2:
                continue
            if name == "bulk-015":
                # A failed probe is pushed as its success and duration only.
                series += [(dict(__name__=metric, job="tavrin", instance=name), [(value, now)])
                           for metric, value in (("tavrin_probe_success", 0),
                                                 ("tavrin_probe_duration_seconds", 15))]
                continue
            fault = FAULTS.get(name)
            labels = {"job": "tavrin", "instance": name}
            values = {"tavrin_probe_success": 0 if name == "bulk-015" else 1,
                      "tavrin_probe_duration_seconds": 0.2 + i / 1000,
                      "tavrin_music_service_up": 0 if fault == "music_down" else 1,
                      "tavrin_load1": 0.25,
                      "tavrin_disk_free_bytes": (1 if fault == "disk_nearly_full" else 25) * 2 ** 30,
                      "tavrin_disk_used_bytes": (27 if fault == "disk_nearly_full" else 3) * 2 ** 30}
            for metric, value in values.items():
                series.append((dict(labels, __name__=metric), [(value, now)]))
            for peer in ("gateway", "hubstation", "internet"):
                loss = 0.25 if fault == "losing_packets" and peer == "internet" else 0
                series.append((dict(labels, __name__="tavrin_ping_loss_ratio", peer=peer),
                               [(loss, now)]))
            version = HOSTILE_VERSION if name == HOSTILE else "1.1.1.14"
            series.append((dict(labels, __name__="tavrin_build_info", version=version,
                                updatelevel="<i>2</i>" if name == HOSTILE else "2"), [(1, now)]))
        return remote_write.encode(series)

    def run(self):
        round_ = 0
        while not self.done.is_set():
            try:
                status, answer = self.central.request(
                    STORE_PORT, "POST", "/api/v1/write", self.body(round_),
                    {"Content-Encoding": "snappy", "Content-Type": "application/x-protobuf"})
                if status != 204:
                    self.failures.append((status, answer))
            except OSError as e:
                self.failures.append(str(e))
            round_ += 1
            self.done.wait(3)


def start_desk(watcher, port, store_url, extra=""):
    watcher.spawn("%s/tavrin-exporter --web.listen-address=127.0.0.1:%d --web.dashboard-dir=%s "
                  "--web.config.file=/tmp/desk-web.yml --probe.allow=198.18.0.0/15 "
                  "--web.query-url=%s %s > /tmp/desk-%d.log 2>&1" %
                  (TAVRIN_BIN, port, DASHBOARD, store_url, extra, port))
    Setup.fleet.wait_listening(port)


def setUpModule():
    if not uplot_installed():
        raise RuntimeError("uPlot is not installed in dashboard/uplot: run scripts/install-deps")
    Setup.fleet = Fleet([Member(), Member(), Member(conf=hostile_conf())])
    try:
        fleet = Setup.fleet.start()
        watcher = fleet.watcher
        central = Setup.central = Central(watcher, address=WATCHER)
        central.start_store(FAST_STORE)
        central.start_gate(tls=True)
        watcher.write("/tmp/tavrin.rules.yml", fast_rules("4s"))
        central.start_vmalert("/tmp/tavrin.rules.yml", "1s", FAST_VMALERT)
        for member, name in zip(fleet.members, (MUSIC, REACHABLE, HOSTILE_VIGILD)):
            Setup.pushers[name] = start_pusher(member.app, central.enrol(name), ca=central.gate_ca)
        Setup.writer = StoreWriter(central)
        Setup.writer.start()
        watcher.write("/tmp/desk-web.yml", "basic_auth_users:\n  %s: %s\n" %
                      (USER, bcrypt(PASSWORD)))
        start_desk(watcher, DESK_PORT, "http://127.0.0.1:%d" % STORE_PORT)
        Setup.netns = NetNamespace(watcher.pid).__enter__()
        Setup.browser = Browser(watcher)
        Setup.browser.cdp("Network.enable")
        Setup.browser.cdp("Network.setExtraHTTPHeaders", {"headers": AUTH})
        Setup.browser.cdp("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
        # Every appliance is in the store, the three real ones complete.
        names = [MUSIC, REACHABLE, HOSTILE_VIGILD]
        wait_for(lambda: set(names) <= set(central.query("tavrin_build_info")) and
                 len(central.query("tavrin_probe_success")) == len(names) + len(BULK),
                 120, 0.5, "not every appliance is in the store: %s" %
                 sorted(central.query("tavrin_probe_success")))
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    if Setup.writer:
        Setup.writer.done.set()
    if Setup.browser:
        Setup.browser.close()
    if Setup.netns:
        Setup.netns.__exit__(None, None, None)
    if Setup.fleet:
        Setup.fleet.close()


def uri_component(text):
    """text as the pages' encodeURIComponent writes it."""
    return urllib.parse.quote(text, safe="!'()*-._~")


def get(path, headers=None, port=DESK_PORT, method="GET"):
    """(status, headers, body text) of a request to the desk's exporter."""
    status, head, body = Setup.fleet.http_get(port, path, headers=headers, method=method)
    return status, head, body.decode("utf-8", "replace")


READ_FLEET = """
const out = {rows: [], counts: {}};
for (const tr of document.querySelectorAll('#fleet-body tr')) {
  out.rows.push({instance: tr.dataset.instance, state: tr.dataset.state,
                 cells: [...tr.children].map(c => c.textContent),
                 href: tr.querySelector('a').getAttribute('href')});
}
for (const a of document.querySelectorAll('#counts .count'))
  out.counts[a.dataset.filter || 'all'] = a.querySelector('.n').textContent;
out.store = document.getElementById('store-state').dataset.state;
out.storeText = document.getElementById('store-state').textContent;
out.shown = document.getElementById('shown').textContent;
out.ready = document.body.dataset.ready === '1';
out.search = location.search;
out.pwned = window.__pwned;
out.injected = document.querySelectorAll('img, script:not([src]), main b, main i').length;
return out;
"""

READ_APPLIANCE = """
const out = {glance: {}, points: {}, alerts: []};
for (const e of document.querySelectorAll('[data-glance]')) out.glance[e.id] = e.textContent;
for (const c of document.querySelectorAll('.chart')) out.points[c.id] = Number(c.dataset.points);
for (const tr of document.querySelectorAll('#alerts-body tr'))
  out.alerts.push({name: tr.dataset.alert, resolved: tr.dataset.resolved === '1',
                   cells: [...tr.children].map(c => c.textContent)});
out.name = document.getElementById('name').textContent;
out.state = document.getElementById('app-state').dataset.state;
out.stateText = document.getElementById('app-state').textContent;
out.service = document.getElementById('service').dataset.state;
out.store = document.getElementById('store-state').dataset.state;
out.ready = document.body.dataset.ready === '1';
out.live = document.getElementById('live').dataset.live;
const link = document.getElementById('live-link');
out.liveHref = link ? link.getAttribute('href') : null;
out.canvases = document.querySelectorAll('.chart canvas').length;
out.pwned = window.__pwned;
out.injected = document.querySelectorAll('img, script:not([src]), main b, main i').length;
return out;
"""


class DeskTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.browser = Setup.browser
        self.driver = Setup.browser.driver
        self.browser.viewport(1280, 800)

    def tearDown(self):
        errors = self.driver.execute_script("return window.pageErrors || []")
        self.assertEqual(errors, [], "uncaught errors or CSP violations in the page")

    def open(self, path, reader, ready=True):
        self.driver.get("http://127.0.0.1:%d%s" % (DESK_PORT, path))
        if ready:
            self.wait(reader, lambda p: p["ready"], "the page never showed its data")
        return self.driver.execute_script(reader)

    def wait(self, reader, condition, message, timeout=90, reload=None):
        """Polls the page until condition holds; with reload, opens it again
        every reload seconds rather than waiting for its own 30 s refresh."""
        last = {"at": time.monotonic()}

        def check():
            if reload and time.monotonic() - last["at"] > reload:
                self.driver.refresh()
                last["at"] = time.monotonic()
                wait_for(lambda: self.driver.execute_script(
                    "return document.body.dataset.ready === '1'"), 30, 0.1, "no data after a reload")
            last["page"] = self.driver.execute_script(reader)
            return condition(last["page"]) and last["page"]
        try:
            return wait_for(check, timeout, 0.2, message)
        except AssertionError as e:
            raise AssertionError("%s\nlast seen: %s" % (e, json.dumps(last.get("page"))[:3000]))

    def row(self, page, instance):
        rows = [r for r in page["rows"] if r["instance"] == instance]
        return rows[0] if rows else None

    # --- the fleet page -----------------------------------------------------

    def test_fleet_page_lists_every_appliance_with_the_stores_values(self):
        central = Setup.central
        total = 3 + len(BULK) + 1
        page = self.open("/fleet", READ_FLEET)
        # Every appliance, and the rules' alerts on the five faults.
        page = self.wait(READ_FLEET, lambda p: p["counts"]["all"] == str(total) and
                         p["counts"]["alerts_firing"] == "5",
                         "the counts do not hold every appliance and alert", reload=5)
        self.assertEqual("ok", page["store"])
        self.assertEqual(total, len(page["rows"]))
        self.assertEqual("appliances 1–%d of %d" % (total, total), page["shown"])
        # The real appliances' values, as the store holds them.
        for name in (MUSIC, REACHABLE):
            row = self.row(page, name)
            self.assertIsNotNone(row, name)
            cells = row["cells"]
            self.assertEqual(name, cells[0])
            self.assertEqual("appliance?instance=" + uri_component(name), row["href"])
            self.assertRegex(cells[2], r"^\d+ s ago$")
            took = central.query("tavrin_probe_duration_seconds")[name]
            self.assertRegex(cells[3], r"^\d+ ms$")
            self.assertLess(abs(int(cells[3].split()[0]) - took * 1000), 1000)
            loss = {peer: central.query('tavrin_ping_loss_ratio{peer="%s"}' % peer).get(name)
                    for peer in ("gateway", "hubstation", "internet")}
            self.assertEqual(" / ".join("—" if v is None else str(round(v * 100))
                                        for v in loss.values()) + " %", cells[4])
            free = central.query("tavrin_disk_free_bytes")[name]
            self.assertTrue(cells[6].startswith("%.1f GiB (" % (free / 2 ** 30)), cells[6])
            self.assertEqual("1.1.1.14 (2)", cells[7])
        # Each fault as the store's series tell it; the silent one by its
        # last sample, well over the look-back ago.
        for name, state in FAULTS.items():
            self.assertEqual(state, self.row(page, name)["state"], name)
        self.assertEqual("—", self.row(page, "bulk-015")["cells"][4])
        self.assertEqual("—", self.row(page, "bulk-015")["cells"][7])
        self.assertEqual("failed", self.row(page, "bulk-015")["cells"][3])
        self.assertEqual("0 / 0 / 25 %", self.row(page, "bulk-007")["cells"][4])
        self.assertRegex(self.row(page, SILENT)["cells"][2], r"^\d+ (s|min) ago$")
        # Worst first, each state by name.
        rank = ["unreachable", "music_down", "losing_packets", "disk_nearly_full",
                "alerts_firing", "healthy"]
        order = [(rank.index(r["state"]), r["instance"]) for r in page["rows"]]
        self.assertEqual(sorted(order), order)
        self.assertEqual({"all": str(total), "healthy": str(total - 5), "unreachable": "2",
                          "music_down": "1", "losing_packets": "1", "disk_nearly_full": "1",
                          "alerts_firing": "5"}, page["counts"])
        self.assertEqual("TavrinMusicServiceDown", self.row(page, "bulk-003")["cells"][8])

    def test_search_finds_one_appliance_among_many_and_a_refresh_keeps_the_place(self):
        self.open("/fleet", READ_FLEET)
        field = self.driver.find_element("id", "search")
        field.send_keys("BULK-01")
        page = self.wait(READ_FLEET, lambda p: len(p["rows"]) == 10,
                         "the search did not narrow the table")
        self.assertEqual(["bulk-%03d" % i for i in range(10, 20)],
                         sorted(r["instance"] for r in page["rows"]))
        self.assertEqual("?q=BULK-01", page["search"])
        field.send_keys("7")
        page = self.wait(READ_FLEET, lambda p: len(p["rows"]) == 1, "no single appliance found")
        self.assertEqual("bulk-017", page["rows"][0]["instance"])
        # The address is what a colleague gets: the same one appliance.
        page = self.open("/fleet?q=ulk-017", READ_FLEET)
        self.assertEqual(["bulk-017"], [r["instance"] for r in page["rows"]])
        self.assertEqual("ulk-017", self.driver.find_element("id", "search").get_attribute("value"))
        # A refresh leaves search, page and scroll as they were.
        self.browser.viewport(1280, 300)
        page = self.open("/fleet?q=bulk", READ_FLEET)
        self.driver.execute_script("window.scrollTo(0, 400)")
        count = "return performance.getEntriesByType('resource')" \
                ".filter(e => e.name.includes('fleet.json')).length"
        fetched = self.driver.execute_script(count)
        # The 30 s refresh, now rather than in 30 s.
        self.driver.execute_script("window.tavrinFleet.refresh()")
        wait_for(lambda: self.driver.execute_script(count) > fetched, 10, 0.1,
                 "the page did not read the fleet again")
        after = self.driver.execute_script(READ_FLEET)
        self.assertEqual(400, self.driver.execute_script("return scrollY"))
        self.assertEqual("?q=bulk", after["search"])
        self.assertEqual(40, len(after["rows"]))

    # --- an appliance ---------------------------------------------------------

    def test_music_service_stopped_shows_on_both_pages_and_clears(self):
        member = Setup.fleet.members[0]
        member.stop_music()
        try:
            page = self.open("/fleet", READ_FLEET)
            page = self.wait(READ_FLEET, lambda p: (self.row(p, MUSIC) or {}).get("state") ==
                             "music_down" and "TavrinMusicServiceDown" in self.row(p, MUSIC)["cells"][8],
                             "the fleet page does not show the music service down and its alert",
                             reload=5)
            # Worst first: after the unreachable ones, with bulk-003 by name.
            self.assertEqual(["bulk-015", SILENT, "bulk-003", MUSIC],
                             [r["instance"] for r in page["rows"][:4]])
            self.assertEqual("2", page["counts"]["music_down"])
            self.driver.find_element("css selector", '#fleet-body tr[data-instance="%s"] a' % MUSIC).click()
            page = self.wait(READ_APPLIANCE, lambda p: p["ready"] and p["service"] == "down" and
                             any(not a["resolved"] for a in p["alerts"]),
                             "the appliance page does not show the music service down")
            self.assertEqual("down", page["glance"]["service"])
            self.assertEqual("music_down", page["state"])
            firing = [a for a in page["alerts"] if not a["resolved"]]
            self.assertEqual("TavrinMusicServiceDown", firing[0]["name"])
            self.assertEqual("firing now", firing[0]["cells"][2])
        finally:
            member.start_music()
        page = self.wait(READ_APPLIANCE, lambda p: p["service"] == "up" and p["state"] == "healthy"
                         and p["alerts"] and all(a["resolved"] for a in p["alerts"]),
                         "the appliance page does not clear", timeout=120, reload=5)
        self.assertRegex(page["alerts"][0]["cells"][1], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertRegex(page["alerts"][0]["cells"][2], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        page = self.open("/fleet", READ_FLEET)
        page = self.wait(READ_FLEET, lambda p: self.row(p, MUSIC)["state"] == "healthy",
                         "the fleet page does not clear", reload=5)
        self.assertEqual("1", page["counts"]["music_down"])
        if os.environ.get("DESK_SCREENSHOT_TO_DOCS") == "1":
            # The appliance with its alert fired and resolved, and the fleet
            # with its faults first.
            self.screenshot("/appliance?instance=" + MUSIC, READ_APPLIANCE, "desk-appliance.png")
            self.screenshot("/fleet", READ_FLEET, "desk-fleet.png")

    def test_history_graphs_have_points_at_every_range(self):
        page = self.open("/appliance?instance=" + REACHABLE, READ_APPLIANCE)
        self.assertEqual(REACHABLE, page["name"])
        self.assertEqual(7, page["canvases"])
        for range_name in ("24h", "7d", "1h"):
            self.driver.find_element("css selector", '#ranges a[data-range="%s"]' % range_name).click()
            page = self.wait(READ_APPLIANCE, lambda p: all(n > 0 for n in p["points"].values()),
                             "a graph has no points at %s" % range_name)
            self.assertIn("range=%s" % range_name if range_name != "1h" else "instance=",
                          self.driver.current_url)
        # Its cards show the store's latest values, as the live dashboard's.
        self.assertEqual("up", page["service"])
        self.assertEqual("1.1.1.14", page["glance"]["version"])
        self.assertRegex(page["glance"]["ping-gateway-avg"], r"^\d")
        # The exporter reaches it: a link to its live dashboard.
        page = self.wait(READ_APPLIANCE, lambda p: p["live"] is not None,
                         "the live dashboard was not looked for")
        self.assertEqual("1", page["live"])
        self.assertEqual("./?target=" + REACHABLE, page["liveHref"])
        page = self.open("/appliance?instance=" + MUSIC, READ_APPLIANCE)
        page = self.wait(READ_APPLIANCE, lambda p: p["live"] is not None,
                         "the live dashboard was not looked for")
        self.assertEqual("0", page["live"])

    def screenshot(self, path, reader, name):
        self.browser.viewport(1280, 800)
        self.open(path, reader)
        png = self.browser.screenshot()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        os.makedirs(SCREENSHOTS, exist_ok=True)
        with open(os.path.join(SCREENSHOTS, name), "wb") as f:
            f.write(png)
        shutil.copyfile(os.path.join(SCREENSHOTS, name), os.path.join(REPO, "docs", name))

    # --- hostile values ---------------------------------------------------------

    def test_hostile_label_values_show_as_text_and_run_no_script(self):
        page = self.open("/fleet?q=" + urllib.parse.quote("<img"), READ_FLEET)
        page = self.wait(READ_FLEET, lambda p: len(p["rows"]) == 1, "the hostile row is missing")
        row = page["rows"][0]
        self.assertEqual(HOSTILE, row["instance"])
        self.assertEqual(HOSTILE, row["cells"][0])
        self.assertTrue(row["cells"][7].startswith("<script>__pwn(3)</script>vvv"), row["cells"][7])
        self.assertTrue(row["cells"][7].endswith("…"), row["cells"][7][-20:])
        self.assertLessEqual(len(row["cells"][7]), 201)
        self.assertEqual("appliance?instance=" + uri_component(HOSTILE), row["href"])
        self.assertEqual([], page["pwned"])
        self.assertEqual(0, page["injected"])
        # Its page, reached from the fleet page.
        self.driver.find_element("css selector", "#fleet-body a").click()
        page = self.wait(READ_APPLIANCE, lambda p: p["ready"], "the hostile appliance's page")
        self.assertEqual(HOSTILE, page["name"])
        self.assertEqual(HOSTILE_VERSION[:200], page["glance"]["version"][:200])
        self.assertIn("(%d characters)" % len(HOSTILE_VERSION), page["glance"]["version"])
        self.assertEqual("<i>2</i>", page["glance"]["updatelevel"])
        self.assertEqual("healthy", page["state"])
        page = self.wait(READ_APPLIANCE, lambda p: p["live"] is not None, "no live answer")
        self.assertEqual("0", page["live"])
        self.assertEqual([], page["pwned"])
        self.assertEqual(0, page["injected"])
        # The appliance whose own monitor reports markup and control bytes.
        page = self.open("/fleet?q=odd-version", READ_FLEET)
        page = self.wait(READ_FLEET, lambda p: len(p["rows"]) == 1, "the odd version's row")
        self.assertEqual("<script>__pwn(1)</script><b>1.1</b>\u2401\u241b[31m (2)",
                         page["rows"][0]["cells"][7])
        self.driver.find_element("css selector", "#fleet-body a").click()
        page = self.wait(READ_APPLIANCE, lambda p: p["ready"], "the odd version's page")
        self.assertEqual(ODD_VERSION, page["glance"]["version"])
        self.assertEqual([], page["pwned"])
        self.assertEqual(0, page["injected"])
        # Every answer forbids inline script.
        for path in ("/fleet", "/appliance?instance=x", "/fleet.json", "/", "/fleet.js"):
            status, head, _ = get(path, AUTH)
            self.assertEqual(200, status, path)
            self.assertIn("script-src 'self'", head.get("content-security-policy", ""), path)
            self.assertNotIn("unsafe-inline", head["content-security-policy"], path)

    # --- the door ------------------------------------------------------------------

    def test_no_password_no_page(self):
        for path in ("/fleet", "/fleet?q=a", "/appliance?instance=" + MUSIC, "/fleet.json",
                     "/appliance.json?instance=" + MUSIC, "/appliance-live.json?instance=" + MUSIC,
                     "/desk.js", "/fleet.js", "/", "/metrics"):
            for headers in ({}, {"Authorization": "Basic " + base64.b64encode(
                    b"support:wrong").decode()}):
                with self.subTest(path=path, password=bool(headers)):
                    status, head, body = get(path, headers)
                    if headers and status == 429:
                        # Wrong passwords past the bcrypt budget are not
                        # even checked.
                        continue
                    self.assertEqual(401, status)
                    self.assertIn("Basic", head.get("www-authenticate", ""))
                    self.assertNotIn(MUSIC, body)
        # The browser without the header gets no page either.
        self.browser.cdp("Network.setExtraHTTPHeaders", {"headers": {}})
        try:
            self.driver.get("http://127.0.0.1:%d/fleet" % DESK_PORT)
            self.assertIsNone(self.driver.execute_script(
                "return document.getElementById('fleet')"))
        finally:
            self.browser.cdp("Network.setExtraHTTPHeaders", {"headers": AUTH})

    def test_no_write_delete_import_export_or_admin_path_reaches_the_store(self):
        central = Setup.central
        before = central.query("count(tavrin_probe_success)")
        counters = self.store_counters()
        marker = remote_write.encode([({"__name__": "desk_written", "instance": "x"},
                                       [(1, time.time() * 1000)])])
        quoted = urllib.parse.quote
        attempts = [
            ("POST", "/api/v1/write"), ("GET", "/api/v1/write"),
            ("POST", "/api/v1/import"), ("GET", "/api/v1/export?match[]=tavrin_probe_success"),
            ("GET", "/api/v1/admin/tsdb/delete_series?match[]=tavrin_probe_success"),
            ("POST", "/api/v1/admin/tsdb/delete_series?match[]=tavrin_probe_success"),
            ("GET", "/api/v1/admin/tsdb/snapshot"), ("GET", "/snapshot/create"),
            ("GET", "/internal/resetRollupResultCache"), ("GET", "/vmui/"),
            ("GET", "/api/v1/query?query=up"), ("GET", "/api/v1/series?match[]=up"),
            ("GET", "/fleet.json/../api/v1/export"), ("GET", "/%2e%2e/api/v1/export"),
            ("GET", "/fleet.json%2F..%2F..%2Fapi%2Fv1%2Fexport"),
            ("GET", "//127.0.0.1:8428/api/v1/export"),
            ("DELETE", "/fleet.json"), ("POST", "/appliance.json?instance=x"),
        ]
        for method, path in attempts:
            with self.subTest(method=method, path=path):
                body = marker if method == "POST" else None
                status, _, text = self.request(method, path, body)
                self.assertIn(status, (400, 403, 404, 405), text[:200])
        # Queries smuggled into the name or the parameters stay a name.
        for instance in ('x"} or vector(1) or {a="', 'x"})) or (vector(1', "\\", '"',
                         '{__name__=~".+"}', "\x01\x7f"):
            for path in ("/appliance.json?instance=%s&range=7d", "/appliance-live.json?instance=%s"):
                with self.subTest(instance=instance, path=path):
                    status, _, text = get(path % quoted(instance, safe=""), AUTH)
                    self.assertEqual(200, status, text[:300])
                    answer = json.loads(text)
                    self.assertEqual(instance, answer["instance"])
                    if "known" in answer:
                        self.assertFalse(answer["known"])
                        self.assertEqual("ok", answer["store"]["state"])
        # libwebsockets cuts a query at an encoded CR, LF or NUL: refused.
        status, _, text = get("/appliance.json?instance=x%0A", AUTH)
        self.assertEqual(400, status)
        self.assertIn("encoded CR, LF or NUL", text)
        for query in ("state=../../api", "page=-1", "range=1y&instance=a", "q=a&q=b",
                      "query=up", "instance=a&instance=b"):
            status, _, _ = get("/fleet.json?" + query if "instance" not in query
                               else "/appliance.json?" + query, AUTH)
            self.assertIn(status, (200, 400), query)
        self.assertEqual(before, central.query("count(tavrin_probe_success)"))
        self.assertEqual([], central.export("desk_written"))
        self.assertEqual(counters, self.store_counters())

    def request(self, method, path, body):
        conn = Setup.fleet.connect(DESK_PORT)
        request = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n" %
                   (method, path, AUTH["Authorization"])).encode()
        if body is not None:
            request += b"Content-Length: %d\r\n" % len(body)
        conn.sendall(request + b"\r\n" + (body or b""))
        conn.settimeout(10)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        finally:
            conn.close()
        line = data.split(b"\r\n", 1)[0].decode("latin-1")
        return int(line.split()[1]) if line.startswith("HTTP/") else 0, None, data.decode(
            "utf-8", "replace")

    def store_counters(self):
        """The store's own count of requests to every path but the two
        query paths and the pushers' /api/v1/write."""
        _, text = Setup.central.request(STORE_PORT, "GET", "/metrics")
        out = {}
        for line in text.split("\n"):
            if line.startswith("vm_http_requests_total{") and 'path="' in line:
                path = line.split('path="', 1)[1].split('"', 1)[0]
                if path not in ("/api/v1/query", "/api/v1/query_range", "/api/v1/write",
                                "/metrics", "/internal/force_flush", "/api/v1/export"):
                    out[path] = line.rsplit(" ", 1)[1]
        return out

    # --- the store's states ----------------------------------------------------------

    def test_a_store_that_is_down_silent_or_talks_garbage_shows_that_state(self):
        watcher = Setup.fleet.watcher
        # A store that answers garbage and keeps what it was asked, and one
        # that accepts and never answers.
        watcher.write("/tmp/stand-in-store.py", STAND_IN_STORE)
        watcher.spawn("/usr/bin/python3 /tmp/stand-in-store.py > /tmp/stand-in-store.log 2>&1")
        Setup.fleet.wait_listening(9431)
        Setup.fleet.wait_listening(9432)
        watcher.write("/tmp/desk-password", "store-secret\n")
        cases = [
            (9783, "http://127.0.0.1:9439", "unreachable", "cannot be reached"),
            (9784, "http://127.0.0.1:9431/prefix/", "garbage", "answers garbage"),
            (9785, "http://127.0.0.1:9432", "slow", "too slow"),
        ]
        for port, url, state, words in cases:
            start_desk(watcher, port, url, "--web.query-basic-auth-user=desk "
                       "--web.query-basic-auth-password-file=/tmp/desk-password")
        for port, url, state, words in cases:
            with self.subTest(state=state):
                self.driver.get("http://127.0.0.1:%d/fleet" % port)
                page = self.wait(READ_FLEET, lambda p: p["store"] == state,
                                 "the fleet page does not say the store is %s" % state, timeout=40)
                self.assertIn(words, page["storeText"])
                self.assertEqual([], page["rows"])
                self.assertEqual("—", page["counts"]["all"])
                if state == "slow":
                    continue  # the same 10 s again
                self.driver.get("http://127.0.0.1:%d/appliance?instance=%s" % (port, MUSIC))
                page = self.wait(READ_APPLIANCE, lambda p: p["store"] == state,
                                 "the appliance page does not say the store is %s" % state,
                                 timeout=40)
        # What the garbage store was asked: only the query API, under the
        # URL's own path, with the password from its file.
        asked = [json.loads(line) for line in watcher.read("/tmp/stand-in-store.log").split("\n")
                 if line.startswith("{")]
        self.assertTrue(asked)
        for request in asked:
            self.assertEqual("GET", request["method"])
            self.assertIn(request["path"], ("/prefix/api/v1/query", "/prefix/api/v1/query_range"))
            self.assertEqual("Basic " + base64.b64encode(b"desk:store-secret").decode(),
                             request["authorization"])


class PrometheusStoreTest(unittest.TestCase):
    """The desk reads Prometheus as it reads VictoriaMetrics (no browser:
    the pages are the same)."""

    def test_prometheus_as_the_store(self):
        watcher = Setup.fleet.watcher
        watcher.write("/tmp/prometheus-desk.yml", "global: {}\n")
        watcher.spawn("prometheus --config.file=/tmp/prometheus-desk.yml "
                      "--storage.tsdb.path=$(mktemp -d /tmp/prometheus-desk.XXXXXX) "
                      "--web.listen-address=127.0.0.1:9490 --web.enable-remote-write-receiver "
                      "> /tmp/prometheus-desk.log 2>&1")
        Setup.fleet.wait_listening(9490, timeout=60)
        wait_for(lambda: Setup.central.request(9490, "GET", "/-/ready")[0] == 200, 60, 0.2,
                 "Prometheus is not ready")
        now = time.time()
        series = []
        # "steady" pushed every minute for 10 minutes until now, "gone" until
        # 20 minutes ago.
        for name, last in (("steady", now), ("gone", now - 1200)):
            stamps = [(last - 600 + 60 * i) * 1000 for i in range(11)]
            for metric, value in (("tavrin_probe_success", 1), ("tavrin_music_service_up", 1),
                                  ("tavrin_load1", 0.5)):
                series.append(({"__name__": metric, "job": "tavrin", "instance": name},
                               [(value, t) for t in stamps]))
        status, text = Setup.central.request(9490, "POST", "/api/v1/write",
                                             remote_write.encode(series), remote_write.headers(None))
        self.assertEqual(204, status, text)
        start_desk(watcher, 9786, "http://127.0.0.1:9490")
        status, _, text = get("/fleet.json", AUTH, port=9786)
        self.assertEqual(200, status, text)
        fleet = json.loads(text)
        self.assertEqual("ok", fleet["store"]["state"])
        rows = {r["instance"]: r for r in fleet["rows"]}
        self.assertEqual(["gone", "steady"], [r["instance"] for r in fleet["rows"]])
        self.assertEqual("healthy", rows["steady"]["state"])
        # Prometheus refuses MetricsQL's timestamp over a window: the last
        # sample of the silent one comes from the other form.
        self.assertEqual("unreachable", rows["gone"]["state"])
        self.assertLess(abs(rows["gone"]["last_heard"] - (now - 1200)), 2)
        status, _, text = get("/appliance.json?instance=steady&range=24h", AUTH, port=9786)
        self.assertEqual(200, status, text)
        appliance = json.loads(text)
        self.assertTrue(appliance["known"])
        self.assertEqual(0.5, appliance["latest"]["system"]["cpu"]["Avg1"])
        self.assertTrue(any(v is not None for v in appliance["charts"]["load"]["values"][0]))


# Port 9431 answers every request with a page that is no JSON, and logs it;
# 9432 accepts and never answers.
STAND_IN_STORE = r'''
import http.server, json, socket, sys, threading, urllib.parse
class Garbage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print(json.dumps({"method": "GET", "path": urllib.parse.urlsplit(self.path).path,
                          "authorization": self.headers.get("Authorization")}), flush=True)
        body = b"<html><body>It works!</body></html>"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
silent = socket.socket()
silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
silent.bind(("127.0.0.1", 9432))
silent.listen(64)
held = []
threading.Thread(target=lambda: [held.append(silent.accept()) for _ in iter(int, 1)], daemon=True).start()
http.server.ThreadingHTTPServer(("127.0.0.1", 9431), Garbage).serve_forever()
'''


if __name__ == "__main__":
    unittest.main()
