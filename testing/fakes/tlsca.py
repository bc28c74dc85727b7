"""A certificate authority made for one test run, and the server side of TLS
for the test fakes.

    ca = TestCA(directory)           # writes ca.pem, server.pem, server.key
    ctx = ca.server_context()        # ssl.SSLContext for a fake on 127.0.0.1
    env = ca.client_env()            # {"SSL_CERT_FILE": ca.pem, "SSL_CERT_DIR": ""}

The certificates come from the product's own development CA (`ostrel-cloud
dev-cert`), so the fakes serve what a real set-up serves: the server
certificate names localhost, 127.0.0.1 and ::1. Clients under test trust the
CA through SSL_CERT_FILE, never by switching verification off.

The program is OSTREL_CLOUD_BIN, else cloud/cmd/ostrel-cloud/ostrel-cloud in
the build tree: OSTREL_BUILD_DIR, else the one above OSTREL_BIN_DIR, else
build/default of this checkout.
"""

import os
import ssl
import subprocess

_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def cloud_program():
    """The ostrel-cloud program of the build under test."""
    if os.environ.get("OSTREL_CLOUD_BIN"):
        return os.environ["OSTREL_CLOUD_BIN"]
    build = os.environ.get("OSTREL_BUILD_DIR")
    if not build and os.environ.get("OSTREL_BIN_DIR"):
        build = os.path.join(os.environ["OSTREL_BIN_DIR"], "..", "..")
    build = build or os.path.join(_ROOT, "build", "default")
    return os.path.join(build, "cloud", "cmd", "ostrel-cloud", "ostrel-cloud")


class TestCA:
    def __init__(self, directory, valid_days=(1 / 24, 2)):
        """valid_days: how many days before and after now the certificates
        are valid (a client whose clock is stepped needs a wider window);
        the first counts in whole hours, the second in whole days."""
        self.directory = directory
        backdate_hours, days = round(valid_days[0] * 24), round(valid_days[1])
        run = subprocess.run(
            [cloud_program(), "dev-cert", "--force", "--valid-days", str(days), "--backdate-hours", str(backdate_hours), directory],
            capture_output=True,
            text=True,
        )
        if run.returncode != 0:
            raise RuntimeError("ostrel-cloud dev-cert %s: %s" % (directory, run.stderr.strip()))
        self.ca_file = os.path.join(directory, "ca.pem")
        self.cert_file = os.path.join(directory, "server.pem")
        self.key_file = os.path.join(directory, "server.key")

    def server_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.cert_file, self.key_file)
        return ctx

    def client_context(self):
        return ssl.create_default_context(cafile=self.ca_file)

    def client_env(self):
        """Environment for a program under test that must trust this CA only."""
        return {"SSL_CERT_FILE": self.ca_file, "SSL_CERT_DIR": "", "CURL_CA_BUNDLE": self.ca_file}


if __name__ == "__main__":
    import sys
    import tempfile

    d = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp()
    ca = TestCA(d)
    print(ca.ca_file)
