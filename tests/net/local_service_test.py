#!/usr/bin/env python3
"""Checks scripts/local_service.py and scripts/make_test_firmware.py, and runs the C++ client
against the service (Linux).

Usage: local_service_test.py [NET_TESTS_EXECUTABLE]
"""

import os
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
NET_TESTS = None


class LocalService:
    def __init__(self, folder, tls=None):
        extra = ["--tls", tls[0], tls[1]] if tls else []
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(SCRIPTS, "local_service.py"), folder, "--port", "0", "--bind", "127.0.0.1"]
            + extra,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.process.stdout.readline())
        self.base_url = "%s://127.0.0.1:%d" % ("https" if tls else "http", self.port)

    def get(self, path):
        try:
            with urllib.request.urlopen(self.base_url + path, timeout=10) as response:
                return response.status, response.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class LocalServiceTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.service = LocalService(self.folder.name)

    def tearDown(self):
        self.service.close()
        self.folder.cleanup()

    def write(self, name, data):
        with open(os.path.join(self.folder.name, name), "wb") as f:
            f.write(data)

    def test_version_defaults_to_1_1_0_and_follows_the_file(self):
        self.assertEqual(self.service.get("/burn/ver"), (200, b"1.1.0"))
        self.write("ver", b"1.2.0\r\n")
        self.assertEqual(self.service.get("/burn/ver"), (200, b"1.2.0\r\n"))

    def test_firmware_is_served_byte_for_byte_and_missing_is_404(self):
        self.assertEqual(self.service.get("/data/C3.bin")[0], 404)
        image = os.path.join(self.folder.name, "C3.bin")
        subprocess.run([sys.executable, os.path.join(SCRIPTS, "make_test_firmware.py"), image], check=True)
        with open(image, "rb") as f:
            expected = f.read()
        self.assertEqual(expected[0], 0xE9)
        self.assertEqual(self.service.get("/data/C3.bin"), (200, expected))

    def test_other_paths_are_404(self):
        for path in ["/", "/burn", "/data/other.bin", "/data/../ver"]:
            self.assertEqual(self.service.get(path)[0], 404, path)

    def run_net_tests(self, test_filter, **environment):
        if NET_TESTS is None:
            self.skipTest("no net_tests executable given")
        result = subprocess.run([NET_TESTS, "--gtest_filter=" + test_filter],
                                env=dict(os.environ, **environment), capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("[  PASSED  ] 1 test", result.stdout)
        self.assertNotIn("SKIPPED", result.stdout)

    def test_generated_image_passes_the_firmware_check(self):
        image = os.path.join(self.folder.name, "generated.bin")
        for size in ["12000", "4", "100001"]:
            subprocess.run([sys.executable, os.path.join(SCRIPTS, "make_test_firmware.py"), image, "--size", size],
                           check=True)
            self.run_net_tests("FirmwareImage.AcceptsTheImageOfTheGeneratorScript", KORVEL_GENERATED_FIRMWARE=image)

    def test_client_checks_version_and_downloads_from_the_service(self):
        subprocess.run([sys.executable, os.path.join(SCRIPTS, "make_test_firmware.py"),
                        os.path.join(self.folder.name, "C3.bin")], check=True)
        self.run_net_tests("LocalService.StartupCheckAndDownloadAgainstTheScript", KORVEL_LOCAL_SERVICE_URL=self.service.base_url,
                           KORVEL_LOCAL_SERVICE_DIR=self.folder.name)


    def test_client_checks_version_and_downloads_over_https(self):
        # A self-signed certificate for 127.0.0.1, made now, trusted by the client as its own CA.
        cert = os.path.join(self.folder.name, "cert.pem")
        key = os.path.join(self.folder.name, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        subprocess.run([sys.executable, os.path.join(SCRIPTS, "make_test_firmware.py"),
                        os.path.join(self.folder.name, "C3.bin")], check=True)
        tls_service = LocalService(self.folder.name, tls=(cert, key))
        try:
            self.run_net_tests("LocalService.VersionCheckAndDownloadOverHttps",
                               KORVEL_LOCAL_TLS_URL=tls_service.base_url, KORVEL_LOCAL_TLS_CA=cert,
                               KORVEL_LOCAL_SERVICE_DIR=self.folder.name)
        finally:
            tls_service.close()


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        NET_TESTS = sys.argv.pop(1)
    unittest.main()
