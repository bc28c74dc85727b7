"""A certificate authority made for one test run, and the server side of TLS
for the test fakes.

    ca = TestCA(directory)           # writes ca.pem, server.pem, server.key
    ctx = ca.server_context()        # ssl.SSLContext for a fake on 127.0.0.1
    env = ca.client_env()            # {"SSL_CERT_FILE": ca.pem, "SSL_CERT_DIR": ""}

The server certificate names 127.0.0.1 and localhost. Clients under test
trust the CA through SSL_CERT_FILE, never by switching verification off.
Works with the cryptography package of Debian 12 (38.x) and newer.
"""

import datetime
import os
import ssl

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
import ipaddress


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _write(path, data, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


class TestCA:
    def __init__(self, directory, hosts=("127.0.0.1", "localhost"), valid_days=(1 / 24, 2)):
        """valid_days: how many days before and after now the certificates
        are valid (a client whose clock is stepped needs a wider window)."""
        os.makedirs(directory, exist_ok=True)
        self.directory = directory
        now = datetime.datetime.now(datetime.timezone.utc)
        start, end = now - datetime.timedelta(days=valid_days[0]), now + datetime.timedelta(days=valid_days[1])

        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca_cert = (
            x509.CertificateBuilder()
            .subject_name(_name("Ostrel test CA"))
            .issuer_name(_name("Ostrel test CA"))
            .public_key(ca_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start)
            .not_valid_after(end)
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
            .sign(ca_key, hashes.SHA256())
        )

        alt = []
        for h in hosts:
            try:
                alt.append(x509.IPAddress(ipaddress.ip_address(h)))
            except ValueError:
                alt.append(x509.DNSName(h))
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (
            x509.CertificateBuilder()
            .subject_name(_name(hosts[0]))
            .issuer_name(ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start)
            .not_valid_after(end)
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256())
        )

        self.ca_file = os.path.join(directory, "ca.pem")
        self.cert_file = os.path.join(directory, "server.pem")
        self.key_file = os.path.join(directory, "server.key")
        _write(self.ca_file, ca_cert.public_bytes(serialization.Encoding.PEM), 0o644)
        _write(self.cert_file, cert.public_bytes(serialization.Encoding.PEM), 0o644)
        _write(
            self.key_file,
            key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
            ),
        )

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
