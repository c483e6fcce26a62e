#!/usr/bin/python3
"""The dashboard as a support engineer uses it: served by tavrin-exporter over
https with a password (the test's own CA, tests/tls_fixture.py), in a real
headless Chromium that cannot reach the appliance itself (every connection
but to the exporter on 127.0.0.1 goes to a proxy that is not there). The page
connects through the exporter's relay, wss://.../ws, and shows exactly the
document the real `vigild -z` sent; "Refresh now" works through the relay;
the daemon stopped and started again shows "reconnecting" and then the new
daemon's values; a target the exporter refuses, a port nobody listens on and
a missing password each show a state of their own.

The fleet (tests/appliance/fleet.py): one appliance at 198.18.1.1; the
exporter and the browser run in the watcher.
"""
# labels: browser

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "appliance"))
from appliance import TAVRIN_BIN, wait_for  # noqa: E402
from fleet import Fleet, Member  # noqa: E402
from browser_fixture import (Browser, DocumentReader, NetNamespace, serve_dashboard,  # noqa: E402
                             uplot_installed)
from dashboard_test import PageTest  # noqa: E402
from tls_fixture import Pki, bcrypt, web_config  # noqa: E402

WEB = "/tmp/web"
USER, PASSWORD = "support", "dashboard-secret"


class Setup:
    fleet = None
    pki = None
    netns = None
    browser = None
    page = None


def setUpModule():
    if not uplot_installed():
        raise RuntimeError("uPlot is not installed in dashboard/uplot: run scripts/install-deps")
    Setup.fleet = Fleet([Member()])
    try:
        Setup.fleet.start()
        watcher = Setup.fleet.watcher
        Setup.pki = Pki()
        for name in ("server.crt", "server.key"):
            watcher.write("%s/%s" % (WEB, name), Setup.pki.text(name))
        watcher.write(WEB + "/web.yml", web_config({USER: bcrypt(PASSWORD)}))
        Setup.netns = NetNamespace(watcher.pid).__enter__()
        page = serve_dashboard(watcher, "--web.config.file=%s/web.yml --probe.allow=198.18.0.0/15"
                               % WEB, scheme="https")
        Setup.page = page.replace("https://", "https://%s:%s@" % (USER, PASSWORD))
        # Loopback goes straight to the exporter; everything else goes to a
        # SOCKS proxy where nothing listens, so the browser reaches nothing
        # else. The exporter's certificate is trusted by its key, as a
        # browser trusts a CA it was given.
        Setup.browser = Browser(watcher, args=[
            "--proxy-server=socks5://127.0.0.1:9",
            "--ignore-certificate-errors-spki-list=" + Setup.pki.spki_hash("server.crt")])
        Setup.fleet.wait_monitors()
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    if Setup.browser:
        Setup.browser.close()
    if Setup.netns:
        Setup.netns.__exit__(None, None, None)
    if Setup.fleet:
        Setup.fleet.close()
    if Setup.pki:
        Setup.pki.close()


class RelayedPageTest(PageTest):
    setup = Setup

    def setUp(self):
        super().setUp()
        self.member = Setup.fleet.members[0]
        self.reader = DocumentReader(self.member.app.pid)
        self.addCleanup(self.reader.close)

    def direct_websocket(self, url):
        """"open" or "failed": a websocket the browser itself makes to url."""
        return self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const ws = new WebSocket(arguments[0], "monitoring");
            ws.onopen = () => { ws.close(); done("open"); };
            ws.onerror = () => done("failed");
            setTimeout(() => done("no answer"), 15000);""", url)

    def test_a_the_browser_cannot_reach_the_appliance_itself(self):
        self.driver.get("data:text/html,<title>blank</title>")
        self.assertEqual("failed", self.direct_websocket("ws://%s:7081/" % self.member.address))

    def test_page_over_https_shows_the_daemons_document_through_the_relay(self):
        self.open(self.member.address)
        page = self.wait_match(self.reader)
        self.assertEqual("connected", page["state"])
        self.assertEqual("https:", self.driver.execute_script("return location.protocol"))
        # Refresh now: the cached document at once, then a freshly measured one.
        texts = self.reader.count()
        self.driver.find_element("id", "refresh").click()
        self.reader.wait_count(texts + 2)
        after = self.wait_match(self.reader)
        self.assertGreaterEqual(after["documents"], page["documents"] + 2)

    def test_the_daemon_stopped_and_started_again(self):
        self.open(self.member.address)
        before = self.wait_match(self.reader)
        self.member.process.kill()
        page = self.wait_page(lambda p: p["state"] != "connected", 30,
                              "the page does not notice the daemon is gone")
        self.assertIn("reconnecting", page["stateText"])
        self.assertTrue(page["refreshDisabled"])
        # Tries again while nobody listens, saying the appliance is unreachable.
        page = self.wait_page(lambda p: "try 3" in p["stateText"], 30,
                              "the page gave up reconnecting")
        self.assertIn("appliance unreachable", page["stateText"])
        self.member.process = self.member.app.spawn("%s/vigild -z > /tmp/vigild.out 2>&1"
                                                    % TAVRIN_BIN)
        wait_for(lambda: self.member.app.run("ss -Hltn 'sport = :7081'").stdout.strip(), 30, 0.1,
                 "vigild does not listen")
        reader = DocumentReader(self.member.app.pid)
        self.addCleanup(reader.close)
        reader.send("statscache")
        self.wait_page(lambda p: p["state"] == "connected", 60, "the page did not reconnect")
        reader.wait_count(1)
        page = self.wait_match(reader)
        self.assertGreater(page["documents"], before["documents"])

    def test_refused_and_unreachable_targets_have_states_of_their_own(self):
        cases = [("192.0.2.1", "refused", "not allowed by --probe.allow"),
                 ("%s:7999" % self.member.address, "unreachable", "appliance unreachable"),
                 ("198.18.1.1/x", "invalid", "not an address")]
        for target, state, text in cases:
            with self.subTest(target=target):
                self.open(target)
                page = self.wait_page(lambda p: p["state"] == state, 20)
                self.assertIn(text, page["stateText"])
        # A refused target is not tried again.
        self.open("192.0.2.1")
        self.wait_page(lambda p: p["state"] == "refused", 20)
        self.assertNotIn("reconnecting", self.read()["stateText"])

    def test_without_the_password_nothing_is_served(self):
        self.open(self.member.address)
        answers = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            // The page's own address holds the password: ask by origin.
            const get = (path, credentials) => fetch(location.origin + path,
                                                     {credentials, cache: "no-store"})
              .then(r => r.text().then(t => [r.status, r.headers.get("www-authenticate"), t]));
            Promise.all(["/metrics", "/", "/dashboard.js"].map(p => get(p, "omit"))
                        .concat([get("/metrics", "same-origin")]))
              .then(done, e => done(String(e)));""")
        self.assertIsInstance(answers, list, answers)
        for status, challenge, text in answers[:3]:
            self.assertEqual(401, status)
            self.assertTrue(challenge.startswith("Basic "), challenge)
            self.assertNotIn("tavrin_", text)
        self.assertEqual(200, answers[3][0])


if __name__ == "__main__":
    unittest.main()
