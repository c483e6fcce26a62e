"""About two minutes of hostile traffic (fuzz/netfuzz.py) on vigild's port
7081, then on the exporter's plain port and on a second exporter's TLS port
in the same appliance: on port 9781 mutated handshakes, HTTP/2, upgrades,
pipelined requests with bodies, other methods, over-long heads and mutated
/probe queries; behind its probes a hostile appliance with mutated
handshakes, redirects, odd subprotocols, deeply nested and huge documents
and hostile frames; relays through /ws with odd subprotocol lists and
targets, hostile page frames and the hostile appliance behind them; on the
TLS port (the test's own CA, a bcrypt password) garbage and mutated
ClientHellos, plain HTTP, the same requests inside TLS and wrong or mutated
passwords. After every round the daemons are alive, their standard error
holds no sanitizer report, vigild gives a normal client a statistics
document, each exporter answers /metrics and a probe of vigild succeeds in
time (over TLS with the password on the TLS port), and no checked answer was
wrong (a 101 anywhere but GET /ws offering "monitoring", 200 without the
password, 401 without a Basic challenge ...). The random state is fixed and
printed, so that a failure replays with fuzz/netfuzz.py --random-state N
--seconds S."""
# labels: netfuzz

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "appliance"))
sys.path.insert(0, os.path.join(HERE, "..", "fuzz"))
import netfuzz  # noqa: E402

RANDOM_STATE = int(os.environ.get("NETFUZZ_RANDOM_STATE", "7081"))
SECONDS = float(os.environ.get("NETFUZZ_SECONDS", "105"))


class NetworkFuzzTest(unittest.TestCase):
    def test_daemons_survive_and_answer(self):
        # The receiver side of push mode has a test of its own
        # (exporter-push-netfuzz).
        netfuzz.run_for_test(self, ["vigild", "exporter", "tls"], SECONDS, RANDOM_STATE)


if __name__ == "__main__":
    unittest.main()
