"""Loading of the certificate and key under https, seen from outside the program."""
import os
import re
import shutil
import socket
import ssl
import subprocess

import pytest

from conftest import BIN, free_port, link_binary, program_argv, wait_port

LOG_LINE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def openssl(cwd, *args):
    subprocess.run(["openssl", *args], cwd=str(cwd), check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="module")
def pems(tmp_path_factory, cert_pairs):
    """The shared RSA and ECDSA P-256 pairs, and a few files made of their parts."""
    d = tmp_path_factory.mktemp("pems")
    for name in ("rsa", "ec"):
        for ext in (".crt", ".key"):
            shutil.copy(cert_pairs / (name + ext), d / (name + ext))
        openssl(d, "x509", "-in", name + ".crt", "-outform", "DER", "-out", name + ".der")
    (d / "both.pem").write_bytes((d / "ec.crt").read_bytes() + (d / "ec.key").read_bytes())
    return d


def run_failing(webroot, cwd, cert, key, port):
    """Starts the program from cwd through its link in webroot; it must end by itself."""
    link = link_binary(webroot)
    proc = subprocess.run(program_argv(link, "-schema", "https", "-port", str(port), "-cert", cert,
                                       "-key", key),
                          cwd=str(cwd), capture_output=True, text=True, timeout=20)
    return proc


# The texts of the missing files are the Linux ones.
@pytest.mark.posix_only
def test_loading_failures_end_the_program_before_listening(tmp_path, pems):
    webroot = tmp_path / "www"
    webroot.mkdir()
    cases = [
        ("", "", "open : no such file or directory"),
        ("missing.crt", "missing.key", "open missing.crt: no such file or directory"),
        (str(pems / "rsa.crt"), "missing.key", "open missing.key: no such file or directory"),
        (str(pems / "rsa.key"), str(pems / "rsa.crt"),
         "tls: failed to find certificate PEM data in certificate input, but did find a private "
         "key; PEM inputs may have been switched"),
        (str(pems / "rsa.crt"), str(pems / "rsa.crt"),
         "tls: found a certificate rather than a key in the PEM for the private key"),
        (str(pems / "rsa.crt"), str(pems / "ec.key"),
         "tls: private key type does not match public key type"),
    ]
    # A busy port is not noticed: the certificate pair is loaded before any socket is opened.
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        for cert, key, want in cases:
            proc = run_failing(webroot, tmp_path, cert, key, port)
            assert proc.returncode == 1, (cert, key, proc.stderr)
            assert proc.stdout == "you can call now: https://127.0.0.1:%d\n" % port
            lines = proc.stderr.splitlines()
            assert len(lines) == 3, proc.stderr
            assert re.fullmatch(LOG_LINE + re.escape(want), lines[-1]), (lines[-1], want)


def test_relative_paths_count_from_the_working_directory(tmp_path, pems):
    webroot = tmp_path / "www"
    webroot.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    (work / "site.pem").write_bytes((pems / "both.pem").read_bytes())
    # The same name beside the program holds something else and must not be read.
    (webroot / "site.pem").write_text("not a certificate\n")
    port = free_port()
    link = link_binary(webroot)
    proc = subprocess.Popen(program_argv(link, "-schema", "https", "-port", str(port), "-cert",
                                         "site.pem", "-key", "site.pem"),
                            cwd=str(work), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_port(port, proc=proc)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="other.example") as tls:
                assert tls.getpeercert(binary_form=True) == (pems / "ec.der").read_bytes()
    finally:
        proc.kill()
        proc.wait(timeout=10)
