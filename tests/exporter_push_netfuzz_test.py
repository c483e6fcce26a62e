"""About a minute of hostile receivers (fuzz/netfuzz.py --only push) for two
exporters in push mode in the test appliance, one pushing over http, one
over https (the test's own CA), every 300 ms: garbage, huge and endless
headers, storms of interim answers, bad chunking (chunk sizes of 2^31 and
past 2^64 among them), trickled bodies, silence, resets, redirects, odd
statuses, Retry-After values, mutated answers, TLS garbage, certificates of
another CA or for another name, and SIGTERM while the receiver holds a
request (the exporter must end within 5 s, with status 0; a new one takes
its place). After every round both are alive with no sanitizer report, and
once the receivers behave each one's backlog drains, a request succeeds and
no counter went back. The random state is fixed and printed, so that a
failure replays with fuzz/netfuzz.py --only push --random-state N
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

RANDOM_STATE = int(os.environ.get("NETFUZZ_RANDOM_STATE", "8427"))
SECONDS = float(os.environ.get("NETFUZZ_SECONDS", "60"))


class PushNetworkFuzzTest(unittest.TestCase):
    def test_pushers_survive_hostile_receivers(self):
        netfuzz.run_for_test(self, ["push"], SECONDS, RANDOM_STATE)


if __name__ == "__main__":
    unittest.main()
