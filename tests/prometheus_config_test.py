#!/usr/bin/python3
"""The Prometheus files in prometheus/: Debian's promtool accepts the example
configuration and the alert rules, and the rules' unit tests
(tavrin.rules.test.yml) pass: each alert fires where it must and stays quiet
where it must not."""

import os
import subprocess
import unittest

PROMETHEUS_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                              "prometheus")


class PromtoolTest(unittest.TestCase):

    def test_promtool_accepts_config_and_rules_and_their_tests_pass(self):
        cases = [
            ("check", "config", "prometheus.yml"),
            ("check", "rules", "tavrin.rules.yml"),
            ("test", "rules", "tavrin.rules.test.yml"),
        ]
        for command in cases:
            with self.subTest(" ".join(command)):
                result = subprocess.run(["promtool"] + list(command), cwd=PROMETHEUS_DIR,
                                        capture_output=True, text=True, timeout=120)
                self.assertEqual(0, result.returncode, result.stdout + result.stderr)
                self.assertIn("SUCCESS", result.stdout)


if __name__ == "__main__":
    unittest.main()
