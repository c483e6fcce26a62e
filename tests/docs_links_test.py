#!/usr/bin/env python3
"""docs_links_test.py -- every relative link and anchor in README.md and docs/
leads somewhere, and every script the documents name exists.

A reader who follows a link from the README to a section of docs/ must land
on that section: a moved or renamed heading breaks its anchors silently, so
this test reads the Markdown files as GitHub renders their headings. Links
to the web (http:, https:, mailto:) are not followed: the tests have no
network.
"""

import os
import re
import sys
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)<>\s]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")
# A script of ours named in prose or in a command: scripts/NAME, tools/NAME.
SCRIPT = re.compile(r"(?<![\w./-])((?:scripts|tools)/[A-Za-z0-9_.-]*[A-Za-z0-9_])")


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

    def test_every_script_named_exists(self):
        missing = []
        for doc in documents():
            with open(doc, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    for name in SCRIPT.findall(line):
                        if not os.path.exists(os.path.join(ROOT, name)):
                            missing.append("%s:%d: %s" % (os.path.relpath(doc, ROOT), number, name))
        self.assertEqual(missing, [], "scripts named but missing:\n  " + "\n  ".join(missing))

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
