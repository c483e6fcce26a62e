#!/usr/bin/python3
# labels: threads
"""Configuration values that are not UTF-8 reach the document repaired:
each ill-formed byte sequence becomes U+FFFD, well-formed characters stay.
A standard client (python3-websockets, which closes the connection with
1007 on a text frame that is not UTF-8) keeps one connection throughout."""

import asyncio
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vigild_fixture import Daemon  # noqa: E402

CONF = b"MASTER=001122AABBCC\nVERSION_TWSS=%s\nUPDATELEVEL=%s\n"

# (VERSION_TWSS, UPDATELEVEL) as bytes in the file.
CASES = [
    (b"1.\xff2", b"caf\xc3\xa9"),
    (b"\xc0\x80 \xe0\x80\xaf \xed\xa0\x80", b"\xf4\x90\x80\x80 \xf0\x9f\x8e"),
    (b"\xe2\x82\xac \xf0\x9f\x8e\xb5 \xf4\x8f\xbf\xbf", b"\x80\xfe\xc3"),
    (b"1.1.1.14", b"2"),
]


class ConfigurationTextTest(unittest.TestCase):

    def test_every_document_is_utf8_and_the_client_keeps_its_connection(self):
        conf = CONF % CASES[0]
        with Daemon(conf=conf) as daemon:
            daemon.wait_listening()

            async def scenario():
                seen = []
                async with daemon.connect() as ws:
                    for version, level in CASES:
                        daemon.app.write("/etc/tavrin.conf", CONF % (version, level))
                        await ws.send("stats/services")
                        expected = {"version": version.decode("utf-8", "replace"),
                                    "updatelevel": level.decode("utf-8", "replace")}
                        # The first pass's full document may come first.
                        while True:
                            document = json.loads(await asyncio.wait_for(ws.recv(), 60))
                            if document.get("services") == expected:
                                break
                        seen.append(document["services"])
                    # The cached full document, from the first case's file.
                    await ws.send("statscache")
                    seen.append(json.loads(await asyncio.wait_for(ws.recv(), 60))["services"])
                    self.assertIsNone(ws.close_code)
                return seen
            seen = asyncio.run(scenario())
            self.assertEqual({"version": "1.\ufffd2", "updatelevel": "caf\u00e9"}, seen[0])
            self.assertEqual({"version": "\ufffd\ufffd \ufffd\ufffd\ufffd \ufffd\ufffd\ufffd",
                              "updatelevel": "\ufffd\ufffd\ufffd\ufffd \ufffd"}, seen[1])
            self.assertEqual({"version": "\u20ac \U0001f3b5 \U0010ffff",
                              "updatelevel": "\ufffd\ufffd\ufffd"}, seen[2])
            self.assertEqual(seen[0], seen[-1])
            self.assertTrue(daemon.alive(), daemon.err()[-3000:])
            self.assertEqual([], daemon.sanitizer_reports())


if __name__ == "__main__":
    unittest.main()
