"""remote_write_receiver.py -- a small Prometheus remote-write receiver for the
push tests and scripts/bench-push: it answers each request with the status the
test asks for, decodes what it accepted, and counts the bytes on the wire.

    /usr/bin/python3 remote_write_receiver.py PORT [--address 127.0.0.1] [--count-only]
                                              [--tls CERT KEY] [--close MODE]

POST /api/v1/write       a remote-write request: answered with the next status
                         of the plan (default 204); a 2xx request is decoded
                         (snappy, then the WriteRequest of exporter/push/remote.proto)
                         and kept, unless --count-only.
GET /plan?status=S&count=N  the next N requests get status S (count omitted:
                         every request from now on); a 4xx or 5xx answer's body
                         is "refused by plan: S" and a second line; a 3xx
                         answer has a Location (REDIRECT_TO); status 0
                         never answers. Also: &interim=K sends K interim
                         answers (100, 102, 103, ...) first; &retry_after=V
                         adds Retry-After: V; &raw=NAME answers with RAW[NAME]
                         instead, and closes.
GET /connection?close=MODE  what a connection does between requests: "keep"
                         (the default), "after-answer" (closes each after its
                         answer, saying nothing), "idle" with &seconds=S
                         (closes one idle S seconds), or "on-reuse" (a second
                         request on a connection is read, neither answered nor
                         kept, and the connection closed).
GET /requests            JSON: every request, in order: {"status", "connection"
                         (a number per connection), "time" (when it came), "headers",
                         "bytes" (request line, headers and body), "body"
                         (base64 of the compressed body), "samples"
                         ([labels, value, timestamp] of an accepted request)}.
GET /totals              JSON by User-Agent: requests, bytes (request line,
                         headers and body), body bytes, and the receiver's own
                         answer times (median, maximum, in seconds).

--tls serves https with that certificate (TLS 1.3 hands out session tickets,
so a client can resume). Prints "ready" once it listens. Reads the requests itself (asyncio streams),
so that the bytes counted are those that came over the connection.
"""

import argparse
import asyncio
import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO = os.path.join(HERE, "..", "exporter", "push", "remote.proto")
REDIRECT_TO = "http://192.0.2.1/elsewhere"
# Answers that are not what they seem: a status that atoi reads as 200 or as
# 404, a chunk size whose low 32 bits are 0x80000000.
RAW = {
    "status-4294967496": b"HTTP/1.1 4294967496 OK\r\nContent-Length: 0\r\n\r\n",
    "status-negative": b"HTTP/1.1 -4294966892 X\r\nContent-Length: 0\r\n\r\n",
    "chunk-80000000": b"HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\n" +
                      b"x" * 4096,
    "not-http": b"SSH-2.0-OpenSSH_9.2\r\n",
}
INTERIM = [b"100 Continue", b"102 Processing", b"103 Early Hints"]


def remote_pb2():
    """The WriteRequest classes, generated from exporter/push/remote.proto."""
    out = tempfile.mkdtemp(prefix="remote-pb2-")
    subprocess.run(["protoc", "--proto_path=" + os.path.dirname(PROTO), "--python_out=" + out,
                    os.path.basename(PROTO)], check=True)
    sys.path.insert(0, out)
    import remote_pb2 as module  # noqa: E402
    return module


def decode(body, pb2):
    import snappy
    request = pb2.WriteRequest()
    request.ParseFromString(snappy.uncompress(body))
    samples = []
    for ts in request.timeseries:
        labels = {label.name: label.value for label in ts.labels}
        for s in ts.samples:
            samples.append([labels, s.value, s.timestamp])
    return samples


class Receiver:
    def __init__(self, count_only):
        self.count_only = count_only
        self.pb2 = None if count_only else remote_pb2()
        self.plan = []          # [status, remaining count or None, extras]
        self.requests = []
        self.totals = {}
        self.close = "keep"
        self.idle_seconds = None
        self.connections = 0

    def next_status(self):
        while self.plan:
            status, count, extras = self.plan[0]
            if count is None:
                return status, extras
            if count > 0:
                self.plan[0][1] -= 1
                return status, extras
            self.plan.pop(0)
        return 204, {}

    async def handle(self, reader, writer):
        self.connections += 1
        connection = self.connections
        answered = 0
        try:
            while True:
                wait = self.idle_seconds if self.close == "idle" and answered else None
                try:
                    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), wait)
                except asyncio.TimeoutError:
                    return
                started = time.monotonic()
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    if line:
                        name, value = line.split(":", 1)
                        headers[name.strip().lower()] = value.strip()
                length = int(headers.get("content-length", "0"))
                body = await reader.readexactly(length) if length else b""
                if method == "POST" and answered and self.close == "on-reuse":
                    # Taken by nobody: as if the connection had closed just
                    # before the request came.
                    return
                status, answer, kind, extras = self.answer(method, target, headers, head, body,
                                                           connection)
                if status == 0:
                    # Planned silence: the request is kept, never answered.
                    await asyncio.sleep(3600)
                if extras.get("raw"):
                    writer.write(RAW[extras["raw"]])
                    await writer.drain()
                    return
                for i in range(int(extras.get("interim", 0))):
                    writer.write(b"HTTP/1.1 " + INTERIM[i % len(INTERIM)] + b"\r\n\r\n")
                # A planned redirect points somewhere no test host is.
                more = ("Location: %s\r\n" % REDIRECT_TO) if 300 <= status < 400 else ""
                if "retry_after" in extras:
                    more += "Retry-After: %s\r\n" % extras["retry_after"]
                writer.write(("HTTP/1.1 %d X\r\nContent-Type: %s\r\n%sContent-Length: %d\r\n\r\n"
                              % (status, kind, more, len(answer))).encode() + answer)
                await writer.drain()
                if method == "POST":
                    answered += 1
                    if self.close == "after-answer":
                        return
                if method == "POST":
                    ua = headers.get("user-agent", "")
                    t = self.totals.setdefault(ua, {"requests": 0, "bytes": 0, "body_bytes": 0,
                                                    "answer_seconds": []})
                    t["requests"] += 1
                    t["bytes"] += len(head) + len(body)
                    t["body_bytes"] += len(body)
                    t["answer_seconds"].append(time.monotonic() - started)
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, OSError):
            pass
        finally:
            writer.close()

    def answer(self, method, target, headers, head, body, connection):
        url = urllib.parse.urlsplit(target)
        query = dict(urllib.parse.parse_qsl(url.query))
        if method == "GET" and url.path == "/plan":
            count = query.pop("count", None)
            status = int(query.pop("status"))
            self.plan = [[status, int(count) if count else None, query]]
            return 200, b"ok\n", "text/plain", {}
        if method == "GET" and url.path == "/connection":
            self.close = query["close"]
            self.idle_seconds = float(query.get("seconds", 0)) or None
            return 200, b"ok\n", "text/plain", {}
        if method == "GET" and url.path == "/requests":
            return 200, json.dumps(self.requests).encode(), "application/json", {}
        if method == "GET" and url.path == "/totals":
            out = {}
            for ua, t in self.totals.items():
                times = t["answer_seconds"]
                out[ua] = {"requests": t["requests"], "bytes": t["bytes"],
                           "body_bytes": t["body_bytes"],
                           "answer_median_seconds": statistics.median(times),
                           "answer_max_seconds": max(times)}
            return 200, json.dumps(out).encode(), "application/json", {}
        if method == "POST" and url.path == "/api/v1/write":
            status, extras = self.next_status()
            record = {"status": status, "connection": connection, "time": time.time(),
                      "headers": headers, "bytes": len(head) + len(body),
                      "body": base64.b64encode(body).decode()}
            if extras.get("raw"):
                record["status"] = extras["raw"]
            if not self.count_only:
                taken = 200 <= status < 300 and not extras.get("raw")
                record["samples"] = decode(body, self.pb2) if taken else []
                self.requests.append(record)
            if status == 0:
                return 0, b"", "", extras
            if status >= 400:
                return (status, b"refused by plan: %d\nsecond line\n" % status, "text/plain",
                        extras)
            return status, b"", "text/plain", extras
        return 404, b"not found\n", "text/plain", {}


async def serve(address, port, count_only, tls, close):
    receiver = Receiver(count_only)
    receiver.close = close
    context = None
    if tls:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls[0], tls[1])
    server = await asyncio.start_server(receiver.handle, address, port, ssl=context)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--count-only", action="store_true")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--close", default="keep", help="as /connection?close= sets it")
    args = parser.parse_args()
    asyncio.run(serve(args.address, args.port, args.count_only, args.tls, args.close))


if __name__ == "__main__":
    main()
