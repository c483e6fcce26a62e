"""push_load.py -- a load generator that speaks Prometheus remote write as N
pushing Tavrin appliances would: each appliance sends one request a minute
through the gate with its own credential, holding the series of a real probe
(an exposition text, e.g. the exporter's /probe answer) with its own
instance label and values that move a little, the appliances spread evenly
over the minute. Prints, every minute, the gate's answer times and its own
timing, so that a reader can tell the gate's figures from the generator's.

    python3 push_load.py --url https://127.0.0.1:8427/api/v1/write --ca FILE \\
        --credentials FILE --series FILE [--connections kept|new] [--minutes M]
        [--workers W]

--credentials: lines "NAME PASSWORD", one appliance each. --series: the
exposition text. --ca: the CA to verify an https gate against.
--connections kept (default): each appliance keeps one connection to the gate
and sends every push on it, as the exporter does; it opens a new one only when
the gate has closed it (seen before the push: the socket reads as closed, or
the last answer said "Connection: close"), or when a push on it failed, and
then sends that push again on the new one. --connections new: a new
connection for every push, "Connection: close", as a pusher without
keep-alive does (a full TLS handshake every time).
Runs M minutes (default: until killed). Answers that are not 204 are counted
and the first one printed.

Each minute's line: requests; connections opened, those found closed by the
gate before a push, those the gate closed with its answer ("Connection:
close"), pushes sent again; answer time (request sent to answer read, on an open
connection) and connect time (TCP and TLS handshake); how late the pushes
left against their plan (a generator that keeps up sends each within a few
ms); and the generator's own CPU. The last line, "push_load: summary {...}",
holds the same over every minute but the first (in which every appliance
connects), as JSON.
"""

import argparse
import http.client
import json
import os
import queue
import random
import re
import select
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "appliance"))
import remote_write  # noqa: E402

LINE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})?\s+(\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse_series(text):
    """[(labels, value)] of an exposition text (comments skipped)."""
    series = []
    for line in text.split("\n"):
        m = LINE.match(line.strip())
        if not m or line.startswith("#"):
            continue
        labels = {k: v for k, v in LABEL.findall(m.group(2) or "")}
        labels["__name__"] = m.group(1)
        series.append((labels, float(m.group(3))))
    return series


def body_for(name, series, minute, now_ms):
    out = []
    for labels, value in series:
        labels = dict(labels, instance=name, job="tavrin")
        if labels["__name__"] == "tavrin_uptime_seconds":
            value += 60 * minute
        elif value not in (0.0, 1.0):
            value *= 1 + random.uniform(-0.05, 0.05)
        out.append((labels, [(value, now_ms)]))
    return remote_write.encode(out)


def closed(conn):
    """True when a kept connection can carry no more requests: the last
    answer closed it, or the gate has (the socket reads as ended)."""
    if conn.sock is None:
        return True
    poller = select.poll()   # (select() takes no descriptor above 1023)
    poller.register(conn.sock, select.POLLIN)
    return bool(poller.poll(0))   # an idle HTTP connection has nothing to read but its end


class Stats:
    """What one minute's requests did; the workers add, the reporter takes."""

    FIELDS = ("answers", "connects", "lateness")
    COUNTS = ("requests", "opened", "found_closed", "told_closed", "resent", "bad")

    def __init__(self):
        self.lock = threading.Lock()
        self.minute = self._empty()
        self.total = self._empty()

    def _empty(self):
        out = {f: [] for f in self.FIELDS}
        out.update({c: 0 for c in self.COUNTS})
        out["first_bad"] = None
        return out

    def add(self, **values):
        with self.lock:
            for key, value in values.items():
                if key in self.FIELDS:
                    self.minute[key].append(value)
                elif key == "first_bad":
                    self.minute["first_bad"] = self.minute["first_bad"] or value
                else:
                    self.minute[key] += value

    def take(self, keep):
        """This minute's figures; keep: add them to the total."""
        with self.lock:
            minute, self.minute = self.minute, self._empty()
        if keep:
            for key in self.FIELDS:
                self.total[key] += minute[key]
            for key in self.COUNTS:
                self.total[key] += minute[key]
        return minute


def summary(figures, cpu_seconds, seconds):
    def pick(values, q):
        values = sorted(values)
        return 1000 * values[min(len(values) - 1, int(q * len(values)))] if values else 0.0
    return {
        "requests": figures["requests"], "opened": figures["opened"],
        "found_closed": figures["found_closed"], "told_closed": figures["told_closed"],
        "resent": figures["resent"],
        "not_accepted": figures["bad"],
        "answer_ms": [pick(figures["answers"], q) for q in (0.5, 0.99, 1.0)],
        "connect_ms": [pick(figures["connects"], q) for q in (0.5, 0.99, 1.0)],
        "late_ms": [pick(figures["lateness"], q) for q in (0.5, 0.99, 1.0)],
        "cpu_percent": 100 * cpu_seconds / max(seconds, 1e-9),
    }


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--url", required=True)
    parser.add_argument("--credentials", required=True)
    parser.add_argument("--series", required=True)
    parser.add_argument("--ca", help="CA file for an https gate")
    parser.add_argument("--connections", choices=("kept", "new"), default="kept")
    parser.add_argument("--minutes", type=float, default=0)
    parser.add_argument("--workers", type=int, default=64)
    args = parser.parse_args(argv[1:])
    with open(args.credentials) as f:
        appliances = [tuple(line.split()) for line in f if line.strip()]
    with open(args.series) as f:
        series = parse_series(f.read())
    url = urllib.parse.urlsplit(args.url)
    context = None
    if url.scheme == "https":
        context = ssl.create_default_context(cafile=args.ca)
    count = len(appliances)
    kept = args.connections == "kept"
    print("push_load: %d appliances, %d series each, one request each a minute, %s" %
          (count, len(series), "each on its own kept connection" if kept else
           "a new connection for every request"), flush=True)

    def connect():
        if context:
            return http.client.HTTPSConnection(url.hostname, url.port, timeout=30,
                                               context=context)
        return http.client.HTTPConnection(url.hostname, url.port, timeout=30)

    jobs = queue.Queue(maxsize=10 * args.workers)
    stats = Stats()
    connections = {}   # appliance name -> its kept connection; one push at a time each

    def push(name, password, data):
        """One push as the pusher makes it; (status, seconds answering)."""
        extra = {} if kept else {"Connection": "close"}
        conn = connections.pop(name, None) if kept else None
        if conn is not None and closed(conn):
            conn.close()
            conn = None
            stats.add(found_closed=1)
        for attempt in (1, 2):
            if conn is None:
                start = time.monotonic()
                conn = connect()
                conn.connect()
                stats.add(opened=1, connects=time.monotonic() - start)
            start = time.monotonic()
            try:
                conn.request("POST", url.path, body=data,
                             headers=dict(remote_write.headers((name, password)), **extra))
                response = conn.getresponse()
                response.read()
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = None
                if attempt == 1 and kept:
                    stats.add(resent=1)
                    continue
                raise
            took = time.monotonic() - start
            if kept and not response.will_close:
                connections[name] = conn
            else:
                if kept:
                    stats.add(told_closed=1)
                conn.close()
            return response.status, took

    def worker():
        while True:
            job = jobs.get()
            if job is None:
                return
            name, password, minute, due = job
            lateness = time.monotonic() - due
            data = body_for(name, series, minute, time.time() * 1000)
            try:
                status, took = push(name, password, data)
                stats.add(answers=took)
            except Exception as e:  # counted and shown; a worker never dies
                status = "%s: %s" % (type(e).__name__, e)
            stats.add(requests=1, lateness=lateness)
            if status != 204:
                stats.add(bad=1, first_bad="%s: %s" % (name, status))

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(args.workers)]
    for t in threads:
        t.start()

    def report(minute, seconds, cpu):
        figures = stats.take(keep=minute > 0)
        s = summary(figures, cpu, seconds)
        print("push_load: minute %d: %d requests; %d connections opened, %d found closed by "
              "the gate, %d closed by its answer, %d sent again; answer median %.1f / 99th %.1f / max %.1f ms; connect "
              "median %.1f / 99th %.1f ms; late median %.1f / 99th %.1f / max %.1f ms; "
              "generator CPU %.0f %% of a core; %d not accepted%s" %
              ((minute + 1, s["requests"], s["opened"], s["found_closed"], s["told_closed"],
                s["resent"]) +
               tuple(s["answer_ms"]) + tuple(s["connect_ms"][:2]) + tuple(s["late_ms"]) +
               (s["cpu_percent"], s["not_accepted"],
                " (first: %s)" % figures["first_bad"] if figures["first_bad"] else "")),
              flush=True)

    begin = time.monotonic()
    cpu_minute = cpu_after_first = time.process_time()
    minute = 0
    try:
        while not args.minutes or minute < args.minutes:
            for i, (name, password) in enumerate(appliances):
                due = begin + 60 * minute + 60.0 * i / count
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                jobs.put((name, password, minute, due))
            # The last requests of this minute finish while the next begins.
            time.sleep(max(0, begin + 60 * (minute + 1) - time.monotonic()))
            cpu = time.process_time()
            report(minute, 60, cpu - cpu_minute)
            cpu_minute = cpu
            if minute == 0:
                cpu_after_first = cpu
            minute += 1
    except KeyboardInterrupt:
        pass
    for _ in threads:
        jobs.put(None)
    print("push_load: summary " + json.dumps(summary(
        stats.total, cpu_minute - cpu_after_first, 60 * max(1, minute - 1))), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
