"""A minute of hostile traffic on vigild's port 7081 (fuzz/netfuzz.py):
mutated handshakes, HTTP/2, malformed frames, fragments, huge declared
lengths, slow clients, floods and dropped connections. After every round the
daemon is alive, its standard error holds no sanitizer report, and a normal
client gets a statistics document. The random state is fixed and printed, so
that a failure replays with fuzz/netfuzz.py --random-state N."""
# labels: netfuzz

import os
import random
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fuzz"))
import netfuzz  # noqa: E402
from vigild_fixture import PORT, Daemon, raise_fd_limit, sockets_in  # noqa: E402

RANDOM_STATE = int(os.environ.get("NETFUZZ_RANDOM_STATE", "7081"))
SECONDS = float(os.environ.get("NETFUZZ_SECONDS", "60"))


class NetworkFuzzTest(unittest.TestCase):
    def test_daemon_survives_and_answers(self):
        raise_fd_limit()
        print("netfuzz: random state %d for %.0f s" % (RANDOM_STATE, SECONDS), flush=True)
        asan = os.environ.get("ASAN_OPTIONS", "")
        with Daemon(env={"ASAN_OPTIONS": asan + ":quarantine_size_mb=16"}) as daemon:
            daemon.wait_listening()
            daemon.wait_out(r"^Router got \d+$", 60)
            fuzzer = netfuzz.Fuzzer(random.Random(RANDOM_STATE),
                                    lambda n: sockets_in(daemon.app.pid, n, PORT), PORT,
                                    ["monitoring", "http-only", "", "nonsense"])
            rounds, fault = netfuzz.run(daemon, lambda: netfuzz.vigild_health(daemon), fuzzer,
                                        SECONDS, 100000)
            print("netfuzz: %d rounds" % rounds, flush=True)
            self.assertIsNone(fault, "replay: fuzz/netfuzz.py --random-state %d" % RANDOM_STATE)
            self.assertGreater(rounds, 1)


if __name__ == "__main__":
    unittest.main()
