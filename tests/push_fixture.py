"""push_fixture.py -- what the push tests share: the receivers they start in a
fleet's watcher (VictoriaMetrics, Prometheus, tests/remote_write_receiver.py),
and reading series back from them and from an exporter.

    vm = VictoriaMetrics(fleet, 8428)          # started; .stop(), .start()
    store_series(fleet, vm.port, '{job="tavrin",instance="a"}')
    probe_series(exporter, "198.18.1.1", {"job": "tavrin", "instance": "a"})
"""

import json
import os
import re
import signal
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "appliance"))
from appliance import wait_for  # noqa: E402

RECEIVER = os.path.join(HERE, "remote_write_receiver.py")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


class Server:
    """A receiver started in the watcher by command, output in a file."""

    def __init__(self, fleet, port, name):
        self.fleet, self.port, self.name = fleet, port, name
        self.out = "/tmp/%s.%d.out" % (name, port)
        self.process = None

    def start(self):
        self.process = self.fleet.watcher.spawn("%s > %s 2>&1" % (self.command(), self.out))
        self.fleet.wait_listening(self.port, timeout=60)
        return self

    def stop(self):
        self.process.signal(signal.SIGTERM)
        self.process.wait(timeout=30)


class VictoriaMetrics(Server):
    def __init__(self, fleet, port):
        super().__init__(fleet, port, "victoria-metrics")

    def command(self):
        # An instant query sees the newest samples, as Prometheus' does.
        return ("victoria-metrics -storageDataPath=/tmp/vm.%d -httpListenAddr=127.0.0.1:%d "
                "-search.latencyOffset=0s -loggerLevel=ERROR" % (self.port, self.port))

    def export(self, selector):
        """{series key: [(timestamp ms, value), ...]} of the raw samples."""
        status, _, body = self.fleet.http_get(
            self.port, "/api/v1/export?" + urllib.parse.urlencode({"match[]": selector}))
        assert status == 200, (status, body)
        out = {}
        for line in body.decode().split("\n"):
            if line:
                row = json.loads(line)
                out[key(row["metric"])] = list(zip(row["timestamps"], row["values"]))
        return out


class Prometheus(Server):
    def __init__(self, fleet, port):
        super().__init__(fleet, port, "prometheus")

    def command(self):
        self.fleet.watcher.write("/tmp/prometheus.yml", "global:\n  scrape_interval: 1m\n")
        return ("prometheus --config.file=/tmp/prometheus.yml --storage.tsdb.path=/tmp/prom.%d "
                "--web.listen-address=127.0.0.1:%d --web.enable-remote-write-receiver "
                "--log.level=error" % (self.port, self.port))


class Receiver(Server):
    """tests/remote_write_receiver.py: answers as planned, keeps what it took."""

    def __init__(self, fleet, port, options=""):
        super().__init__(fleet, port, "receiver")
        self.options = options

    def command(self):
        return "/usr/bin/python3 %s %d %s" % (RECEIVER, self.port, self.options)

    def plan(self, status, count=None, **extras):
        """The next count requests (all, without count) get status; extras:
        interim=K, retry_after=V, raw=NAME (see remote_write_receiver.py)."""
        query = {"status": status}
        if count:
            query["count"] = count
        query.update(extras)
        assert self.fleet.http_get(self.port, "/plan?" + urllib.parse.urlencode(query))[0] == 200

    def connection(self, close, seconds=None):
        """What a connection does between requests: keep, after-answer, idle
        (seconds), on-reuse."""
        query = {"close": close}
        if seconds:
            query["seconds"] = seconds
        path = "/connection?" + urllib.parse.urlencode(query)
        assert self.fleet.http_get(self.port, path)[0] == 200

    def requests(self):
        return json.loads(self.fleet.http_get(self.port, "/requests")[2])


def key(labels):
    """'name{a="x",b="y"}' of a label dict holding __name__, labels sorted."""
    rest = ",".join('%s="%s"' % (k, v) for k, v in sorted(labels.items()) if k != "__name__")
    return labels["__name__"] + ("{%s}" % rest if rest else "")


def parse_key(text):
    """The label dict of 'name{a="x"}' as the text format writes it."""
    name, _, rest = text.partition("{")
    labels = {k: bytes(v, "utf-8").decode("unicode_escape") for k, v in LABEL.findall(rest)}
    labels["__name__"] = name
    return labels


def store_series(fleet, port, selector):
    """{series key: value} of an instant query through the PromQL API."""
    status, _, body = fleet.http_get(port, "/api/v1/query?" +
                                     urllib.parse.urlencode({"query": selector}))
    assert status == 200, (status, body)
    return {key(r["metric"]): float(r["value"][1]) for r in json.loads(body)["data"]["result"]}


def store_snapshots(fleet, port, selector, window="30s"):
    """{timestamp ms: {series key: value}} of the raw samples of the last
    window, through the PromQL API (a range selector in an instant query)."""
    status, _, body = fleet.http_get(port, "/api/v1/query?" + urllib.parse.urlencode(
        {"query": "%s[%s]" % (selector, window)}))
    assert status == 200, (status, body)
    out = {}
    for r in json.loads(body)["data"]["result"]:
        for t, v in r["values"]:
            out.setdefault(int(round(float(t) * 1000)), {})[key(r["metric"])] = float(v)
    return out


def probe_series(exporter, target, extra):
    """{series key: value} of the exporter's /probe answer, extra labels added."""
    out = {}
    for text, value in exporter.probe(target)[0].items():
        labels = parse_key(text)
        labels.update(extra)
        out[key(labels)] = float(value)
    return out


def push_metrics(exporter):
    """The exporter's tavrin_exporter_push_* series: {key: float}."""
    return {k: float(v) for k, v in exporter.own_metrics().items()
            if k.startswith("tavrin_exporter_push_")}


def wait_metric(exporter, name, condition, timeout=60, message=None):
    """Polls the exporter's own series name until condition(value) holds."""
    return wait_for(lambda: (lambda v: [v] if v is not None and condition(v) else None)(
        push_metrics(exporter).get(name)), timeout, 0.2,
        message or "%s never met the condition" % name)[0]
