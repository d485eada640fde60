"""Throw-away Authenticode signing for the tests of the Windows package: a code-signing CA, a
certificate it issued in a password-protected PKCS#12 file, a time-stamp authority, and
osslsigncode's verdict on a signed file.

Run as a program it makes the signed package of a Windows build, as a release does
(the installer's black-box tests run it first):

    code_signing.py package BUILD_DIR

makes the CA and the PKCS#12 file in BUILD_DIR/code-signing/ and runs the build's
windows_package target with VALDRY_SIGN_PKCS12 and VALDRY_SIGN_PASSWORD_FILE set; what the build
printed is kept in BUILD_DIR/code-signing/package.log."""

import os
import secrets
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import peers  # noqa: E402

# The certificates of the CA, of code signing and of time stamps, with the extensions a public
# CA gives each.
_CA_CONFIG = ("[req]\nprompt = no\ndistinguished_name = dn\nx509_extensions = ca\n"
              "[dn]\nCN = {name}\n"
              "[ca]\nbasicConstraints = critical,CA:TRUE\n"
              "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n")
_SIGNER_EXTENSIONS = ("basicConstraints=critical,CA:FALSE\n"
                      "keyUsage=critical,digitalSignature\n"
                      "extendedKeyUsage=codeSigning\n"
                      "authorityKeyIdentifier=keyid\n")
_TSA_EXTENSIONS = ("basicConstraints=critical,CA:FALSE\n"
                   "keyUsage=critical,digitalSignature\n"
                   "extendedKeyUsage=critical,timeStamping\n"
                   "authorityKeyIdentifier=keyid\n")


@dataclass
class CodeSigning:
    """The files of a throw-away code-signing CA."""

    dir: Path
    ca: Path  # the CA's certificate (PEM): what verification trusts
    pkcs12: Path  # the signing certificate, its key and the CA's certificate
    password_file: Path  # the PKCS#12 file's password, one line
    password: str
    tsa_cert: Path  # a time-stamp authority the CA issued
    tsa_key: Path

    def env(self, timestamp_url=None):
        """The environment variables that make the package build sign with this certificate."""
        env = {"VALDRY_SIGN_PKCS12": str(self.pkcs12),
               "VALDRY_SIGN_PASSWORD_FILE": str(self.password_file)}
        if timestamp_url:
            env["VALDRY_SIGN_TIMESTAMP_URL"] = timestamp_url
        return env


def _openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True, timeout=60)


def _issue(d, name, subject, extensions, ca, ca_key):
    """A key and a certificate for `subject` issued by the CA; returns (cert, key)."""
    key, csr, cert, ext = (d / f"{name}.{suffix}" for suffix in ("key", "csr", "pem", "ext"))
    ext.write_text(extensions)
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout", key,
             "-out", csr)
    _openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
             "-days", "30", "-sha256", "-extfile", ext, "-out", cert)
    return cert, key


def make_code_signing(workdir, ca_name="Valdry test code-signing CA"):
    """A new code-signing CA in `workdir`, a signing certificate exported to a PKCS#12 file
    under a new random password (with a space, as passphrases have), and a time-stamp
    authority."""
    d = Path(workdir)
    d.mkdir(parents=True, exist_ok=True)
    ca, ca_key, ca_config = d / "ca.pem", d / "ca.key", d / "ca.cnf"
    ca_config.write_text(_CA_CONFIG.format(name=ca_name))
    _openssl("req", "-x509", "-config", ca_config, "-newkey", "rsa:2048", "-nodes",
             "-days", "30", "-sha256", "-keyout", ca_key, "-out", ca)
    signer, signer_key = _issue(d, "signer", "/O=Valdry test/CN=Valdry test signer",
                                _SIGNER_EXTENSIONS, ca, ca_key)
    tsa_cert, tsa_key = _issue(d, "tsa", "/CN=Valdry test time-stamp authority",
                               _TSA_EXTENSIONS, ca, ca_key)
    password = f"{secrets.token_hex(8)} {secrets.token_hex(8)}"
    password_file = d / "signing.password"
    password_file.write_text(password + "\n")
    password_file.chmod(0o600)
    pkcs12 = d / "signing.p12"
    _openssl("pkcs12", "-export", "-inkey", signer_key, "-in", signer, "-certfile", ca,
             "-passout", f"file:{password_file}", "-out", pkcs12)
    return CodeSigning(d, ca, pkcs12, password_file, password, tsa_cert, tsa_key)


class TimeStampServer(peers.HttpServer):
    """An RFC 3161 time-stamp server on 127.0.0.1 (`url`): `openssl ts -reply` answers each
    query with a stamp of the signing's time-stamp authority. `queries` counts the answered."""

    def __init__(self, signing):
        self.signing = signing
        self.queries = 0
        self._dir = Path(tempfile.mkdtemp(prefix="valdry-tsa-"))
        (self._dir / "serial").write_text("01\n")
        (self._dir / "tsa.cnf").write_text(
            "[tsa]\ndefault_tsa = tsa_config\n"
            "[tsa_config]\n"
            f"serial = {self._dir / 'serial'}\n"
            "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
            "digests = sha256, sha384, sha512, sha1\ness_cert_id_alg = sha256\n"
            "accuracy = secs:1\nordering = no\ntsa_name = no\ness_cert_id_chain = no\n")
        super().__init__({"/": self._answer})

    @property
    def url(self):
        return f"http://{self.host}/"

    def _answer(self, handler):
        with tempfile.TemporaryDirectory(dir=self._dir) as d:
            query, reply = Path(d) / "query.tsq", Path(d) / "reply.tsr"
            query.write_bytes(handler.request_body)
            result = subprocess.run(
                ["openssl", "ts", "-reply", "-config", str(self._dir / "tsa.cnf"),
                 "-queryfile", str(query), "-signer", str(self.signing.tsa_cert),
                 "-inkey", str(self.signing.tsa_key), "-chain", str(self.signing.ca),
                 "-out", str(reply)], capture_output=True, timeout=60)
            if result.returncode != 0:
                return 500, {}, result.stderr
            self.queries += 1
            return 200, {"Content-Type": "application/timestamp-reply"}, reply.read_bytes()

    def __exit__(self, *exc):
        super().__exit__(*exc)
        shutil.rmtree(self._dir, ignore_errors=True)


def verify(path, ca, tsa_ca=None):
    """osslsigncode's verdict on the Authenticode signature of `path`, trusting the CA
    certificate `ca` (and `tsa_ca` for time stamps): (passed, what it printed)."""
    args = ["osslsigncode", "verify", "-CAfile", str(ca)]
    if tsa_ca:
        args += ["-TSA-CAfile", str(tsa_ca)]
    result = subprocess.run([*args, "-in", str(path)], capture_output=True, text=True,
                            timeout=120)
    return result.returncode == 0, result.stdout + result.stderr


def _package(build_dir):
    build_dir = Path(build_dir)
    d = build_dir / "code-signing"
    shutil.rmtree(d, ignore_errors=True)
    signing = make_code_signing(d)
    result = subprocess.run(["cmake", "--build", str(build_dir), "--target", "windows_package"],
                            env={**os.environ, **signing.env()}, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=1200)
    (d / "package.log").write_bytes(result.stdout)
    sys.stdout.buffer.write(result.stdout)
    return result.returncode


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "package":
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        sys.exit(2)
    sys.exit(_package(sys.argv[2]))
