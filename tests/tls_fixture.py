"""tls_fixture.py -- the tests' own certificate authority, made with openssl
in a temporary folder on the host, and the exporter's web configuration
written from the shipped example (exporter/web/web-config.yml).

    pki = Pki()                       # CA "tavrin test CA", server for 127.0.0.1
    pki.server("server2")             # another server certificate, same CA
    pki.client("client")              # a client certificate of the CA
    pki.chain("gate", ["gate.example.net", "127.0.0.1"])
                                      # RSA 2048 leaf, intermediate, root
    pki.path("ca.crt")                # the host's path of a file
    pki.text("server.key")            # its contents, to write elsewhere
    web_config(users={"prometheus": bcrypt("secret")}, client_ca="ca.crt")
"""

import os
import re
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "exporter", "web", "web-config.yml")


def _openssl(*args, cwd):
    subprocess.run(("openssl",) + args, cwd=cwd, check=True, capture_output=True, timeout=60)


class Pki:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tavrin-pki-")
        self.ca("ca")
        self.server("server")

    def path(self, name):
        return os.path.join(self.dir, name)

    def text(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def _key(self, name):
        _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-out", name + ".key", cwd=self.dir)

    def ca(self, name):
        self._key(name)
        _openssl("req", "-x509", "-new", "-key", name + ".key", "-subj", "/CN=tavrin test CA " + name,
                 "-days", "2", "-out", name + ".crt", cwd=self.dir)

    def _signed(self, name, subject, extensions, ca):
        self._key(name)
        _openssl("req", "-new", "-key", name + ".key", "-subj", subject, "-out", name + ".csr",
                 cwd=self.dir)
        with open(self.path(name + ".ext"), "w") as f:
            f.write(extensions)
        _openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
                 "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".crt",
                 cwd=self.dir)

    def server(self, name, ca="ca"):
        self._signed(name, "/CN=" + name, "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                     "extendedKeyUsage=serverAuth\n", ca)

    def client(self, name, ca="ca"):
        self._signed(name, "/CN=" + name, "extendedKeyUsage=clientAuth\n", ca)

    def chain(self, name, names, bits=2048):
        """A server certificate for names (DNS names or IP addresses) as a
        public CA issues one: an RSA leaf signed by an intermediate CA that a
        root CA signed. Writes name.key, name.crt (the leaf), name-chain.crt
        (leaf then intermediate: what the server sends) and name-root.crt
        (what a client trusts). The chain's size is what a TLS handshake
        carries, so the benchmarks use this rather than one small EC
        certificate."""
        def key(stem):
            _openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits,
                     "-out", stem + ".key", cwd=self.dir)
        root, middle = name + "-root", name + "-intermediate"
        key(root)
        _openssl("req", "-x509", "-new", "-key", root + ".key", "-subj", "/CN=tavrin test root",
                 "-days", "2", "-out", root + ".crt", cwd=self.dir)
        ca = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
        sans = ",".join(("IP:" if re.match(r"^[0-9.]+$|:", n) else "DNS:") + n for n in names)
        leaf = ("basicConstraints=critical,CA:FALSE\nsubjectAltName=%s\n"
                "extendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature,"
                "keyEncipherment\n" % sans)
        for stem, subject, extensions, issuer in (
                (middle, "/CN=tavrin test intermediate", ca, root),
                (name, "/CN=" + names[0], leaf, middle)):
            key(stem)
            _openssl("req", "-new", "-key", stem + ".key", "-subj", subject, "-out",
                     stem + ".csr", cwd=self.dir)
            with open(self.path(stem + ".ext"), "w") as f:
                f.write(extensions)
            _openssl("x509", "-req", "-in", stem + ".csr", "-CA", issuer + ".crt", "-CAkey",
                     issuer + ".key", "-CAcreateserial", "-days", "2", "-extfile", stem + ".ext",
                     "-out", stem + ".crt", cwd=self.dir)
        with open(self.path(name + "-chain.crt"), "w") as f:
            f.write(self.text(name + ".crt") + self.text(middle + ".crt"))

    def der(self, name):
        """The DER bytes of a certificate, as ssl's getpeercert(True) gives them."""
        return subprocess.run(["openssl", "x509", "-in", self.path(name), "-outform", "DER"],
                              check=True, capture_output=True, timeout=30).stdout

    def spki_hash(self, name):
        """base64 SHA-256 of a certificate's public key, for Chromium's
        --ignore-certificate-errors-spki-list."""
        pub = subprocess.run(["openssl", "x509", "-in", self.path(name), "-pubkey", "-noout"],
                             check=True, capture_output=True, timeout=30).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pub,
                             check=True, capture_output=True, timeout=30).stdout
        digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der,
                                check=True, capture_output=True, timeout=30).stdout
        import base64
        return base64.b64encode(digest).decode()

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def bcrypt(password, cost=10):
    """A bcrypt hash as an operator makes it, with htpasswd (apache2-utils)."""
    out = subprocess.run(["htpasswd", "-nbBC", str(cost), "user", password], check=True,
                         capture_output=True, text=True, timeout=60).stdout.strip()
    return out.split(":", 1)[1]


def web_config(users=None, cert="server.crt", key="server.key", client_ca=None,
               min_version="TLS12", example=None):
    """The shipped example (or the text example) with its lines uncommented
    and filled in."""
    if example is None:
        with open(EXAMPLE) as f:
            example = f.read()
    text = example
    out = []
    for line in text.split("\n"):
        m = re.match(r"^#(tls_server_config:|basic_auth_users:|  \S+: .*)$", line)
        out.append(m.group(1) if m else line)
    text = "\n".join(out)
    replacements = [("cert_file: server.crt", "cert_file: " + cert),
                    ("key_file: server.key", "key_file: " + key),
                    ("min_version: TLS12", "min_version: " + min_version)]
    if client_ca:
        replacements.append(("client_ca_file: client-ca.crt", "client_ca_file: " + client_ca))
    else:
        replacements += [("  client_auth_type: RequireAndVerifyClientCert\n", ""),
                         ("  client_ca_file: client-ca.crt\n", "")]
    users_text = "".join("  %s: %s\n" % (u, h) for u, h in (users or {}).items())
    replacements.append(("  prometheus: $2y$10$...\n", users_text))
    for old, new in replacements:
        if text.count(old) != 1:
            raise AssertionError("exporter/web/web-config.yml no longer holds %r once" % old)
        text = text.replace(old, new)
    return text
