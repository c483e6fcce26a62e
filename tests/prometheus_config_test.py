#!/usr/bin/python3
"""The Prometheus files in prometheus/ and the central side's in central/:
Debian's promtool accepts the example configuration and the alert rules, and
the rules' unit tests (tavrin.rules.test.yml) pass: each alert fires where it
must and stays quiet where it must not; vmalert accepts the same rules file;
amtool accepts the Alertmanager's example, also with its commented e-mail
receiver switched on."""

import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROMETHEUS_DIR = os.path.join(ROOT, "prometheus")
CENTRAL_DIR = os.path.join(ROOT, "central")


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

    def test_vmalert_accepts_the_same_rules(self):
        result = subprocess.run(["vmalert", "-rule=tavrin.rules.yml", "-dryRun",
                                 "-loggerLevel=ERROR"], cwd=PROMETHEUS_DIR,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)

    def test_amtool_accepts_the_alertmanager_example(self):
        with open(os.path.join(CENTRAL_DIR, "alertmanager.yml")) as f:
            shipped = f.read()
        # The e-mail receiver as a team fills it in: uncommented.
        lines = shipped.split("\n")
        start = lines.index("    # email_configs:")
        with_mail = list(lines)
        for i in range(start, len(lines)):
            if not lines[i].startswith("    #"):
                break
            with_mail[i] = "    " + lines[i][len("    # "):]
        with_mail = "\n".join(with_mail)
        self.assertIn("\n    email_configs:\n      - to: ", with_mail)
        for name, text in [("shipped", shipped), ("with e-mail", with_mail)]:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "alertmanager.yml")
                with open(path, "w") as f:
                    f.write(text)
                result = subprocess.run(["amtool", "check-config", path],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(0, result.returncode, result.stdout + result.stderr)
                self.assertIn("SUCCESS", result.stdout)
                self.assertIn("webhook", text)


if __name__ == "__main__":
    unittest.main()
