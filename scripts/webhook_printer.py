"""webhook_printer.py -- a small webhook receiver for the Alertmanager: prints
each notification it gets, one line per alert, and answers 200.

    python3 scripts/webhook_printer.py [--port 9095] [--keep FILE]

Stands in for the team's ticket system or chat bridge in run-fleet and the
end-to-end tests. --keep FILE also appends every notification, as the JSON
document the Alertmanager sent (webhook format version 4), one per line.
Listens on 127.0.0.1 only.
"""

import argparse
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, HTTPServer


def describe(notice):
    lines = []
    for alert in notice.get("alerts", []):
        labels, annotations = alert.get("labels", {}), alert.get("annotations", {})
        lines.append("%s  %-8s %-28s %-20s %s" % (
            time.strftime("%H:%M:%S"), alert.get("status", "?").upper(),
            labels.get("alertname", "?"), labels.get("instance", "-"),
            annotations.get("summary", "")))
    return "\n".join(lines)


def main(argv):
    parser = argparse.ArgumentParser(description="Print the Alertmanager's webhook notices.")
    parser.add_argument("--port", type=int, default=9095)
    parser.add_argument("--keep", metavar="FILE", help="append each notice as a JSON line")
    args = parser.parse_args(argv[1:])

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            try:
                notice = json.loads(self.rfile.read(length))
            except ValueError:
                self.send_error(400, "not JSON")
                return
            if args.keep:
                with open(args.keep, "a") as f:
                    f.write(json.dumps(notice) + "\n")
            print("notification | " + describe(notice).replace("\n", "\nnotification | "),
                  flush=True)
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *_):
            pass

    HTTPServer(("127.0.0.1", args.port), Handler).serve_forever()


if __name__ == "__main__":
    try:
        main(sys.argv)
    except KeyboardInterrupt:
        pass
