"""The Authenticode signatures of the Windows package, checked as IT checks them, with
osslsigncode against the CA that issued the signing certificate.

The package the build made (build-windows/package/: valdry-<version>.msi and the program that went
into it, valdry-<version>.exe) comes from the build's windows_package target, run by
code_signing.py with a throw-away CA before these tests (ctest's setup step of the installer
tests). The other cases run scripts/make-msi, as that target does, on the build's valdry.exe
with a CA of their own."""

import hashlib
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from code_signing import TimeStampServer, make_code_signing, verify
from windows_peers import EXE, ROOT, WINDOWS_BUILD

VERSION = os.environ.get("VALDRY_VERSION", "2.0.9")
MSI = Path(os.environ.get("VALDRY_MSI", WINDOWS_BUILD / "package" / f"valdry-{VERSION}.msi"))
PACKAGED_EXE = MSI.with_suffix(".exe")
BUILD_SIGNING = WINDOWS_BUILD / "code-signing"
MAKE_MSI = ROOT / "scripts" / "make-msi"
SIGNING_VARIABLES = ("VALDRY_SIGN_PKCS12", "VALDRY_SIGN_PASSWORD_FILE", "VALDRY_SIGN_TIMESTAMP_URL")
UNSIGNED_LINE = re.compile(r"^make-msi: built an UNSIGNED package", re.M)

pytestmark = pytest.mark.skipif(not EXE.exists(), reason=f"no Windows program ({EXE})")


@pytest.fixture(scope="module")
def signing(tmp_path_factory):
    return make_code_signing(tmp_path_factory.mktemp("code-signing"))


def make_msi(out_dir, env, exe=EXE):
    """scripts/make-msi on `exe` into `out_dir` with the signing variables of `env` alone;
    returns (exit status, everything it printed, the MSI, the program beside it)."""
    msi, packed = out_dir / f"valdry-{VERSION}.msi", out_dir / f"valdry-{VERSION}.exe"
    base = {k: v for k, v in os.environ.items() if k not in SIGNING_VARIABLES}
    result = subprocess.run([str(MAKE_MSI), str(exe), VERSION, str(msi), str(packed)],
                            env={**base, **env}, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=600)
    return result.returncode, result.stdout, msi, packed


def msi_program(msi, workdir):
    """The bytes of valdry.exe as the installer holds it (msitools' msiextract)."""
    subprocess.run(["msiextract", "-C", str(workdir), str(msi)], check=True,
                   capture_output=True, timeout=300)
    return (workdir / "Valdry" / "valdry.exe").read_bytes()


def assert_sha256_signature(path, ca, tsa_ca=None):
    passed, report = verify(path, ca, tsa_ca)
    assert passed, report
    assert re.search(r"Message digest algorithm\s*:\s*SHA256", report), report
    return report


def without_authenticode_fields(program):
    """The program with the two PE header fields that signing sets zeroed: the checksum and
    the certificate table's entry."""
    data = bytearray(program)
    pe = int.from_bytes(data[0x3C:0x40], "little")
    optional = pe + 24
    assert data[optional:optional + 2] == b"\x0b\x02", "not a PE32+ program"
    data[optional + 64:optional + 68] = bytes(4)  # CheckSum
    data[optional + 144:optional + 152] = bytes(8)  # data directory 4: certificate table
    return bytes(data)


def pinned_print_tool():
    """The print tool the build embedded, and the SHA-256 the build pins it to."""
    pinned = re.search(r"-DSHA256=([0-9a-f]{64})",
                       (ROOT / "src" / "actions" / "CMakeLists.txt").read_text()).group(1)
    return (WINDOWS_BUILD / "src" / "actions" / "SumatraPDF.exe").read_bytes(), pinned


@pytest.mark.skipif(not (BUILD_SIGNING / "package.log").exists(),
                    reason="no signed package (tests/e2e/code_signing.py package BUILD_DIR)")
def test_the_package_target_signs_the_program_before_the_installer_and_alters_nothing_else(
        tmp_path):
    log = (BUILD_SIGNING / "package.log").read_text()
    password = (BUILD_SIGNING / "signing.password").read_text().strip()
    ca = BUILD_SIGNING / "ca.pem"
    assert re.findall(r"sign-windows: signed (\S+)", log) == ["valdry.exe", MSI.name], log
    assert not UNSIGNED_LINE.search(log)
    assert password not in log

    assert_sha256_signature(MSI, ca)
    assert_sha256_signature(PACKAGED_EXE, ca)
    signed = PACKAGED_EXE.read_bytes()
    assert msi_program(MSI, tmp_path) == signed

    # The signature is appended; of the program's own bytes only the PE checksum and the
    # pointer to the signature change. The embedded print tool keeps its pinned bytes.
    built = EXE.read_bytes()
    assert without_authenticode_fields(signed[:len(built)]) == without_authenticode_fields(built)
    tool, pinned = pinned_print_tool()
    assert hashlib.sha256(tool).hexdigest() == pinned
    assert signed.count(tool) == 1


@pytest.mark.parametrize("case", ["a byte of the program in the installer",
                                  "a byte of the signed program",
                                  "a certificate from another CA"])
def test_a_changed_file_or_an_untrusted_signer_fails_verification(case, signing, tmp_path,
                                                                  tmp_path_factory):
    status, output, msi, packed = make_msi(tmp_path, signing.env())
    assert status == 0, output
    ca = signing.ca
    if case == "a byte of the program in the installer":
        data = bytearray(msi.read_bytes())
        # Inside the cabinet stream that carries the program; an MSI's signature leaves out
        # the compound file's header, its directory's spare bytes and the padding of sectors.
        data[data.index(b"MSCF") + 64] ^= 0x01
        target = tmp_path / "changed.msi"
        target.write_bytes(bytes(data))
    elif case == "a byte of the signed program":
        data = bytearray(packed.read_bytes())
        data[len(data) // 2] ^= 0x01
        target = tmp_path / "changed.exe"
        target.write_bytes(bytes(data))
    else:
        target = msi
        ca = make_code_signing(tmp_path / "other", ca_name="Another code-signing CA").ca
    passed, report = verify(target, ca)
    assert not passed, report


@pytest.mark.parametrize("case", ["wrong password", "no password file", "no PKCS#12 file",
                                  "only a time-stamp server"])
def test_a_signing_setting_that_cannot_sign_stops_the_package(case, signing, tmp_path):
    env = signing.env()
    wrong = "not the password"
    if case == "wrong password":
        password_file = tmp_path / "wrong.password"
        password_file.write_text(wrong + "\n")
        env["VALDRY_SIGN_PASSWORD_FILE"] = str(password_file)
        named = [str(signing.pkcs12), str(password_file)]
    elif case == "no password file":
        env["VALDRY_SIGN_PASSWORD_FILE"] = str(tmp_path / "missing.password")
        named = [env["VALDRY_SIGN_PASSWORD_FILE"]]
    elif case == "no PKCS#12 file":
        env["VALDRY_SIGN_PKCS12"] = str(tmp_path / "missing.p12")
        named = [env["VALDRY_SIGN_PKCS12"]]
    else:
        env = {"VALDRY_SIGN_TIMESTAMP_URL": "http://127.0.0.1:9/"}
        named = ["VALDRY_SIGN_PKCS12"]
    # The package of an earlier build, which must not stay to be taken for this one.
    out = tmp_path / "out"
    out.mkdir()
    for earlier in (f"valdry-{VERSION}.msi", f"valdry-{VERSION}.exe"):
        (out / earlier).write_bytes(b"earlier package")
    status, output, msi, packed = make_msi(out, env)
    assert status != 0
    for name in named:
        assert name in output
    assert not msi.exists() and not packed.exists()
    assert signing.password not in output and wrong not in output
    assert not UNSIGNED_LINE.search(output)


def test_without_a_certificate_the_package_is_unsigned_and_says_so_once(tmp_path):
    status, output, msi, packed = make_msi(tmp_path, {})
    assert status == 0, output
    assert len(UNSIGNED_LINE.findall(output)) == 1, output
    assert str(msi) in output
    for path in (msi, packed):
        passed, report = verify(path, "/dev/null")
        assert not passed and re.search(r"no signature", report, re.I), report


def test_a_time_stamp_server_stamps_both_signatures_and_the_password_stays_in_its_file(
        signing, tmp_path):
    # osslsigncode as make-msi runs it, its arguments recorded.
    shim = tmp_path / "bin"
    shim.mkdir()
    calls = tmp_path / "osslsigncode.args"
    (shim / "osslsigncode").write_text(
        "#!/bin/sh\n"
        f"printf '%s\\n' \"$*\" >> '{calls}'\n"
        f"exec '{shutil.which('osslsigncode')}' \"$@\"\n")
    (shim / "osslsigncode").chmod(stat.S_IRWXU)
    with TimeStampServer(signing) as tsa:
        env = {**signing.env(timestamp_url=tsa.url), "PATH": f"{shim}:{os.environ['PATH']}"}
        status, output, msi, packed = make_msi(tmp_path / "out", env)
        assert status == 0, output
        assert tsa.queries == 2
    for path in (packed, msi):
        report = assert_sha256_signature(path, signing.ca, tsa_ca=signing.ca)
        assert "Timestamp Server Signature verification: ok" in report, report
    assert len(calls.read_text().splitlines()) == 2
    assert signing.password not in calls.read_text()
    assert signing.password not in output
