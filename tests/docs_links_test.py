#!/usr/bin/env python3
"""docs_links_test.py -- every relative link and anchor in README.md and docs/
leads somewhere, and every file of the tree the documents name exists.

A reader who follows a link from the README to a section of docs/ must land
on that section: a moved or renamed heading breaks its anchors silently, so
this test reads the Markdown files as GitHub renders their headings. Links
to the web (http:, https:, mailto:) are not followed: the tests have no
network.

Files of the tree that the documents name (scripts/..., tests/..., central/...
and the other top folders, in prose or in a command) must exist too: a
renamed script leaves a command in the docs that no longer runs. Sources of
the exporter named in backticks (`exporter/Routes.cpp`) are checked apart, so
that a source moved into a folder of its own is reported as such.
"""

import glob
import os
import re
import sys
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)<>\s]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")
# A file of the tree named in prose or in a command: scripts/NAME,
# tests/appliance/fleet.py, monitor/CCommon.{h,cpp}, tests/*_test.py ... (not
# /usr/share/..., build-fuzz/fuzz/..., tavrin-tests/: nothing of ours before it).
TREE_PATH = re.compile(
    r"(?<![\w./-])((?:scripts|tools|tests|central|fuzz|prometheus|debian|monitor|launcher|"
    r"dashboard|docs)/[\w.{},*/-]*)")
# A source of the exporter, in backticks: `exporter/Desk.cpp`, `exporter/*_test.cpp`.
EXPORTER_PATH = re.compile(r"`(exporter/[\w.{},*/-]*)`")
# Names that look like files of the tree but are not committed ones.
NOT_IN_THE_TREE = {
    "dashboard/node_modules": "made by scripts/install-deps (npm ci)",
    "dashboard/uplot": "made by scripts/install-deps, a link into node_modules",
    "debian/sid": "Debian's release, in the blackbox exporter's version line",
}


def expand_braces(name):
    """monitor/CCommon.{h,cpp} names monitor/CCommon.h and monitor/CCommon.cpp."""
    m = re.search(r"\{([^{}]*)\}", name)
    if not m:
        return [name]
    return [n for part in m.group(1).split(",")
            for n in expand_braces(name[:m.start()] + part + name[m.end():])]


def named_but_missing(name):
    """The files a named path stands for that are not in the tree: a glob
    must match something, and an upper-case word (fuzz/corpus/TARGET/) is a
    placeholder whose folder must exist."""
    missing = []
    for path in expand_braces(name.rstrip(".,:;")):
        path = path.rstrip("/")
        words = path.split("/")
        for i, word in enumerate(words):
            if re.fullmatch(r"[A-Z][A-Z_]+", word):
                path = "/".join(words[:i])
                break
        if path in NOT_IN_THE_TREE:
            continue
        full = os.path.join(ROOT, path)
        if not (glob.glob(full) if "*" in path else os.path.exists(full)):
            missing.append(path)
    return missing


def names_in_documents(pattern):
    """Where the documents name a path that pattern finds and it is not there."""
    missing = []
    for doc in documents():
        with open(doc, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                for name in pattern.findall(line):
                    for path in named_but_missing(name):
                        missing.append("%s:%d: %s" % (os.path.relpath(doc, ROOT), number, path))
    return missing


def documents():
    files = [os.path.join(ROOT, "README.md")]
    docs = os.path.join(ROOT, "docs")
    for dirpath, _, names in os.walk(docs):
        files += [os.path.join(dirpath, n) for n in sorted(names) if n.endswith(".md")]
    return files


def prose_lines(text):
    """The lines outside fenced code blocks, with their numbers."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def slug(heading):
    """The anchor GitHub gives a heading: lower case, inline code and
    emphasis marks dropped, punctuation but '-' and '_' dropped, spaces to
    '-'."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link keeps its text
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text, flags=re.UNICODE)
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        found, seen = set(), {}
        with open(path, encoding="utf-8") as f:
            for _, line in prose_lines(f.read()):
                m = HEADING.match(line)
                if not m:
                    continue
                base = slug(m.group(2))
                n = seen.get(base, 0)
                seen[base] = n + 1
                found.add(base if n == 0 else "%s-%d" % (base, n))
        with open(path, encoding="utf-8") as f:
            found.update(re.findall(r"<a\s+(?:name|id)=\"([^\"]+)\"", f.read()))
        cache[path] = found
    return cache[path]


class DocsLinksTest(unittest.TestCase):

    def test_every_relative_link_and_anchor_resolves(self):
        broken = []
        for doc in documents():
            with open(doc, encoding="utf-8") as f:
                text = f.read()
            for number, line in prose_lines(text):
                for target in LINK.findall(line):
                    if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                        continue  # http:, https:, mailto: ...
                    path, _, anchor = target.partition("#")
                    where = "%s:%d: %s" % (os.path.relpath(doc, ROOT), number, target)
                    dest = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
                    if not dest.startswith(ROOT + os.sep) and dest != ROOT:
                        broken.append(where + " (outside the repository)")
                    elif not os.path.exists(dest):
                        broken.append(where + " (no such file)")
                    elif anchor and dest.endswith(".md") and anchor not in anchors(dest):
                        broken.append(where + " (no such heading)")
        self.assertEqual(broken, [], "broken links:\n  " + "\n  ".join(broken))

    def test_every_file_of_the_tree_named_exists(self):
        missing = names_in_documents(TREE_PATH)
        self.assertEqual(missing, [], "files named but missing:\n  " + "\n  ".join(missing))

    def test_every_exporter_source_named_exists(self):
        missing = names_in_documents(EXPORTER_PATH)
        self.assertEqual(missing, [], "exporter sources named but missing (moved into a "
                         "folder of its own? name the new path):\n  " + "\n  ".join(missing))

    def test_named_paths_are_read_as_a_reader_means_them(self):
        cases = [
            ("see `scripts/bench-push`.", ["scripts/bench-push"]),
            ("`monitor/CCommon.{h,cpp}`: the log", ["monitor/CCommon.{h,cpp}"]),
            ("in `/usr/share/tavrin-exporter/dashboard/`", []),
            ("`/var/cache/tavrin-tests`, `build-fuzz/fuzz/corpus/`", []),
            ("failing inputs to `fuzz/corpus/TARGET/`", ["fuzz/corpus/TARGET/"]),
        ]
        for line, names in cases:
            with self.subTest(line=line):
                self.assertEqual(TREE_PATH.findall(line), names)
        self.assertEqual(named_but_missing("monitor/CCommon.{h,cpp}"), [])
        self.assertEqual(named_but_missing("monitor/CCommon.{h,hpp}"), ["monitor/CCommon.hpp"])
        self.assertEqual(named_but_missing("tests/*_test.py"), [])
        self.assertEqual(named_but_missing("tests/*_nothing.py"), ["tests/*_nothing.py"])
        self.assertEqual(named_but_missing("fuzz/corpus/TARGET/"), [])
        self.assertEqual(named_but_missing("scripts/no-such-script."), ["scripts/no-such-script"])
        self.assertEqual(EXPORTER_PATH.findall("`exporter/Routes.cpp` and tavrin-exporter/VERSION"),
                         ["exporter/Routes.cpp"])

    def test_slugs_follow_the_rendered_headings(self):
        cases = [
            ("Install on an appliance", "install-on-an-appliance"),
            ("Benchmark: push mode beside vmagent", "benchmark-push-mode-beside-vmagent"),
            ("`tavrin-exporter`: appliances in Prometheus", "tavrin-exporter-appliances-in-prometheus"),
            ("The support desk (push)", "the-support-desk-push"),
            ("TLS 1.3 and sessions", "tls-13-and-sessions"),
        ]
        for heading, expected in cases:
            with self.subTest(heading=heading):
                self.assertEqual(slug(heading), expected)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
