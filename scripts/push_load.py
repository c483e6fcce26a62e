"""push_load.py -- a load generator that speaks Prometheus remote write as N
pushing Tavrin appliances would: each appliance sends one request a minute
through the gate with its own credential, holding the series of a real probe
(an exposition text, e.g. the exporter's /probe answer) with its own
instance label and values that move a little, the appliances spread evenly
over the minute. Prints, every minute, the gate's answer times.

    python3 push_load.py --url http://127.0.0.1:8427/api/v1/write \\
        --credentials FILE --series FILE [--minutes M] [--workers W]

--credentials: lines "NAME PASSWORD", one appliance each. --series: the
exposition text. Runs M minutes (default: until killed). Answers that are not
204 are counted and the first one printed.
"""

import argparse
import http.client
import os
import queue
import random
import re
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


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--url", required=True)
    parser.add_argument("--credentials", required=True)
    parser.add_argument("--series", required=True)
    parser.add_argument("--minutes", type=float, default=0)
    parser.add_argument("--workers", type=int, default=16)
    args = parser.parse_args(argv[1:])
    with open(args.credentials) as f:
        appliances = [tuple(line.split()) for line in f if line.strip()]
    with open(args.series) as f:
        series = parse_series(f.read())
    url = urllib.parse.urlsplit(args.url)
    count = len(appliances)
    print("push_load: %d appliances, %d series each, one request each a minute" %
          (count, len(series)), flush=True)

    jobs = queue.Queue(maxsize=10 * args.workers)
    lock = threading.Lock()
    stats = {"times": [], "bad": 0, "first_bad": None, "late": 0}

    def worker():
        conn = None
        while True:
            job = jobs.get()
            if job is None:
                return
            name, password, minute = job
            data = body_for(name, series, minute, time.time() * 1000)
            start = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
                conn.request("POST", url.path, body=data,
                             headers=remote_write.headers((name, password)))
                response = conn.getresponse()
                response.read()
                status = response.status
            except (OSError, http.client.HTTPException) as e:
                status = str(e)
                conn = None
            took = time.monotonic() - start
            with lock:
                stats["times"].append(took)
                if status != 204:
                    stats["bad"] += 1
                    stats["first_bad"] = stats["first_bad"] or "%s: %s" % (name, status)

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(args.workers)]
    for t in threads:
        t.start()

    def report(minute):
        with lock:
            times = sorted(stats["times"])
            bad, first_bad, late = stats["bad"], stats["first_bad"], stats["late"]
            stats.update(times=[], bad=0, first_bad=None, late=0)
        if not times:
            return
        pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000  # noqa: E731
        print("push_load: minute %d: %d requests, answer time median %.1f ms, 99th %.1f ms, "
              "max %.1f ms; %d not accepted%s; %d sent late" %
              (minute + 1, len(times), pick(0.5), pick(0.99), times[-1] * 1000, bad,
               " (first: %s)" % first_bad if first_bad else "", late), flush=True)

    begin = time.monotonic()
    minute = 0
    try:
        while not args.minutes or minute < args.minutes:
            for i, (name, password) in enumerate(appliances):
                due = begin + 60 * minute + 60.0 * i / count
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                elif delay < -1:
                    stats["late"] += 1
                jobs.put((name, password, minute))
            # The last requests of this minute finish while the next begins.
            time.sleep(max(0, begin + 60 * (minute + 1) - time.monotonic()))
            report(minute)
            minute += 1
    except KeyboardInterrupt:
        pass
    for _ in threads:
        jobs.put(None)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
