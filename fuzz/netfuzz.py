#!/usr/bin/python3
"""netfuzz -- hostile traffic against vigild's websocket port 7081 and the
doors of the exporter in the test appliance. vigild's port gets mutated
handshakes and upgrade requests, HTTP/2 attempts, random and malformed
frames, fragments, huge declared lengths, slow clients, floods, connections
dropped mid-frame and plain garbage. The exporter's HTTP port 9781 gets the
same requests, pipelined requests with bodies, other methods, upgrades,
over-long heads and mutated /probe queries; its appliance door gets probes
of a hostile appliance (a socket of this fuzzer listening in the appliance)
that answers with mutated or hostile handshakes, redirects, odd subprotocol
values, deeply nested and huge documents and hostile frames. Its relay,
GET /ws?target=, gets odd subprotocol lists and targets (refused by the
allow-list, malformed, unreachable), a page that sends hostile frames (too
large, fragments never ended, binary, control frames, unmasked) or never
reads, and the hostile appliance behind it (odd handshakes, floods, frames
and fragments without end). A second exporter serves TLS with a password
(--web.config.file, the test's own CA): its port gets garbage, truncated
and mutated ClientHellos, plain HTTP, broken records after a good
handshake, the HTTP door's cases inside TLS, and wrong, missing and mutated
Authorization headers. Between rounds a normal client must get its answer
(a statistics document from vigild; /metrics and a probe of vigild that
succeeds in time from the exporter, over TLS with the password on the TLS
port); after every round each daemon must be alive with no sanitizer report
on its standard error. Some cases also check the answer itself: a wrong
answer is a finding too. A websocket upgrade is accepted (101) only for
GET /ws offering the subprotocol "monitoring" with the right password where
one is asked, and a plain list of that kind must open; other methods get
405 with Allow; a wrong password gets 401 with a Basic challenge (or 429
while passwords wait), never 200 or 101; plain HTTP to the TLS port gets no
answer in clear; a probe, or a relay, of an appliance that redirects or
names another subprotocol fails, and no text of it reaches the page.
The receiver side of push mode ("push"): two exporters push every 300 ms,
over http and over https, to hostile receivers of this fuzzer in the
appliance that answer with garbage, huge and endless headers, interim
answer storms, bad chunking, trickled bodies, silence, resets, redirects,
odd statuses, Retry-After values, TLS garbage and wrong certificates, or
hold a request while the exporter gets SIGTERM (it must end within 5 s);
between rounds the receivers behave, and each pusher's backlog must drain
with no counter going back.

    fuzz/netfuzz.py [--seconds S] [--rounds N] [--random-state N] [--bin DIR]
                    [--only vigild|exporter|tls|push ...]

Every choice comes from one random state, printed first, so that a failing
run can be replayed with the same --random-state (the daemon's timing still
varies). Runs as root: the daemon lives in the appliance's namespaces and the
fuzzer's sockets are made inside its network namespace. Exits 1 on a fault.
"""

import argparse
import asyncio
import base64
import email.utils
import hashlib
import http.client
import os
import random
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Bytes a parser is likely to choke on, for the mutators.
TOKENS = [b"\r\n", b"\r\n\r\n", b"\n", b"\0", b":", b" ", b"\t", b",", b";", b"=", b"%",
          b"%00", b"\xff", b"\xc3\x28", b"\xf0\x9f\x98", b"-1", b"0", b"4294967296",
          b"18446744073709551616", b"\x7f", b"A" * 300, b"/" * 64, b"HTTP/1.1", b"Upgrade",
          b"websocket", b"monitoring", b"http-only", b"statscache"]

HTTP2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# An empty SETTINGS frame, then a PING frame.
HTTP2_FRAMES = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00" + b"\x00\x00\x08\x06\x00\x00\x00\x00\x00" + \
    b"12345678"


class Fuzzer:
    """The rounds, drawn from one random state. open_sockets(n) gives n TCP
    sockets connected to the port under test."""

    def __init__(self, rng, open_sockets, port, protocols, cases=None, listener=None,
                 open_raw=None, auth=None, tls_context=None):
        """listener, when given, is a listening socket in the appliance at
        127.0.0.1:APPLIANCE_PORT: the hostile appliance the exporter probes.
        On the TLS port open_sockets gives TLS sockets past their handshake,
        open_raw plain TCP ones, auth is (user, password) of the exporter's
        basic authentication and tls_context the client's SSL context."""
        self.rng = rng
        self.open_sockets = open_sockets
        self.open_raw = open_raw or open_sockets
        self.auth = auth
        self.tls_context = tls_context
        self.closes = {}    # close codes the relays' pages got, by code
        self.port = port
        self.protocols = protocols
        self.cases = cases or self.WEBSOCKET_CASES
        self.listener = listener
        self.findings = []  # wrong answers seen since the last round's check
        self.tally = {}     # cases run, by name

    # --- building blocks -------------------------------------------------

    def mask(self):
        return bytes(self.rng.getrandbits(8) for _ in range(4))

    def frame(self, payload, opcode=1, fin=True, rsv=0, masked=True, declared=None):
        """One client frame; declared overrides the length in the header."""
        n = len(payload) if declared is None else declared
        head = bytes([(0x80 if fin else 0) | (rsv & 7) << 4 | (opcode & 0x0F)])
        bit = 0x80 if masked else 0
        if n < 126:
            head += bytes([bit | n])
        elif n < 65536:
            head += bytes([bit | 126]) + struct.pack("!H", n)
        else:
            head += bytes([bit | 127]) + struct.pack("!Q", n)
        if not masked:
            return head + payload
        key = self.mask()
        return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))

    def text(self, limit=64):
        choice = self.rng.random()
        if choice < 0.3:
            return self.rng.choice([b"statscache", b"statscache\n", b"stats/system",
                                    b"stats/network,services", b"stats/", b"stats//system",
                                    b"statscache/x", b""])
        if choice < 0.6:
            return bytes(self.rng.getrandbits(8) for _ in range(self.rng.randint(0, limit)))
        return self.mutate(b"stats/system,network,services", 3)

    def mutate(self, data, count):
        data = bytearray(data)
        for _ in range(count):
            op = self.rng.randrange(6)
            at = self.rng.randint(0, len(data))
            if op == 0 and data:  # flip a bit
                i = self.rng.randrange(len(data))
                data[i] ^= 1 << self.rng.randrange(8)
            elif op == 1:  # insert a token
                data[at:at] = self.rng.choice(TOKENS)
            elif op == 2 and data:  # delete a range
                data[at:at + self.rng.randint(1, 16)] = b""
            elif op == 3 and data:  # duplicate a range
                start = self.rng.randrange(len(data))
                data[at:at] = data[start:start + self.rng.randint(1, 64)]
            elif op == 4:  # random bytes
                data[at:at] = bytes(self.rng.getrandbits(8) for _ in range(self.rng.randint(1, 8)))
            elif data:  # replace a byte
                data[self.rng.randrange(len(data))] = self.rng.getrandbits(8)
        return bytes(data)

    def upgrade_request(self, protocol=None, extra=(), path="/", auth=None):
        """auth: an Authorization line (bytes, with its CRLF); by default one
        drawn by auth_line()."""
        key = base64.b64encode(bytes(self.rng.getrandbits(8) for _ in range(16))).decode()
        protocol = protocol if protocol is not None else self.rng.choice(self.protocols)
        lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % self.port, "Upgrade: websocket",
                 "Connection: Upgrade", "Sec-WebSocket-Key: %s" % key,
                 "Sec-WebSocket-Version: 13"]
        if protocol:
            lines.append("Sec-WebSocket-Protocol: %s" % protocol)
        lines += list(extra)
        if auth is None:
            auth = self.auth_line()[0]
        return ("\r\n".join(lines) + "\r\n").encode() + auth + b"\r\n"

    # --- basic authentication (the TLS port) -------------------------------

    def good_authorization(self):
        user, password = self.auth
        return b"Basic " + base64.b64encode(("%s:%s" % (user, password)).encode())

    def auth_line(self, right=None):
        """An Authorization line for a request, and whether it holds the
        right user and password: mostly the right one, else a wrong,
        missing or mutated one. No line where no password is asked."""
        if self.auth is None:
            return b"", True
        if right or (right is None and self.rng.random() < 0.7):
            return b"Authorization: " + self.good_authorization() + b"\r\n", True
        return self.wrong_authorization()

    def credentials_valid(self, value):
        """Whether an Authorization value may carry the right user and
        password, read as leniently as any server could."""
        value = value.strip(b" \t")
        if value[:6].lower() != b"basic ":
            return False
        token = re.sub(rb"[^A-Za-z0-9+/]", b"", value[6:])
        try:
            decoded = base64.b64decode(token + b"=" * (-len(token) % 4))
        except ValueError:
            return False
        return decoded == ("%s:%s" % self.auth).encode()

    def wrong_authorization(self):
        """(line, valid): an Authorization line that is wrong, or mutated."""
        user, password = self.auth
        b64 = lambda text: base64.b64encode(text.encode("latin-1"))  # noqa: E731
        kind = self.rng.randrange(14)
        if kind == 0:
            return b"", False  # none
        values = [
            b"Basic " + b64("%s:%s" % (user, password + "x")),
            b"Basic " + b64("%s:%s" % (user, password[:-1])),
            b"Basic " + b64("%s:%s" % (user.upper(), password)),
            b"Basic " + b64("nobody:%s" % password),
            b"Basic " + b64("%s%s" % (user, password)),       # no colon
            b"Basic " + b64("%s:%s\0" % (user, password)),     # a NUL after it
            b"Basic " + b64(":%s" % password),
            b"Basic " + b64("%s:" % user),
            b"Bearer " + b64("%s:%s" % (user, password)),
            b"Basic", b"Basic ", b"Basic !!!!", b"Basic " + b"=" * 12,
            b"Basic " + b"QUFB" * self.rng.choice([300, 2000]),
            b"Digest username=\"%s\"" % user.encode(),
        ]
        if kind < 8:
            value = self.rng.choice(values)
            return b"Authorization: " + value + b"\r\n", False
        if kind < 12:
            value = self.mutate(self.good_authorization(), self.rng.randint(1, 4))
            if b"\r" in value or b"\n" in value:
                return b"Authorization: " + value + b"\r\n", None  # a line of its own
            return b"Authorization: " + value + b"\r\n", self.credentials_valid(value)
        if kind == 12:  # two wrong ones
            a, b = self.rng.choice(values), self.rng.choice(values)
            return b"Authorization: " + a + b"\r\nAuthorization: " + b + b"\r\n", False
        # the right one in a field of another name, or split over two lines
        return self.rng.choice([b"X-Authorization: " + self.good_authorization() + b"\r\n",
                                b"Authorization: Basic\r\n " + self.good_authorization()[6:] +
                                b"\r\n"]), False

    def drain(self, sock, seconds=0.05):
        """Reads what the server sends within seconds; false once it closed."""
        deadline = time.monotonic() + seconds
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return True
                sock.settimeout(left)
                if not sock.recv(65536):
                    return False
        except socket.timeout:
            return True
        except OSError:
            return False

    def send(self, sock, data):
        """Sends data; false when the server has already closed."""
        try:
            sock.settimeout(2)
            sock.sendall(data)
            return True
        except OSError:
            return False

    def established(self, protocol="monitoring"):
        """A socket past a valid handshake, or None when it was refused."""
        (sock,) = self.open_sockets(1)
        if not self.send(sock, self.upgrade_request(protocol)):
            sock.close()
            return None
        answer = b""
        sock.settimeout(5)
        try:
            while b"\r\n\r\n" not in answer:
                data = sock.recv(4096)
                if not data:
                    break
                answer += data
        except OSError:
            pass
        if not answer.startswith(b"HTTP/1.1 101"):
            sock.close()
            return None
        return sock

    def end(self, sock):
        """Leaves politely, by FIN, or by reset, at random."""
        how = self.rng.randrange(3)
        try:
            if how == 0:
                sock.sendall(self.frame(struct.pack("!H", 1000), opcode=8))
                self.drain(sock, 0.05)
            elif how == 1:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        sock.close()

    # --- the rounds ------------------------------------------------------

    def mutated_handshake(self):
        sock, = self.open_sockets(1)
        request = self.mutate(self.upgrade_request(), self.rng.randint(1, 12))
        self.send(sock, request)
        self.drain(sock, 0.1)
        self.end(sock)
        return "mutated handshake of %d bytes" % len(request)

    def odd_upgrade(self):
        variants = [
            ["Sec-WebSocket-Version: 8"], ["Sec-WebSocket-Version: 99999999999999999999"],
            ["Sec-WebSocket-Key: "], ["Sec-WebSocket-Key: " + "A" * 5000],
            ["Sec-WebSocket-Protocol: " + ",".join(["monitoring"] * 500)],
            ["Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"],
            ["Sec-WebSocket-Extensions: x-webkit-deflate-frame"],
            ["Content-Length: 18446744073709551615"], ["Content-Length: -1"],
            ["Transfer-Encoding: chunked"], ["X-Long: " + "x" * 20000],
            ["X-%d: y" % i for i in range(300)], ["Host: " + "h" * 4000],
            ["Cookie: " + "c=" * 3000], ["Origin: http://[::1"],
        ]
        extra = self.rng.choice(variants)
        sock, = self.open_sockets(1)
        self.send(sock, self.upgrade_request(extra=extra))
        self.drain(sock, 0.1)
        self.end(sock)
        return "upgrade request with %r" % extra[0][:40]

    def plain_http(self):
        method = self.rng.choice([b"GET", b"POST", b"HEAD", b"OPTIONS", b"PUT", b"DELETE",
                                  b"CONNECT", b"G\0T", b"GET" * 100])
        path = self.rng.choice([b"/", b"/metrics", b"/%00", b"/" + b"a" * 8000, b"*",
                                b"/../../etc/passwd", b"/?" + b"&" * 1000, b"http://x/",
                                b"/%ff%fe", b"", b"/probe", b"/dashboard.js", b"/index.html",
                                b"/uplot/uPlot.min.css"])
        version = self.rng.choice([b"HTTP/1.1", b"HTTP/1.0", b"HTTP/0.9", b"HTTP/2.0",
                                   b"HTTP/1.1111", b""])
        request = method + b" " + path + b" " + version + b"\r\nHost: x\r\n" + self.auth_line()[0]
        if self.rng.random() < 0.3:
            request += b"Content-Length: 10\r\n\r\n0123456789"
        elif self.rng.random() < 0.3:
            request += b"Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc"
        else:
            request += b"\r\n"
        if self.rng.random() < 0.5:
            request = self.mutate(request, self.rng.randint(1, 6))
        sock, = self.open_sockets(1)
        self.send(sock, request)
        self.drain(sock, 0.1)
        self.end(sock)
        return "plain HTTP %r %r" % (method[:10], path[:20])

    def http2(self):
        sock, = self.open_sockets(1)
        if self.rng.random() < 0.5:
            data = HTTP2_PREFACE + HTTP2_FRAMES
            what = "HTTP/2 with prior knowledge"
        else:
            data = ("GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                    "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n").encode()
            data += HTTP2_PREFACE + HTTP2_FRAMES
            what = "HTTP/2 upgrade (h2c)"
        if self.rng.random() < 0.3:
            data = self.mutate(data, 3)
        self.send(sock, data)
        self.drain(sock, 0.1)
        self.end(sock)
        return what

    def hostile_frame(self):
        """One client frame that breaks a rule, or bends one."""
        kind = self.rng.randrange(9)
        if kind == 0:    # reserved opcode
            return self.frame(self.text(), opcode=self.rng.choice([3, 4, 5, 6, 7, 11, 15]))
        if kind == 1:  # RSV bits without an extension
            return self.frame(self.text(), rsv=self.rng.randint(1, 7))
        if kind == 2:  # unmasked
            return self.frame(self.text(), masked=False)
        if kind == 3:  # control frame over 125 bytes, or fragmented
            return self.frame(b"p" * self.rng.randint(126, 300), opcode=self.rng.choice([8, 9, 10]),
                              fin=self.rng.random() < 0.5)
        if kind == 4:  # close with odd codes and bodies
            body = self.rng.choice([b"\x03", struct.pack("!H", self.rng.getrandbits(16)),
                                    struct.pack("!H", 1000) + b"\xff\xfe", b""])
            return self.frame(body, opcode=8)
        if kind == 5:  # binary
            return self.frame(self.text(200), opcode=2)
        if kind == 6:  # invalid UTF-8 in a text
            return self.frame(self.rng.choice([b"\xff", b"\xc3\x28", b"stats\xed\xa0\x80",
                                               b"\xf4\x90\x80\x80"]))
        if kind == 7:  # ping and pong
            return self.frame(self.text(100)[:125], opcode=self.rng.choice([9, 10]))
        # a byte-level mutation of a good frame
        return self.mutate(self.frame(self.text()), self.rng.randint(1, 4))

    def bad_frames(self):
        sock = self.established()
        if sock is None:
            return "bad frames: handshake refused"
        sent = 0
        for _ in range(self.rng.randint(1, 20)):
            if not self.send(sock, self.hostile_frame()):
                break
            sent += 1
        self.drain(sock, 0.1)
        self.end(sock)
        return "%d malformed frames" % sent

    def fragments(self):
        sock = self.established()
        if sock is None:
            return "fragments: handshake refused"
        pieces = self.rng.randint(2, 200)
        message = self.text(5000) or b"statscache"
        size = max(1, len(message) // pieces)
        chunks = [message[i:i + size] for i in range(0, len(message), size)] or [b""]
        finish = self.rng.random() < 0.7
        ok = True
        for i, chunk in enumerate(chunks):
            last = i == len(chunks) - 1
            data = self.frame(chunk, opcode=1 if i == 0 else 0, fin=last and finish)
            if self.rng.random() < 0.1:  # a ping between fragments is allowed
                data += self.frame(b"between", opcode=9)
            if self.rng.random() < 0.05:  # a new message inside one is not
                data += self.frame(b"statscache", opcode=1)
            ok = self.send(sock, data)
            if not ok:
                break
        self.drain(sock, 0.1)
        self.end(sock)
        return "a message in %d fragments%s" % (len(chunks), "" if finish else ", never finished")

    def huge_length(self):
        sock = self.established()
        if sock is None:
            return "huge length: handshake refused"
        declared = self.rng.choice([2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1, 2 ** 40, 2 ** 32,
                                    2 ** 31, 65536, 16 * 2 ** 20])
        body = bytes(self.rng.getrandbits(8) for _ in range(self.rng.randint(0, 2000)))
        opcode = self.rng.choice([1, 2, 0, 9])
        self.send(sock, self.frame(body, opcode=opcode, declared=min(declared, 2 ** 64 - 1)))
        self.drain(sock, 0.1)
        self.end(sock)
        return "frame declaring %d bytes (opcode %d), %d sent" % (declared, opcode, len(body))

    def slow_client(self):
        sock, = self.open_sockets(1)
        data = self.upgrade_request("monitoring") + self.frame(b"statscache")
        cut = self.rng.randint(1, len(data))
        step = self.rng.randint(1, 7)
        deadline = time.monotonic() + self.rng.uniform(0.5, 2.5)
        at = 0
        while at < cut and time.monotonic() < deadline:
            if not self.send(sock, data[at:at + step]):
                break
            at += step
            time.sleep(0.02)
        self.drain(sock, 0.05)
        self.end(sock)
        return "slow client: %d of %d bytes, %d at a time" % (min(at, cut), len(data), step)

    def flood(self):
        sock = self.established()
        if sock is None:
            return "flood: handshake refused"
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # reads little
        line = self.rng.choice([b"statscache", b"stats/system", b"stats/services", b"x" * 100])
        count = self.rng.randint(100, 3000)
        burst = self.frame(line) * 100
        sent = 0
        while sent < count and self.send(sock, burst):
            sent += 100
        self.end(sock)
        return "flood of %d %r lines" % (sent, line)

    def dropped_mid_frame(self):
        socks = []
        for _ in range(self.rng.randint(1, 8)):
            sock = self.established()
            if sock is None:
                continue
            data = self.frame(self.text(3000) or b"statscache")
            self.send(sock, data[:self.rng.randint(1, max(1, len(data) - 1))])
            socks.append(sock)
        for sock in socks:
            if self.rng.random() < 0.5:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
        return "%d connections dropped mid-frame" % len(socks)

    def many_connections(self):
        count = self.rng.randint(10, 200)
        socks = self.open_sockets(count)
        for sock in socks:
            choice = self.rng.random()
            if choice < 0.4:
                self.send(sock, self.upgrade_request()[:self.rng.randint(0, 60)])
            elif choice < 0.7:
                self.send(sock, self.upgrade_request())
        for sock in socks:
            self.end(sock)
        return "%d connections at once" % count

    def garbage(self):
        sock, = self.open_sockets(1)
        data = bytes(self.rng.getrandbits(8) for _ in range(self.rng.randint(1, 8192)))
        self.send(sock, data)
        self.drain(sock, 0.05)
        self.end(sock)
        return "%d random bytes" % len(data)

    def probe_query(self):
        """A /probe request with a mutated query; the exporter may start a
        probe (only the appliance's own loopback answers) that the client
        leaves before its end, or not."""
        targets = ["127.0.0.1:7081", "127.0.0.1", "[::1]:7081", "localhost:7081", "127.0.0.1:1",
                   "127.0.0.1:65535", "127.0.0.1:0", "127.0.0.1:99999", "[::ffff:127.0.0.1]",
                   "x" * 300, "a..b", "-a.b", "http://127.0.0.1/", "user@127.0.0.1", "",
                   "%00", "127.0.0.1%0d%0aX:%20y", "\xff"]
        query = "target=%s" % self.rng.choice(targets)
        if self.rng.random() < 0.3:
            query += "&debug=%s" % self.rng.choice(["true", "1", "false", "", "yes", "%ff"])
        if self.rng.random() < 0.2:
            query += "&target=127.0.0.1"
        if self.rng.random() < 0.2:
            query = "&" * self.rng.randint(1, 3000) + query
        data = query.encode("latin-1", "replace")
        if self.rng.random() < 0.5:
            data = self.mutate(data, self.rng.randint(1, 6))
        request = b"GET /probe?" + data + b" HTTP/1.1\r\nHost: x\r\n" + self.auth_line()[0] + b"\r\n"
        sock, = self.open_sockets(1)
        self.send(sock, request)
        self.drain(sock, self.rng.choice([0, 0.05, 0.3]))
        self.end(sock)
        return "/probe?%r" % data[:60]

    # --- the exporter's HTTP door ------------------------------------------

    def answers(self, sock, seconds):
        """The status lines of what the server answers within seconds (or
        until it closes), and whether it closed."""
        data, closed = b"", False
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                sock.settimeout(max(0.01, deadline - time.monotonic()))
                piece = sock.recv(65536)
                if not piece:
                    closed = True
                    break
                data += piece
        except socket.timeout:
            pass
        except OSError:
            closed = True
        return [line for line in data.split(b"\r\n") if line.startswith(b"HTTP/")], data, closed

    # The methods libwebsockets 4.1 knows; it answers others (TRACE,
    # PROPFIND ...) with its own 403 before the exporter sees the request.
    METHODS = [b"GET", b"HEAD", b"POST", b"PUT", b"DELETE", b"OPTIONS", b"PATCH"]

    def one_request(self, with_body=None, auth=b""):
        method = self.rng.choice(self.METHODS + [b"TRACE"])
        path = self.rng.choice([b"/", b"/metrics", b"/nope", b"/probe?target=127.0.0.1:7081",
                                b"/probe?target=127.0.0.1:1", b"/dashboard.js"])
        request = method + b" " + path + b" HTTP/1.1\r\nHost: x\r\n" + auth
        if with_body if with_body is not None else self.rng.random() < 0.5:
            body = b"b" * self.rng.choice([0, 1, 3, 100, 5000])
            request += b"Content-Length: %d\r\n\r\n" % len(body) + body
        else:
            request += b"\r\n"
        return request

    def pipelined(self):
        """Several requests, some with bodies, in one segment."""
        requests = [self.one_request(auth=self.auth_line()[0]) for _ in range(self.rng.randint(2, 5))]
        data = b"".join(requests)
        if self.rng.random() < 0.2:
            data = self.mutate(data, self.rng.randint(1, 4))
        sock, = self.open_sockets(1)
        self.send(sock, data)
        self.drain(sock, 0.2)
        self.end(sock)
        return "%d pipelined requests, %d bytes" % (len(requests), len(data))

    def other_method(self):
        """A method other than GET or HEAD: 405 with Allow, at once (401
        first without the right password; 429 while passwords wait)."""
        line, valid = self.auth_line()
        request = self.one_request(auth=line)
        while not request.startswith(tuple(m + b" " for m in self.METHODS[2:])):
            request = self.one_request(auth=line)
        sock, = self.open_sockets(1)
        self.send(sock, request)
        statuses, data, _ = self.answers(sock, 2)
        self.end(sock)
        has_body = b"Content-Length: 0\r\n" not in request and b"Content-Length" in request
        if valid is False and not has_body:  # a body is refused before the password is read
            if not statuses or not statuses[0].startswith((b"HTTP/1.1 401", b"HTTP/1.1 429")):
                self.findings.append("%r without the password answered %r" % (request[:60], data[:200]))
        elif valid is None:
            pass
        elif not statuses or not statuses[0].startswith(b"HTTP/1.1 405") or \
                b"\r\nallow: GET, HEAD\r\n" not in data.lower().replace(b"get, head", b"GET, HEAD"):
            self.findings.append("%r answered %r" % (request[:60], data[:200]))
        return "%r" % request.split(b"\r\n")[0][:40]

    @staticmethod
    def offers_monitoring(protocol):
        """Whether a Sec-WebSocket-Protocol value surely offers "monitoring"
        (None: too long to say; the exporter reads 255 bytes of it)."""
        if len(protocol) >= 255:
            return None
        return any(p.strip(" \t") == "monitoring" for p in protocol.split(","))

    def upgrade_is_right(self, path, protocol, valid):
        """Whether a websocket upgrade must be accepted (True), must not be
        (False), or may go either way (None). Only GET /ws offering
        "monitoring" with the right password (where one is asked) opens."""
        on_ws = path.split("?")[0] == "/ws"
        offered = self.offers_monitoring(protocol)
        if not on_ws or offered is False or valid is False:
            return False
        if offered is None or valid is None:
            return None
        if path.count("&") > 10:  # beyond the library's header pieces: closed, no answer
            return None
        # The library refuses lists it cannot read (empty elements, blanks
        # around a name) before the exporter sees them: only plain lists
        # must open.
        return True if re.fullmatch(r"[a-z-]+(, [a-z-]+)*", protocol) else None

    def check_upgrade(self, what, request, right, status, data):
        """A finding when a 101 came where none may, or none came where one
        must (a full relay table, 503, or a password check put off, 429,
        excepted)."""
        if right is False and status == 101:
            self.findings.append("%s: an upgrade was accepted: %r gave %r" % (what, request[:120], data[:200]))
        elif right is True and status not in (101, 503, 429):
            self.findings.append("%s: the relay's upgrade was refused: %r gave %r" %
                                 (what, request[:120], data[:200]))

    def upgrades(self):
        """Upgrade requests on any path, with any subprotocol value: only
        GET /ws offering "monitoring" may be answered 101."""
        path = self.rng.choice(["/", "/metrics", "/ws", "/probe?target=127.0.0.1", "/index.html"])
        if self.rng.random() < 0.2:
            right = False
            request = ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                       "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n" % path).encode() + \
                self.auth_line(right=True)[0] + b"\r\n"
        else:
            protocol = self.rng.choice(["", "monitoring", "http", "tavrin-probe", "http-only",
                                        "monitoring, tavrin-probe", "x" * 200])
            line, valid = self.auth_line()
            right = self.upgrade_is_right(path, protocol, valid)
            request = self.upgrade_request(protocol, path=path, auth=line)
        sock, = self.open_sockets(1)
        self.send(sock, request)
        status, data = self.first_answer(sock, 2)
        self.check_upgrade("upgrade", request, right, status, data)
        # Frames after it, in case it was.
        self.send(sock, self.frame(b"statscache"))
        self.end(sock)
        return "upgrade of %s: %s" % (path, status)

    def first_answer(self, sock, seconds):
        """The status of the server's first answer and its bytes so far
        (the head, and what came with it); status None when none came."""
        data = b""
        deadline = time.monotonic() + seconds
        try:
            while b"\r\n\r\n" not in data and time.monotonic() < deadline:
                sock.settimeout(max(0.01, deadline - time.monotonic()))
                piece = sock.recv(65536)
                if not piece:
                    break
                data += piece
        except OSError:
            pass
        m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
        return (int(m.group(1)) if m else None), data

    def credentials(self):
        """A request with a wrong, missing or mutated password: 401 with a
        Basic challenge (or 429 while passwords wait), never 200 or 101."""
        line, valid = self.auth_line(right=self.rng.random() < 0.15)
        kind = self.rng.randrange(4)
        if kind == 3:
            request = self.upgrade_request("monitoring", path="/ws?target=127.0.0.1:7081", auth=line)
        else:
            path = [b"/metrics", b"/probe?target=127.0.0.1:7081", b"/"][kind]
            request = self.rng.choice([b"GET ", b"HEAD "]) + path + b" HTTP/1.1\r\nHost: x\r\n" + \
                line + b"\r\n"
        sock, = self.open_sockets(1)
        self.send(sock, request)
        status, data = self.first_answer(sock, 5)
        self.end(sock)
        what = "credentials %r" % line[:60]
        if valid is False:
            if status in (200, 101):
                self.findings.append("%s: answered %d without the right password: %r" %
                                     (what, status, data[:200]))
            elif status == 401 and not re.search(rb"(?im)^www-authenticate: *basic ", data):
                self.findings.append("%s: 401 without a Basic challenge: %r" % (what, data[:300]))
            # A head the library cannot read (a folded line, say) may get
            # 400, or the connection closed without an answer.
            elif status not in (None, 400, 401, 429, 431):
                self.findings.append("%s: answered %r: %r" % (what, status, data[:200]))
        elif valid and kind == 0 and status not in (200, 429):
            self.findings.append("%s: the right password got %r: %r" % (what, status, data[:200]))
        return "%s: %s" % (what, status)

    # --- the relay, GET /ws?target= ----------------------------------------

    def page_frame(self):
        """A frame the page side of a relay sends: a good command, or one too
        large, a fragment never ended, binary, control frames, frames
        masked wrong."""
        kind = self.rng.randrange(6)
        if kind == 0:
            return self.frame(self.rng.choice([b"statscache", b"stats/system", b"x"]))
        if kind == 1:  # larger than a page's command may be
            return self.frame(b"s" * self.rng.choice([4096, 4097, 5000, 70000]),
                              opcode=self.rng.choice([1, 2]))
        if kind == 2:  # fragments, never finished
            data = self.frame(b"stats", fin=False)
            for _ in range(self.rng.randint(1, 40)):
                data += self.frame(b"f" * self.rng.choice([1, 100, 1000]), opcode=0, fin=False)
            return data
        if kind == 3:  # a frame declaring more than it sends
            return self.frame(b"statscache", declared=self.rng.choice([126, 4097, 2 ** 31, 2 ** 63]))
        return self.hostile_frame()

    @staticmethod
    def server_frames_of(data):
        """The complete unmasked frames in data: (opcode, payload) each."""
        frames, at = [], 0
        while at + 2 <= len(data):
            opcode, n = data[at] & 0x0F, data[at + 1] & 0x7F
            at += 2
            if n == 126:
                if at + 2 > len(data):
                    break
                n = struct.unpack("!H", data[at:at + 2])[0]
                at += 2
            elif n == 127:
                if at + 8 > len(data):
                    break
                n = struct.unpack("!Q", data[at:at + 8])[0]
                at += 8
            if at + n > len(data):
                break
            frames.append((opcode, data[at:at + n]))
            at += n
        return frames

    def stale_connections(self):
        """Closes connections that wait on the hostile appliance's port from
        an earlier case, so that the next accept is this case's."""
        self.listener.setblocking(False)
        try:
            while True:
                conn, _ = self.listener.accept()
                conn.close()
        except OSError:
            pass
        finally:
            self.listener.setblocking(True)

    def hostile_behind_relay(self, conn):
        """The hostile appliance's side of a relay: an odd handshake, then
        floods, endless frames or fragments, hostile frames or nothing.
        Returns its name and whether a text may reach the page."""
        request = b""
        conn.settimeout(3)
        while b"\r\n\r\n" not in request:
            piece = conn.recv(4096)
            if not piece:
                return "the relay hung up at once", False
            request += piece
        match = re.search(rb"(?im)^sec-websocket-key:\s*(\S+)", request)
        answer, what, ok = self.handshake_answer(match.group(1) if match else b"")
        kind = self.rng.randrange(5)
        conn.settimeout(0.5)
        deadline = time.monotonic() + self.rng.uniform(0.3, 1.5)
        try:
            conn.sendall(answer)
            if kind == 0:
                frames, sent = self.server_frames()
                conn.sendall(frames)
            elif kind == 1:
                sent = "a flood"
                burst = self.frame(self.DOCUMENT, masked=False) * 200
                while time.monotonic() < deadline:
                    conn.sendall(burst)
            elif kind == 2:
                sent = "a never-ending frame"
                conn.sendall(self.frame(b"", masked=False, declared=2 ** 62)[:10])
                while time.monotonic() < deadline:
                    conn.sendall(b"\0" * 65536)
            elif kind == 3:
                sent = "never-ending fragments"
                conn.sendall(self.frame(b"{", masked=False, fin=False))
                piece = self.frame(b" " * 4000, opcode=0, fin=False, masked=False)
                while time.monotonic() < deadline:
                    conn.sendall(piece * 16)
            else:
                sent = "nothing"
        except OSError:
            sent = "what it could"
        return "%s, then %s" % (what, sent), ok

    def relay(self):
        """A relay through GET /ws: odd subprotocol lists and targets, the
        page sending hostile frames, the hostile appliance behind it."""
        hostile = "127.0.0.1:%d" % APPLIANCE_PORT
        target = self.rng.choice([
            hostile, hostile, hostile, "127.0.0.1:7081", "[::1]:%d" % APPLIANCE_PORT,
            "192.0.2.1", "198.51.100.7:7081",            # refused by the allow-list
            "127.0.0.1:1", "127.0.0.1:0", "127.0.0.1:99999", "appliance.invalid",  # unreachable
            "a/b", "x" * 300, "", "%0d%0a", "127.0.0.1%00", "user@127.0.0.1", "\xff"])
        path = self.rng.choice(["/ws?target=" + target] * 6 + [
            "/ws", "/ws?target=%s&target=127.0.0.1:7081" % target, "/ws?" + "&" * 500 + "target=" + target,
            "/ws/?target=" + target, "/WS?target=" + target, "/wss?target=" + target])
        protocol = self.rng.choice([
            "monitoring", "monitoring", "monitoring", "", "chat", "chat, monitoring",
            "monitoring, chat", " monitoring ", "\tmonitoring", "MONITORING", "monitorin",
            "monitoringg", ",,monitoring,,", "monitoring;q=1", "x" * 300 + ",monitoring",
            ",".join(["chat"] * 60), "http-only"])
        if self.listener and self.rng.random() < 0.5:  # mostly a relay that opens
            target, path = hostile, "/ws?target=" + hostile
            protocol = self.rng.choice(["monitoring"] * 4 + [protocol])
        line, valid = self.auth_line()
        request = self.upgrade_request(protocol, path=path, auth=line)
        right = self.upgrade_is_right(path, protocol, valid)
        if self.rng.random() < 0.1:
            request, right = self.mutate(request, self.rng.randint(1, 4)), None
        if self.listener:
            self.stale_connections()
        sock, = self.open_sockets(1)
        self.send(sock, request)
        status, data = self.first_answer(sock, 5)
        what = "relay %r, %r: %s" % (path[:50], protocol[:20], status)
        self.check_upgrade("relay", request, right, status, data)
        if status != 101:
            self.end(sock)
            return what
        lazy = self.rng.random() < 0.3
        if lazy:  # a page that hardly reads
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        received = data[data.index(b"\r\n\r\n") + 4:]
        for _ in range(self.rng.randint(0, 3)):
            self.send(sock, self.page_frame())
        appliance, may_relay = "no appliance", True
        if self.listener and path.startswith("/ws?target=" + hostile) and target == hostile:
            self.listener.settimeout(3)
            try:
                conn, _ = self.listener.accept()
            except OSError:
                conn = None
            if conn:
                try:
                    appliance, may_relay = self.hostile_behind_relay(conn)
                except OSError as e:
                    appliance = "the appliance's socket failed: %s" % e
                for _ in range(self.rng.randint(0, 3)):
                    self.send(sock, self.page_frame())
                if not lazy:
                    received += self.read_all(sock, 1.0)
                conn.close()
        elif not lazy:
            received += self.read_all(sock, 0.3)
        frames = self.server_frames_of(received)
        texts = [f for f in frames if f[0] in (0, 1, 2)]
        if not may_relay and texts:
            self.findings.append("relay: texts reached the page after %s: %r" % (appliance, texts[0][1][:100]))
        for opcode, payload in frames:
            if opcode == 8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                self.closes[code] = self.closes.get(code, 0) + 1
        self.end(sock)
        return "%s, %s%s" % (what, appliance, ", a lazy page" if lazy else "")

    def read_all(self, sock, seconds):
        """What the server sends within seconds, or until it closes."""
        data = b""
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                sock.settimeout(max(0.01, deadline - time.monotonic()))
                piece = sock.recv(65536)
                if not piece:
                    break
                data += piece
        except OSError:
            pass
        return data

    # --- the TLS port ------------------------------------------------------

    def client_hello(self):
        """A ClientHello (made by Python's ssl) truncated, mutated, with
        lying record lengths or versions, or another record type."""
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.tls_context.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        hello = bytearray(outgoing.read())
        kind = self.rng.randrange(7)
        if kind == 0:
            data, what = bytes(hello[:self.rng.randint(1, len(hello) - 1)]), "truncated"
        elif kind == 1:
            data, what = self.mutate(bytes(hello), self.rng.randint(1, 10)), "mutated"
        elif kind == 2:  # the record's or the handshake's length lies
            at = self.rng.choice([3, 6, 7, 8])
            hello[at] = self.rng.getrandbits(8)
            data, what = bytes(hello), "a lying length at %d" % at
        elif kind == 3:  # record type and version
            hello[0] = self.rng.choice([0x14, 0x15, 0x17, 0x18, 0x80, 0xFF])
            hello[1:3] = self.rng.choice([b"\x02\x00", b"\x03\x00", b"\x03\x05", b"\xff\xff"])
            data, what = bytes(hello), "record type %d" % hello[0]
        elif kind == 4:  # an SSLv2 hello
            data, what = b"\x80\x2e\x01\x00\x02\x00\x15\x00\x00\x00\x10" + bytes(range(21)) + \
                bytes(16), "an SSLv2 hello"
        elif kind == 5:  # the hello, one byte at a time, then garbage
            data, what = bytes(hello) + bytes(self.rng.getrandbits(8) for _ in range(200)), \
                "a hello and garbage"
        else:
            data, what = bytes(hello) * self.rng.randint(2, 20), "repeated hellos"
        sock, = self.open_raw(1)
        if kind == 5:
            for at in range(0, len(data), 64):
                if not self.send(sock, data[at:at + 64]):
                    break
        else:
            self.send(sock, data)
        self.drain(sock, 0.2)
        self.end(sock)
        return "ClientHello: %s, %d bytes" % (what, len(data))

    def plain_to_tls(self):
        """Plain HTTP, with the right password, to the TLS port: no answer
        of the exporter's comes back in clear."""
        request = b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + self.auth_line(right=True)[0] + b"\r\n"
        sock, = self.open_raw(1)
        self.send(sock, request)
        _, data, _ = self.answers(sock, 1)
        self.end(sock)
        if b"tavrin_" in data or re.match(rb"HTTP/1\.[01] 200", data):
            self.findings.append("plain HTTP to the TLS port was answered: %r" % data[:200])
        return "plain HTTP to the TLS port: %r" % data[:30]

    def tls_then_garbage(self):
        """A good TLS handshake, maybe part of a request, then bytes that are
        no TLS record, written under the TLS layer."""
        sock, = self.open_sockets(1)
        if self.rng.random() < 0.5:
            self.send(sock, b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
        data = self.rng.choice([
            b"\x17\x03\x03\xff\xff" + bytes(self.rng.getrandbits(8) for _ in range(300)),
            b"\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00",   # a handshake message again
            b"\x15\x03\x03\x00\x02\x02\x28",                   # a fatal alert
            bytes(self.rng.getrandbits(8) for _ in range(self.rng.randint(1, 3000)))])
        try:
            socket.socket.sendall(sock, data)
        except OSError:
            pass
        self.drain(sock, 0.1)
        self.end(sock)
        return "TLS, then %d bytes of no record" % len(data)

    def long_head(self):
        size = self.rng.choice([1000, 3000, 5000, 9000, 20000, 70000])
        name = self.rng.choice([b"Cookie", b"X-Long", b"Authorization", b"Referer"])
        request = b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + name + b": " + b"v" * size + b"\r\n\r\n"
        sock, = self.open_sockets(1)
        self.send(sock, request)
        statuses, _, _ = self.answers(sock, 0.5)
        self.end(sock)
        return "%s of %d bytes: %r" % (name.decode(), size, statuses[:1])

    # --- the exporter's appliance door -------------------------------------

    DOCUMENT = b'{"network":{},"services":{},"system":{}}'

    def nested(self):
        depth = self.rng.choice([15, 16, 17, 100, 10000, 50000])
        opener, closer = self.rng.choice([(b'{"":', b"}"), (b"[", b"]"), (b'{"a":[', b"]}")])
        inner = self.rng.choice([b"0", self.DOCUMENT, b""])
        return opener * depth + inner + closer * self.rng.choice([depth, 0, depth // 2]), \
            "nested %d deep" % depth

    def server_frames(self):
        """What the hostile appliance sends after its handshake, and its name."""
        kind = self.rng.randrange(9)
        if kind == 0:
            text, what = self.nested()
            return self.frame(text, masked=False), what
        if kind == 1:  # a document over the size limit, or declared as one
            size = self.rng.choice([262145, 300000, 1 << 20])
            return self.frame(b" " * (size - len(self.DOCUMENT)) + self.DOCUMENT, masked=False), \
                "a document of %d bytes" % size
        if kind == 2:
            declared = self.rng.choice([2 ** 63 - 1, 2 ** 64 - 1, 2 ** 32, 262145])
            return self.frame(self.DOCUMENT, masked=False, declared=declared), \
                "a frame declaring %d bytes" % declared
        if kind == 3:  # masked, as no server may send
            return self.frame(self.DOCUMENT), "a masked document"
        if kind == 4:  # reserved opcodes and bits, control frames too long
            return b"".join(self.rng.choice([
                self.frame(self.DOCUMENT, opcode=self.rng.choice([3, 7, 11, 15]), masked=False),
                self.frame(self.DOCUMENT, rsv=self.rng.randint(1, 7), masked=False),
                self.frame(b"p" * 200, opcode=9, masked=False),
                self.frame(b"c", opcode=8, masked=False),
                self.frame(b"\xff\xfe", masked=False)]) for _ in range(self.rng.randint(1, 5))), \
                "hostile frames"
        if kind == 5:  # fragments, with pings between them, finished or not
            pieces = [self.DOCUMENT[i:i + 7] for i in range(0, len(self.DOCUMENT), 7)]
            data = b""
            for i, piece in enumerate(pieces):
                data += self.frame(piece, opcode=1 if i == 0 else 0, masked=False,
                                   fin=i == len(pieces) - 1 and self.rng.random() < 0.7)
                if self.rng.random() < 0.2:
                    data += self.frame(b"ping", opcode=9, masked=False)
            return data, "a document in %d fragments" % len(pieces)
        if kind == 6:  # a flood of small texts
            return self.frame(b"{}", masked=False) * self.rng.randint(100, 5000), "a flood of texts"
        if kind == 7:  # bytes mutated
            return self.mutate(self.frame(self.DOCUMENT, masked=False), self.rng.randint(1, 6)), \
                "a mutated document"
        return self.frame(self.DOCUMENT, masked=False), "a complete document"

    def handshake_answer(self, key):
        """The hostile appliance's answer to the exporter's handshake, its
        name, and whether a probe may succeed after it."""
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        head = [b"HTTP/1.1 101 Switching Protocols", b"Upgrade: websocket", b"Connection: Upgrade",
                b"Sec-WebSocket-Accept: " + accept]
        kind = self.rng.randrange(6)
        if kind == 0:
            status = self.rng.choice([301, 302, 303, 307, 308])
            # Followed, it would reach the appliance's real monitor.
            location = self.rng.choice([b"ws://127.0.0.1:7081/", b"ws://[::1]:7081/",
                                        b"http://127.0.0.1:7081/", b"/", b"ws://127.0.0.1:%d/"
                                        % APPLIANCE_PORT, b"", b"\0", b"x" * 3000])
            return (b"HTTP/1.1 %d Moved\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                    % (status, location)), "redirect %d to %r" % (status, location[:40]), False
        if kind == 1:
            protocol = self.rng.choice([b"monitoring\0junk", b"monitoring ", b" monitoring",
                                        b"MONITORING", b"monitoring, monitoring", b"", b"http-only",
                                        b"monitoring\r\nX-Injected: 1", b"m" * 3000,
                                        b"monitorin", b"monitoringg", b"\xffmonitoring"])
            ok = protocol in (b"monitoring ", b" monitoring")  # blanks around a value are no part of it
            return b"\r\n".join(head + [b"Sec-WebSocket-Protocol: " + protocol]) + b"\r\n\r\n", \
                "subprotocol %r" % protocol[:30], ok
        if kind == 2:
            variant = self.rng.choice([
                [b"HTTP/1.1 101 Switching Protocols", b"Sec-WebSocket-Protocol: monitoring"],
                head[:3] + [b"Sec-WebSocket-Accept: AAAA", b"Sec-WebSocket-Protocol: monitoring"],
                [b"HTTP/1.1 200 OK", b"Content-Length: 5", b"", b"hello"],
                [b"HTTP/1.0 101 Switching Protocols"] + head[1:] + [b"Sec-WebSocket-Protocol: monitoring"],
                [b"HTTP/1.1 100 Continue", b"", b"HTTP/1.1 101 Switching Protocols"] + head[1:],
                [b"HTTP/1.1 401 Unauthorized", b"WWW-Authenticate: Basic realm=x"],
                head + [b"Sec-WebSocket-Protocol: monitoring",
                        b"Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=99"],
            ])
            # Only the answers that are surely no monitor's are checked.
            ok = variant[0].startswith((b"HTTP/1.0 101", b"HTTP/1.1 100")) or len(variant) == 5
            return b"\r\n".join(variant) + b"\r\n\r\n", "odd handshake %r" % variant[0][:20], ok
        if kind == 3:
            lines = head + [b"Sec-WebSocket-Protocol: monitoring"] + \
                [b"X-%d: %s" % (i, b"v" * 100) for i in range(self.rng.choice([10, 100, 1000]))]
            return b"\r\n".join(lines) + b"\r\n\r\n", "a handshake of %d lines" % len(lines), True
        good = b"\r\n".join(head + [b"Sec-WebSocket-Protocol: monitoring"]) + b"\r\n\r\n"
        if kind == 4:
            return self.mutate(good, self.rng.randint(1, 8)), "a mutated handshake", True
        return good, "a good handshake", True

    def hostile_appliance(self):
        """A probe of the hostile appliance: the probe's answer must come in
        time, and must say failure when the handshake was no monitor's."""
        client, = self.open_sockets(1)
        timeout = self.rng.choice(["0.5", "1", "2", "5e-324"])
        self.stale_connections()
        self.send(client, b"GET /probe?target=127.0.0.1:%d&debug=true HTTP/1.1\r\nHost: x\r\n"
                  b"X-Prometheus-Scrape-Timeout-Seconds: %s\r\n%s\r\n"
                  % (APPLIANCE_PORT, timeout.encode(), self.auth_line(right=True)[0]))
        self.listener.settimeout(5)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            client.close()
            return "hostile appliance: no connection came"
        what = "hostile appliance"
        try:
            conn.settimeout(3)
            request = b""
            while b"\r\n\r\n" not in request:
                piece = conn.recv(4096)
                if not piece:
                    break
                request += piece
            match = re.search(rb"(?im)^sec-websocket-key:\s*(\S+)", request)
            answer, what, may_succeed = self.handshake_answer(match.group(1) if match else b"")
            frames, sent = b"", "nothing"
            if may_succeed or self.rng.random() < 0.5:
                frames, sent = self.server_frames()
            what = "hostile appliance: %s, then %s" % (what, sent)
            data = answer + frames
            if self.rng.random() < 0.2:  # in small pieces
                for at in range(0, min(len(data), 2000), 7):
                    conn.sendall(data[at:at + 7])
                    time.sleep(0.002)
                conn.sendall(data[2000:])
            else:
                conn.sendall(data)
        except OSError:
            may_succeed = True
        client.settimeout(float(timeout) + 10)
        try:
            response = http.client.HTTPResponse(client)
            response.begin()
            body = response.read().decode(errors="replace")
            if response.status != 200:
                self.findings.append("%s: the probe answered %d" % (what, response.status))
            elif not may_succeed and "\ntavrin_probe_success 0\n" not in body:
                self.findings.append("%s: the probe did not fail:\n%s" % (what, body[-1500:]))
        except (OSError, http.client.HTTPException) as e:
            self.findings.append("%s: no answer to the probe (%s)" % (what, e))
        finally:
            client.close()
            conn.close()
        return what

    WEBSOCKET_CASES = ("mutated_handshake", "odd_upgrade", "plain_http", "http2", "bad_frames",
                       "fragments", "huge_length", "slow_client", "flood", "dropped_mid_frame",
                       "many_connections", "garbage")
    HTTP_CASES = ("mutated_handshake", "odd_upgrade", "plain_http", "http2", "slow_client",
                  "many_connections", "garbage", "probe_query", "probe_query", "probe_query",
                  "pipelined", "pipelined", "other_method", "upgrades", "long_head",
                  "hostile_appliance", "hostile_appliance", "hostile_appliance",
                  "relay", "relay", "relay", "relay")
    TLS_CASES = ("garbage", "client_hello", "client_hello", "client_hello", "plain_to_tls",
                 "tls_then_garbage", "mutated_handshake", "odd_upgrade", "plain_http",
                 "slow_client", "many_connections", "probe_query", "pipelined", "other_method",
                 "upgrades", "long_head", "credentials", "credentials", "credentials",
                 "hostile_appliance", "relay", "relay", "relay")

    def round(self, cases):
        """cases cases drawn at random; their descriptions."""
        trail = []
        for _ in range(cases):
            name = self.rng.choice(self.cases)
            self.tally[name] = self.tally.get(name, 0) + 1
            trail.append("%s: %s" % (name, getattr(self, name)()))
        return trail


# --- the daemons under test ---------------------------------------------------

EXPORTER = "/usr/share/tavrinWS/bin/tavrin-exporter"
EXPORTER_PORT = 9781
TLS_PORT = 9782         # a second exporter, behind TLS and a password
TLS_DIR = "/tmp/netfuzz-web"
USER, PASSWORD = "prometheus", "fuzz-secret"
APPLIANCE_PORT = 17100  # the hostile appliance, in the appliance's loopback
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
SANITIZER_LINE = re.compile(r"Sanitizer|runtime error:")


class Exporter:
    """tavrin-exporter in the appliance of a running vigild, probing only the
    appliance's loopback addresses. With web_config (a path in the
    appliance), it serves TLS and asks for a password: context is then the
    client's SSL context and auth the right (user, password)."""

    def __init__(self, daemon, env=None, port=EXPORTER_PORT, web_config=None, context=None,
                 auth=None, flags=""):
        self.daemon = daemon
        self.port = port
        self.context = context
        self.auth = auth
        self.ERR = "/tmp/exporter-%d.err" % port
        flags = (" --web.config.file=%s" % web_config if web_config else "") + " " + flags
        self.process = daemon.app.spawn(
            "%s --web.listen-address=:%d --probe.allow=127.0.0.0/8 --probe.allow=::1/128 "
            "--probe.timeout=20%s > /dev/null 2> %s" % (EXPORTER, port, flags, self.ERR), env=env)

    def alive(self):
        return self.process.popen.poll() is None

    def err(self):
        try:
            with open("/proc/%d/fd/2" % self.process.pid, "rb") as f:
                return f.read().decode(errors="replace")
        except (OSError, AssertionError):
            return self.daemon.app.read(self.ERR) if self.daemon.app.exists(self.ERR) else ""

    def sanitizer_reports(self):
        return [line for line in self.err().split("\n") if SANITIZER_LINE.search(line)]

    def sockets(self, n):
        """n connections to the exporter, past the TLS handshake on the TLS port."""
        from vigild_fixture import sockets_in
        socks = sockets_in(self.daemon.app.pid, n, self.port)
        if self.context is None:
            return socks
        return [self.context.wrap_socket(s, server_hostname="127.0.0.1") for s in socks]

    def get(self, path, timeout=30, headers=None):
        """(status, body) of a plain GET inside the appliance, with the right
        password where one is asked, asked again while the answer is 429
        (passwords wait for their check)."""
        headers = dict(headers or {})
        if self.auth:
            headers["Authorization"] = "Basic " + base64.b64encode(
                ("%s:%s" % self.auth).encode()).decode()
        deadline = time.monotonic() + timeout
        while True:
            (sock,) = self.sockets(1)
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
            sock.settimeout(timeout)
            connection.sock = sock
            try:
                connection.request("GET", path, headers=headers)
                response = connection.getresponse()
                status, body = response.status, response.read().decode(errors="replace")
            finally:
                connection.close()
            if status != 429 or time.monotonic() > deadline:
                return status, body
            time.sleep(0.2)  # a client's pause before it asks again

    def wait_listening(self, timeout=30):
        from vigild_fixture import sockets_in, wait_for

        def accepts():
            try:
                sockets_in(self.daemon.app.pid, 1, self.port)[0].close()
                return True
            except OSError:
                return False
        wait_for(accepts, timeout, 0.05, "the exporter does not listen on port %d" % self.port)


def vigild_health(daemon):
    """A normal websocket client asks for the cache and gets a statistics
    document (one the collector emitted)."""
    async def ask():
        async with daemon.connect(open_timeout=30, close_timeout=5) as ws:
            await ws.send("statscache")
            return await asyncio.wait_for(ws.recv(), 30)
    text = asyncio.run(ask())
    if text not in daemon.documents():
        raise AssertionError("answer is no document the collector emitted: %r" % text[:200])


def exporter_health(exporter):
    """/metrics answers, and a probe of the appliance's vigild succeeds in
    time (a 10 s time-out; vigild answers in milliseconds)."""
    status, body = exporter.get("/metrics", timeout=10)
    if status != 200 or "# TYPE " not in body:
        raise AssertionError("/metrics answered %d: %r" % (status, body[:200]))
    began = time.monotonic()
    status, body = exporter.get("/probe?target=127.0.0.1:7081", timeout=15,
                                headers={"X-Prometheus-Scrape-Timeout-Seconds": "10.5"})
    if status != 200 or "\ntavrin_probe_success 1\n" not in "\n" + body:
        raise AssertionError("a probe of vigild answered %d after %.1f s: %r" %
                             (status, time.monotonic() - began, body[:300]))


def run(daemons, health, fuzzer, seconds, rounds, cases=4, say=print):
    """Rounds of cases until seconds or rounds run out; after each round the
    daemons (objects with alive, sanitizer_reports and err) must be alive,
    with no sanitizer report, and the health check must pass. Returns (rounds
    run, a description of the fault or None)."""
    began = time.monotonic()
    trail = []
    done = 0
    while done < rounds and time.monotonic() - began < seconds:
        done += 1
        trail += ["round %d: %s" % (done, what) for what in fuzzer.round(cases)]
        fault = None
        if fuzzer.findings:
            fault = "wrong answers: " + "; ".join(fuzzer.findings)
        for daemon in daemons if not fault else ():
            if not daemon.alive():
                fault = "%s ended" % type(daemon).__name__
            elif daemon.sanitizer_reports():
                fault = "a sanitizer reported a fault in %s" % type(daemon).__name__
            if fault:
                break
        if not fault:
            try:
                health()
            except Exception as e:  # noqa: BLE001 -- any failure of the check is the finding
                fault = "health check failed: %s: %s" % (type(e).__name__, e)
        if fault:
            say("\n".join(trail[-3 * cases:]))
            say("FAULT after round %d: %s" % (done, fault))
            for daemon in daemons:
                say(daemon.err()[-4000:])
            return done, fault
    return done, None


def tls_exporter(daemon, env, say):
    """A second exporter on TLS_PORT with a web configuration: TLS with a
    certificate of the test's own CA, one user with a bcrypt password (cost
    4, so that wrong passwords are checked rather than put off). Returns the
    Exporter and the CA's folder on the host (to remove)."""
    from tls_fixture import Pki, bcrypt, web_config
    pki = Pki()
    for name in ("ca.crt", "server.crt", "server.key"):
        daemon.app.write("%s/%s" % (TLS_DIR, name), pki.text(name),
                         0o600 if name.endswith(".key") else 0o644)
    daemon.app.write(TLS_DIR + "/web.yml", web_config({USER: bcrypt(PASSWORD, cost=4)}))
    context = ssl.create_default_context(cafile=pki.path("ca.crt"))
    exporter = Exporter(daemon, env, TLS_PORT, TLS_DIR + "/web.yml", context, (USER, PASSWORD))
    say("netfuzz: the TLS exporter on port %d, user %s" % (TLS_PORT, USER))
    return exporter, pki


# --- the receiver side of push mode -------------------------------------------

RECEIVER_PORT = 17200      # the hostile receiver, plain http, in the appliance's loopback
TLS_RECEIVER_PORT = 17201  # the same over TLS, with the test's own CA
PUSH_PORTS = (9783, 9784)  # the pushing exporters' own ports (plain, https)
PUSH_BACKLOG = 200         # probes a pusher keeps (--push.backlog / --push.interval)
PUSH_FLAGS = ("--push.target=127.0.0.1:7081 --push.interval=300ms --push.backlog=60s "
              "--push.instance=netfuzz --push.url=")
GOOD_ANSWER = b"HTTP/1.1 204 No Content\r\n\r\n"
# Retry-After values: small valid ones (a valid huge one is waited for up to
# the back-off's cap of 5 minutes, which a round cannot wait; the unit tests
# read those) and invalid ones, which are ignored.
RETRY_AFTER = [b"0", b"1", b"2", b"3", b" 1 ", b"-1", b"1.5", b"1e99", b"soon", b"",
               b"99999999999999999999999.5", b"Sun, 06 Nov 1994 08:49:37 GMT",
               b"Sunday, 06-Nov-94 08:49:37 GMT", b"Sun Nov  6 08:49:37 1994",
               b"Sun, 06 Nov 1994 08:49:37 UTC", b"\xff\xfe", b"1\r\nX-Injected: 1"]
CHUNK_SIZES = [b"80000000", b"ffffffff80000000", b"7fffffff", b"100000000", b"-1", b"zz",
               b"f" * 40, b"0x10", b"", b" 5", b"5 ; ext=1", b"1" * 17, b"00000000000000001"]


def read_request(conn, buffer):
    """(one request's bytes, what came after) from conn, or (None, b"") at
    its end; the body is read by Content-Length."""
    while b"\r\n\r\n" not in buffer:
        if len(buffer) > 1 << 20:
            return None, b""
        data = conn.recv(65536)
        if not data:
            return None, b""
        buffer += data
    head, _, rest = buffer.partition(b"\r\n\r\n")
    match = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    length = int(match.group(1)) if match else 0
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            return None, b""
        rest += data
    return head + b"\r\n\r\n" + rest[:length], rest[length:]


class HostileReceiver:
    """The receiver the pushing exporters send to: a listening socket in the
    appliance, each connection served on a thread of its own. Cases queue
    behaviours: for the next connection accepted (on_accept: TLS garbage, a
    certificate of another CA or for another name) or the next request
    (on_request: an answer's bytes, trickled, endless, silence, a reset, a
    request held until released). A request with nothing queued gets 204, as
    a receiver that behaves."""

    def __init__(self, listener, contexts=None):
        self.listener = listener
        self.contexts = contexts  # {"good"|"foreign"|"wrong-name": SSLContext} over TLS
        self.lock = threading.Lock()
        self.on_accept, self.on_request = [], []
        self.release = threading.Event()
        self.stopping = False
        self.connections = 0
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def queue(self, on_request=(), on_accept=()):
        with self.lock:
            self.on_request += list(on_request)
            self.on_accept += list(on_accept)

    def pending(self):
        with self.lock:
            return len(self.on_request) + len(self.on_accept)

    def clear(self):
        with self.lock:
            self.on_request, self.on_accept = [], []
        self.release.set()

    def pop(self, which):
        with self.lock:
            return which.pop(0) if which else None

    def stop(self):
        self.stopping = True
        self.clear()

    def accept_loop(self):
        self.listener.settimeout(0.5)
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        try:
            conn.settimeout(30)
            behaviour = self.pop(self.on_accept)
            if self.contexts is not None:
                if behaviour and behaviour[0] == "tls-garbage":
                    conn.sendall(behaviour[1])
                    return
                which = behaviour[1] if behaviour and behaviour[0] == "certificate" else "good"
                conn = self.contexts[which].wrap_socket(conn, server_side=True)
            buffer = b""
            while not self.stopping:
                request, buffer = read_request(conn, buffer)
                if request is None:
                    return
                behaviour = self.pop(self.on_request) or ("answer", GOOD_ANSWER, False)
                if not self.act(conn, behaviour):
                    return
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def act(self, conn, behaviour):
        """Carries out a behaviour on a connection; False when it is to close."""
        kind, args = behaviour[0], behaviour[1:]
        if kind == "answer":
            conn.sendall(args[0])
            return not args[1]
        if kind == "trickle":
            data, seconds = args
            pieces = max(1, min(len(data), 40))
            step = -(-len(data) // pieces)
            for i in range(0, len(data), step):
                conn.sendall(data[i:i + step])
                time.sleep(seconds / pieces)
            return True
        if kind == "endless":
            conn.sendall(b"HTTP/1.1 200 OK\r\n")
            end = time.monotonic() + args[0]
            while time.monotonic() < end:
                conn.sendall(args[1])
                time.sleep(0.01)
            return False
        if kind == "silence":
            time.sleep(args[0])
            return False
        if kind == "hold":
            self.release.clear()
            self.release.wait(30)
            return False
        if kind == "reset":
            conn.sendall(args[0])
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        raise ValueError(kind)


class PushExporter(Exporter):
    """A push-mode exporter in the appliance, sending to a HostileReceiver."""

    def __init__(self, daemon, env, port, url, extra=""):
        self.url, self.extra, self.env = url, extra, env
        super().__init__(daemon, env, port, flags=PUSH_FLAGS + url + " " + extra)

    def metrics(self):
        status, body = self.get("/metrics", timeout=10)
        if status != 200:
            raise AssertionError("/metrics answered %d" % status)
        out = {}
        for line in body.split("\n"):
            if line.startswith("tavrin_exporter_push_"):
                name, _, value = line.rpartition(" ")
                out[name] = float(value)
        return out


class PushFuzzer(Fuzzer):
    """Hostile answers to the pushing exporters, one HostileReceiver each
    (plain http and https). A case queues behaviours on one receiver and
    waits until a request of its exporter has met them."""

    PUSH_CASES = ["garbage_answer", "huge_headers", "endless_headers", "interim_storm",
                  "bad_chunking", "trickled_body", "silence", "reset", "redirect",
                  "odd_status", "retry_after", "mutated_answer", "tls_garbage",
                  "wrong_certificate", "sigterm_while_held"]

    def __init__(self, rng, pushers, receivers, watched, say):
        super().__init__(rng, None, 0, [], cases=self.PUSH_CASES)
        self.pushers, self.receivers, self.watched, self.say = pushers, receivers, watched, say
        self.unreached = 0  # cases whose behaviours no request met in time

    def pick(self, tls_only=False):
        i = 1 if tls_only else self.rng.randrange(2)
        return i, self.receivers[i]

    def met(self, receiver, seconds=30):
        """Waits until the queued behaviours were carried out."""
        deadline = time.monotonic() + seconds
        while receiver.pending() and time.monotonic() < deadline:
            time.sleep(0.05)
        if receiver.pending():
            receiver.clear()
            self.unreached += 1
            return " (not reached)"
        return ""

    def answer_case(self, data, close=None, what=""):
        i, r = self.pick()
        r.queue([("answer", data, self.rng.random() < 0.5 if close is None else close)])
        return "%s%s: %r%s" % (("plain", "tls")[i], what, data[:80], self.met(r))

    def garbage_answer(self):
        n = self.rng.choice([1, 16, 300, 5000])
        return self.answer_case(bytes(self.rng.getrandbits(8) for _ in range(n)))

    def huge_headers(self):
        size = self.rng.choice([9000, 70000, 1 << 20])
        many = self.rng.random() < 0.5
        head = (b"X-A: b\r\n" * (size // 8)) if many else (b"X-Big: " + b"a" * size + b"\r\n")
        return self.answer_case(b"HTTP/1.1 204 X\r\n" + head + b"\r\n", True, " %d bytes" % size)

    def endless_headers(self):
        i, r = self.pick()
        seconds = self.rng.choice([1, 6])
        r.queue([("endless", seconds, self.rng.choice([b"X: y\r\n", b"X: " + b"z" * 1000]))])
        return "%s for %d s%s" % (("plain", "tls")[i], seconds, self.met(r))

    def interim_storm(self):
        n = self.rng.choice([1, 5, 100, 3000])
        interim = b"".join(self.rng.choice([b"HTTP/1.1 100 Continue\r\n\r\n",
                                            b"HTTP/1.1 102 Processing\r\n\r\n",
                                            b"HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"])
                           for _ in range(n))
        final = self.rng.choice([GOOD_ANSWER, b"HTTP/1.1 500 X\r\nContent-Length: 0\r\n\r\n",
                                 b"HTTP/1.1 101 Switching Protocols\r\n\r\n", b""])
        return self.answer_case(interim + final, None, " %d interim" % n)

    def bad_chunking(self):
        status = self.rng.choice([b"200", b"204", b"500", b"400"])
        size = self.rng.choice(CHUNK_SIZES)
        body = b"x" * self.rng.choice([0, 5, 4096])
        tail = self.rng.choice([b"", b"\r\n0\r\n\r\n", b"\r\n", b"0\r\n\r\n"])
        return self.answer_case(b"HTTP/1.1 " + status + b" X\r\nTransfer-Encoding: chunked\r\n\r\n"
                                + size + b"\r\n" + body + tail)

    def trickled_body(self):
        i, r = self.pick()
        data = self.rng.choice([GOOD_ANSWER, b"HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" +
                                b"y" * 400, b"HTTP/1.1 503 X\r\nTransfer-Encoding: chunked\r\n\r\n"
                                b"5\r\nhello\r\n0\r\n\r\n"])
        seconds = self.rng.choice([0.5, 2, 7])  # past the 5 s of a request's time-out
        r.queue([("trickle", data, seconds)])
        return "%s over %g s: %r%s" % (("plain", "tls")[i], seconds, data[:40], self.met(r))

    def silence(self):
        i, r = self.pick()
        seconds = self.rng.choice([0.2, 2, 7])
        r.queue([("silence", seconds)])
        return "%s for %g s%s" % (("plain", "tls")[i], seconds, self.met(r))

    def reset(self):
        i, r = self.pick()
        part = GOOD_ANSWER[:self.rng.randrange(len(GOOD_ANSWER))]
        r.queue([("reset", part)])
        return "%s after %r%s" % (("plain", "tls")[i], part, self.met(r))

    def redirect(self):
        status = self.rng.choice([b"301", b"302", b"303", b"307", b"308"])
        location = self.rng.choice([b"", b"Location: http://192.0.2.1/x\r\n",
                                    b"Location: " + b"/" * 5000 + b"\r\n",
                                    b"Location: \xff\x00\x1b[31m\r\n"])
        return self.answer_case(b"HTTP/1.1 " + status + b" X\r\n" + location +
                                b"Content-Length: 0\r\n\r\n")

    def odd_status(self):
        line = self.rng.choice([b"HTTP/1.1 %d X" % self.rng.randint(100, 599),
                                b"HTTP/1.1 4294967496 OK", b"HTTP/1.1 -4294966892 X",
                                b"HTTP/1.1 0 X", b"HTTP/1.1 99 X", b"HTTP/1.1 600 X",
                                b"HTTP/1.1 2000 X", b"HTTP/1.1 20 OK", b"HTTP/2 200",
                                b"HTTP/1.1 200", b"HTTP/1.0 204 X", b"HTTP/1.1  204 X",
                                b"http/1.1 204 X", b"HTTP/1.1 204\tX"])
        return self.answer_case(line + b"\r\nContent-Length: 0\r\n\r\n")

    def retry_after(self):
        status = self.rng.choice([b"429", b"503", b"500", b"200"])
        value = self.rng.choice(RETRY_AFTER)
        if self.rng.random() < 0.3:
            value = email.utils.formatdate(time.time() + self.rng.uniform(-5, 3),
                                           usegmt=True).encode()
        return self.answer_case(b"HTTP/1.1 " + status + b" X\r\nRetry-After: " + value +
                                b"\r\nContent-Length: 0\r\n\r\n")

    def mutated_answer(self):
        good = self.rng.choice([GOOD_ANSWER, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                                b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                b"2\r\nok\r\n0\r\n\r\n"])
        return self.answer_case(self.mutate(good, self.rng.randint(1, 4)))

    def force_new_connection(self, r):
        """The kept connection closes after its next answer."""
        r.queue([("answer", GOOD_ANSWER, True)])

    def tls_garbage(self):
        _, r = self.pick(tls_only=True)
        data = self.rng.choice([bytes(self.rng.getrandbits(8) for _ in range(64)),
                                b"HTTP/1.1 200 OK\r\n\r\n", b"\x16\x03\x03\x00\x05hello",
                                b"\x15\x03\x03\x00\x02\x02\x28", b"\x16\x03\x03\xff\xff" + b"A" * 300])
        self.force_new_connection(r)
        r.queue(on_accept=[("tls-garbage", data)])
        return "%r%s" % (data[:40], self.met(r))

    def wrong_certificate(self):
        _, r = self.pick(tls_only=True)
        which = self.rng.choice(["foreign", "wrong-name"])
        self.force_new_connection(r)
        r.queue(on_accept=[("certificate", which)])
        return which + self.met(r)

    def sigterm_while_held(self):
        i, r = self.pick()
        r.queue([("hold",)])
        note = self.met(r)
        pusher = self.pushers[i]
        if note:
            return "%s%s" % (("plain", "tls")[i], note)
        began = time.monotonic()
        pusher.process.signal(signal.SIGTERM)
        try:
            status, _, _ = pusher.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pusher.process.kill()
            self.findings.append("SIGTERM did not end the pusher while a request was held")
            status = None
        took = time.monotonic() - began
        r.clear()
        if status not in (0, None):
            self.findings.append("the pusher ended with status %s on SIGTERM" % status)
        reports = pusher.sanitizer_reports()
        if reports:
            self.findings.append("sanitizer: " + "; ".join(reports[:3]))
        # A new one in its place.
        fresh = PushExporter(pusher.daemon, pusher.env, pusher.port, pusher.url, pusher.extra)
        fresh.wait_listening()
        self.watched[self.watched.index(pusher)] = fresh
        self.pushers[i] = fresh
        return "%s ended in %.2f s" % (("plain", "tls")[i], took)


def push_health(pushers, receivers, last, seconds=60):
    """Once the receivers behave, every pusher's backlog drains and a
    request succeeds; its counters never went back and its backlog stays in
    its bounds. last holds each pusher's series of the previous check."""
    for r in receivers:
        r.clear()
    for i, p in enumerate(pushers):
        start = p.metrics()
        success = 'tavrin_exporter_push_requests_total{outcome="success"}'
        deadline = time.monotonic() + seconds
        while True:
            m = p.metrics()
            if m["tavrin_exporter_push_backlog_probes"] == 0 and m[success] > start[success]:
                break
            if time.monotonic() > deadline:
                raise AssertionError("pusher %d: the backlog did not drain once the receiver "
                                     "behaved: %s" % (i, m))
            time.sleep(0.2)
        for name, value in m.items():
            if not value >= 0:
                raise AssertionError("pusher %d: %s is %r" % (i, name, value))
            before = last.get((p.port, p.process.pid), {}).get(name)
            if name.endswith("_total") and before is not None and value < before:
                raise AssertionError("pusher %d: %s went from %g to %g" % (i, name, before, value))
        if m["tavrin_exporter_push_backlog_probes"] > PUSH_BACKLOG:
            raise AssertionError("pusher %d: backlog of %g probes" % (
                i, m["tavrin_exporter_push_backlog_probes"]))
        last[(p.port, p.process.pid)] = m


def listening_in(pid, port):
    """A socket listening on 127.0.0.1:port in the network namespace of
    process pid (the appliance's loopback), where this fuzzer plays the
    appliance or the receiver."""
    from fleet import in_namespace

    def make():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", port))
        sock.listen(64)
        return sock
    return in_namespace(pid, make)


def push_part(daemon, env, rng, watched, say, pkis, receivers):
    """The receiver side of push mode: a hostile receiver over http and one
    over https (the test's own CA, and certificates of another CA and for
    another name to offer instead), and an exporter pushing to each every
    300 ms. Returns the fuzzer and its health check."""
    from tls_fixture import Pki
    pki = Pki()
    pkis.append(pki)
    pki.ca("other")
    pki.server("foreign", ca="other")
    pki._signed("wrong-name", "/CN=elsewhere.example",
                "subjectAltName=DNS:elsewhere.example\nextendedKeyUsage=serverAuth\n", "ca")
    contexts = {}
    for which, name in (("good", "server"), ("foreign", "foreign"), ("wrong-name", "wrong-name")):
        contexts[which] = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        contexts[which].load_cert_chain(pki.path(name + ".crt"), pki.path(name + ".key"))

    receivers += [HostileReceiver(listening_in(daemon.app.pid, RECEIVER_PORT)),
                  HostileReceiver(listening_in(daemon.app.pid, TLS_RECEIVER_PORT), contexts)]
    daemon.app.write("/tmp/netfuzz-push-ca.crt", pki.text("ca.crt"))
    pushers = [PushExporter(daemon, env, PUSH_PORTS[0],
                            "http://127.0.0.1:%d/api/v1/write" % RECEIVER_PORT),
               PushExporter(daemon, env, PUSH_PORTS[1],
                            "https://127.0.0.1:%d/api/v1/write" % TLS_RECEIVER_PORT,
                            "--push.ca-file=/tmp/netfuzz-push-ca.crt")]
    for p in pushers:
        p.wait_listening()
        watched.append(p)
    say("netfuzz: pushers on ports %d (http) and %d (https) to hostile receivers on %d and %d" %
        (PUSH_PORTS + (RECEIVER_PORT, TLS_RECEIVER_PORT)))
    fuzzer = PushFuzzer(rng, pushers, receivers, watched, say)
    last = {}
    return fuzzer, lambda: push_health(fuzzer.pushers, receivers, last)


PARTS = ("vigild", "exporter", "tls", "push")


def fuzz(only, seconds, rounds, cases, state, say=print):
    """Fuzzes vigild, then the exporter's plain HTTP port, then a second
    exporter's TLS port (when built), for seconds in all, in one appliance;
    only, when given, names the parts (of PARTS) to fuzz. Returns a
    description of the first fault, or None."""
    from vigild_fixture import PORT, Daemon, raise_fd_limit, sockets_in
    import appliance

    raise_fd_limit()
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = {"ASAN_OPTIONS": asan + ":quarantine_size_mb=16"}
    exporter_built = os.path.exists(os.path.join(appliance.BIN, "tavrin-exporter"))
    if isinstance(only, str):
        only = [only]
    parts = [p for p in PARTS if not only or p in only]
    if not exporter_built and parts != ["vigild"]:
        say("netfuzz: no tavrin-exporter in %s, only vigild is fuzzed" % appliance.BIN)
        parts = [p for p in parts if p == "vigild"]
    rng = random.Random(state)
    pkis = []
    receivers = []
    listener = None
    try:
        with Daemon(env=env) as daemon:
            daemon.wait_listening()
            daemon.wait_out(r"^Router got \d+$", 60)
            watched = [daemon]
            for part in parts:
                share = seconds / len(parts)
                if part == "vigild":
                    fuzzer = Fuzzer(rng, lambda n: sockets_in(daemon.app.pid, n, PORT), PORT,
                                    ["monitoring", "http-only", "", "nonsense"])
                    health = lambda: vigild_health(daemon)  # noqa: E731
                elif part == "push":
                    fuzzer, health = push_part(daemon, env, rng, watched, say, pkis, receivers)
                    health()
                else:
                    if listener is None:
                        listener = listening_in(daemon.app.pid, APPLIANCE_PORT)
                    if part == "exporter":
                        exporter = Exporter(daemon, env)
                        fuzzer_args = dict(cases=Fuzzer.HTTP_CASES)
                    else:
                        exporter, pki = tls_exporter(daemon, env, say)
                        pkis.append(pki)
                        fuzzer_args = dict(cases=Fuzzer.TLS_CASES, auth=exporter.auth,
                                           tls_context=exporter.context,
                                           open_raw=lambda n: sockets_in(daemon.app.pid, n, TLS_PORT))
                    exporter.wait_listening()
                    watched.append(exporter)
                    fuzzer = Fuzzer(rng, exporter.sockets, exporter.port, ["", "monitoring"],
                                    listener=listener, **fuzzer_args)

                    def health(exporter=exporter):
                        exporter_health(exporter)
                        vigild_health(daemon)
                    # The first round's cases find the exporter ready (and
                    # the right password remembered).
                    health()
                done, fault = run(watched, health, fuzzer, share, rounds, cases, say)
                say("netfuzz: %d rounds of %d cases against %s, %s" %
                    (done, cases, part, "FAULT: " + fault if fault else "no fault"))
                say("netfuzz: cases against %s: %s" % (part, ", ".join(
                    "%s %d" % item for item in sorted(fuzzer.tally.items()))))
                if part == "push":
                    say("netfuzz: push cases no request met in time: %d; connections the "
                        "receivers accepted: %s" % (fuzzer.unreached, ", ".join(
                            str(r.connections) for r in receivers)))
                if fuzzer.closes:
                    say("netfuzz: close codes the relays' pages got on %s: %s" % (part, ", ".join(
                        "%s %d" % item for item in sorted(fuzzer.closes.items(), key=str))))
                if fault:
                    return fault
    finally:
        for r in receivers:
            r.stop()
            r.listener.close()
        if listener is not None:
            listener.close()
        for pki in pkis:
            pki.close()
    return None


def run_for_test(test, parts, seconds, state):
    """A ctest's run: parts for seconds from state, each line printed; the
    test fails with the last lines when a fault was found."""
    print("netfuzz: random state %d, %.0f s (replay: fuzz/netfuzz.py%s --random-state %d "
          "--seconds %.0f)" % (state, seconds, "".join(" --only " + p for p in parts), state,
                               seconds), flush=True)
    lines = []

    def say(line):
        lines.append(line)
        print(line, flush=True)
    fault = fuzz(parts, seconds, 100000, 4, state, say)
    test.assertIsNone(fault, "\n".join(lines[-40:]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60,
                        help="how long in all (default 60), shared between the daemons")
    parser.add_argument("--rounds", type=int, default=100000, help="at most this many rounds each")
    parser.add_argument("--cases", type=int, default=4, help="cases per round (default 4)")
    parser.add_argument("--random-state", type=int, default=None,
                        help="the random state (default: drawn, and printed)")
    parser.add_argument("--only", choices=PARTS, action="append",
                        help="fuzz only this part (vigild, the exporter's plain port, its TLS "
                             "port, the receiver side of push mode); may be given more than once")
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"),
                        help="folder of the built programs (default build/bin, the sanitizer build)")
    args = parser.parse_args()
    state = args.random_state if args.random_state is not None else \
        random.SystemRandom().getrandbits(32)
    print("netfuzz: random state %d (replay: fuzz/netfuzz.py --random-state %d)" % (state, state),
          flush=True)
    os.environ["APPLIANCE_BIN"] = os.path.abspath(args.bin)  # read when appliance.py loads
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    sys.path.insert(0, os.path.join(ROOT, "tests", "appliance"))
    fault = fuzz(args.only, args.seconds, args.rounds, args.cases, state,
                 lambda line: print(line, flush=True))
    return 1 if fault else 0


if __name__ == "__main__":
    sys.exit(main())
