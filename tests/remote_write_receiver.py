"""remote_write_receiver.py -- a small Prometheus remote-write receiver for the
push tests and scripts/bench-push: it answers each request with the status the
test asks for, decodes what it accepted, and counts the bytes on the wire.

    /usr/bin/python3 remote_write_receiver.py PORT [--address 127.0.0.1] [--count-only]

POST /api/v1/write       a remote-write request: answered with the next status
                         of the plan (default 204); a 2xx request is decoded
                         (snappy, then the WriteRequest of exporter/remote.proto)
                         and kept, unless --count-only.
GET /plan?status=S&count=N  the next N requests get status S (count omitted:
                         every request from now on); a 4xx or 5xx answer's body
                         is "refused by plan: S" and a second line; a 3xx
                         answer has a Location (REDIRECT_TO); status 0
                         never answers.
GET /requests            JSON: every request, in order: {"status", "headers",
                         "bytes" (request line, headers and body), "body"
                         (base64 of the compressed body), "samples"
                         ([labels, value, timestamp] of an accepted request)}.
GET /totals              JSON by User-Agent: requests, bytes (request line,
                         headers and body), body bytes, and the receiver's own
                         answer times (median, maximum, in seconds).

Prints "ready" once it listens. Reads the requests itself (asyncio streams),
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
PROTO = os.path.join(HERE, "..", "exporter", "remote.proto")
REDIRECT_TO = "http://192.0.2.1/elsewhere"


def remote_pb2():
    """The WriteRequest classes, generated from exporter/remote.proto."""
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
        self.plan = []          # [status, remaining count or None]
        self.requests = []
        self.totals = {}

    def next_status(self):
        while self.plan:
            status, count = self.plan[0]
            if count is None:
                return status
            if count > 0:
                self.plan[0][1] -= 1
                return status
            self.plan.pop(0)
        return 204

    async def handle(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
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
                status, answer, kind = self.answer(method, target, headers, head, body)
                if status == 0:
                    # Planned silence: the request is kept, never answered.
                    await asyncio.sleep(3600)
                # A planned redirect points somewhere no test host is.
                location = ("Location: %s\r\n" % REDIRECT_TO) if 300 <= status < 400 else ""
                writer.write(("HTTP/1.1 %d X\r\nContent-Type: %s\r\n%sContent-Length: %d\r\n\r\n"
                              % (status, kind, location, len(answer))).encode() + answer)
                await writer.drain()
                if method == "POST":
                    ua = headers.get("user-agent", "")
                    t = self.totals.setdefault(ua, {"requests": 0, "bytes": 0, "body_bytes": 0,
                                                    "answer_seconds": []})
                    t["requests"] += 1
                    t["bytes"] += len(head) + len(body)
                    t["body_bytes"] += len(body)
                    t["answer_seconds"].append(time.monotonic() - started)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    def answer(self, method, target, headers, head, body):
        url = urllib.parse.urlsplit(target)
        query = dict(urllib.parse.parse_qsl(url.query))
        if method == "GET" and url.path == "/plan":
            count = query.get("count")
            self.plan = [[int(query["status"]), int(count) if count else None]]
            return 200, b"ok\n", "text/plain"
        if method == "GET" and url.path == "/requests":
            return 200, json.dumps(self.requests).encode(), "application/json"
        if method == "GET" and url.path == "/totals":
            out = {}
            for ua, t in self.totals.items():
                times = t["answer_seconds"]
                out[ua] = {"requests": t["requests"], "bytes": t["bytes"],
                           "body_bytes": t["body_bytes"],
                           "answer_median_seconds": statistics.median(times),
                           "answer_max_seconds": max(times)}
            return 200, json.dumps(out).encode(), "application/json"
        if method == "POST" and url.path == "/api/v1/write":
            status = self.next_status()
            record = {"status": status, "headers": headers, "bytes": len(head) + len(body),
                      "body": base64.b64encode(body).decode()}
            if not self.count_only:
                record["samples"] = decode(body, self.pb2) if 200 <= status < 300 else []
                self.requests.append(record)
            if status == 0:
                return 0, b"", ""
            if status >= 400:
                return status, b"refused by plan: %d\nsecond line\n" % status, "text/plain"
            return status, b"", "text/plain"
        return 404, b"not found\n", "text/plain"


async def serve(address, port, count_only):
    receiver = Receiver(count_only)
    server = await asyncio.start_server(receiver.handle, address, port)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--count-only", action="store_true")
    args = parser.parse_args()
    asyncio.run(serve(args.address, args.port, args.count_only))


if __name__ == "__main__":
    main()
