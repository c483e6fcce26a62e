#!/usr/bin/python3
"""tavrin-exporter's command line, run in the test appliance as the package
runs it: a wrong flag or value exits with status 2 and a line that names the
flag, --flag=value and --flag value are the same, --help and --version exit
0, and the man page (debian/tavrin-exporter.1) lists exactly the flags, with
the same value names, that --help lists.
"""

import os
import re
import shlex
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "appliance"))
from appliance import Appliance, TAVRIN_BIN  # noqa: E402

EXPORTER = TAVRIN_BIN + "/tavrin-exporter"
MAN_PAGE = os.path.join(os.path.dirname(HERE), "debian", "tavrin-exporter.1")
VERSION_LINE = re.compile(r"^tavrin-exporter \d+(\.\d+)+\n$")

# (arguments, the text the error line must hold): each exits with status 2.
REFUSED = [
    ("--bogus", "--bogus"),
    ("stray", "stray"),
    ("--probe.timeout=0", "--probe.timeout"),
    ("--probe.timeout", "--probe.timeout"),            # no value
    ("--probe.timeout=1e9", "--probe.timeout"),
    ("--web.max-relays=-1", "--web.max-relays"),
    ("--web.max-relays 100001", "--web.max-relays"),
    ("--web.listen-address=nope", "--web.listen-address"),
    ("--web.config.file=", "--web.config.file"),
    ("--probe.allow=198.51.100.0/24 --probe.allow=300.0.0.0/8", "--probe.allow"),
    ("--push.interval=5x", "--push.interval"),
    ("--push.backlog 1d2d", "--push.backlog"),
    ("--push.url=ftp://192.0.2.1/", "--push.url"),
    ("--push.url http://2001:db8::1/api/v1/write", "--push.url"),
    ("--push.url=http://192.0.2.1/ --push.basic-auth-user=u", "--push.basic-auth-password-file"),
    ("--web.query-ca-file=/etc/hostname", "--web.query-url"),
    ("--web.query-url=http://192.0.2.1:8428 --web.query-bearer-token-file=/nonexistent",
     "/nonexistent"),
]

# Values the exporter takes, each in both spellings: with --version last the
# exporter reads every flag and exits 0 without serving.
ACCEPTED = [
    ("--probe.timeout", "5"),
    ("--web.max-relays", "0"),
    ("--web.listen-address", "127.0.0.1:9781"),
    ("--probe.allow", "198.51.100.0/24"),
    ("--push.interval", "15s"),
    ("--web.dashboard-dir", "/usr/share/tavrin-exporter/dashboard"),
]


def help_flags(text):
    """{flag: value name or None} of --help's flag lines."""
    flags = {}
    for m in re.finditer(r"(?m)^  (--[a-z][a-z0-9.-]*)(?:=(\S+))?", text):
        flags[m.group(1)] = m.group(2)
    return flags


def man_flags(text):
    """{flag: value name or None} of the man page's OPTIONS section, read
    from its .B and .BI lines (\\- is the page's hyphen)."""
    options = text.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    flags = {}
    for line in options.split("\n"):
        m = re.match(r"^\.BI? (\\-\\-\S+?)(=)?(?: (.*))?$", line)
        if not m:
            continue
        name = m.group(1).replace("\\-", "-")
        value = m.group(3).replace(" ", "").replace('"', "") if m.group(2) else None
        flags[name] = value
    return flags


class FlagsTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.app = Appliance()
        cls.app.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def exporter(self, args):
        return self.app.run("%s %s" % (EXPORTER, args), timeout=30)

    def test_a_wrong_flag_or_value_exits_2_and_names_the_flag(self):
        for args, named in REFUSED:
            with self.subTest(args=args):
                result = self.exporter(args)
                self.assertEqual(result.returncode, 2, result.stderr)
                first = result.stderr.split("\n", 1)[0]
                self.assertTrue(first.startswith("tavrin-exporter: "), first)
                self.assertIn(named, first)
                self.assertEqual(result.stdout, "")

    def test_both_spellings_of_a_value_are_taken(self):
        for flag, value in ACCEPTED:
            for args in ("%s=%s" % (flag, shlex.quote(value)), "%s %s" % (flag, shlex.quote(value))):
                with self.subTest(args=args):
                    result = self.exporter(args + " --version")
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    self.assertRegex(result.stdout, VERSION_LINE)

    def test_help_and_version(self):
        for args in ("--help", "-h"):
            with self.subTest(args=args):
                result = self.exporter(args)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                for group in ("web:", "probe:", "the support desk", "push mode"):
                    self.assertIn(group, result.stdout)
                self.assertIn("--push.url=URL", result.stdout)
        result = self.exporter("--version")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(result.stdout, VERSION_LINE)

    def test_the_man_page_lists_the_flags_of_help(self):
        listed = help_flags(self.exporter("--help").stdout)
        with open(MAN_PAGE) as f:
            documented = man_flags(f.read())
        self.assertGreater(len(listed), 10)   # the parser read the help at all
        self.assertEqual(documented, listed)


if __name__ == "__main__":
    unittest.main(verbosity=2)
