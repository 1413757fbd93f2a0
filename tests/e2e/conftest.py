"""Shared helpers for the end-to-end tests: start the real binary in a temporary webroot.

The program serves the folder that holds it and does not resolve links, so each test places a
link to the built binary in its webroot and starts the program through that link.

With VELMORA_WINE=1 (the Windows leg), VELMORA_BIN names the Windows .exe: it is copied into the
webroot as velmora.exe and started through wine (VELMORA_WINE_CMD, default "wine"), and the tests
marked posix_only (signals, strace, /proc, user switches, Linux error texts) are skipped.
"""
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import time

import pytest

BIN = os.environ.get("VELMORA_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "debug", "velmora")
BIN = os.path.abspath(BIN)

WINE = os.environ.get("VELMORA_WINE") == "1"
WINE_CMD = shlex.split(os.environ.get("VELMORA_WINE_CMD") or "wine")
PROGRAM = "velmora.exe" if WINE else "velmora"
# A program under wine takes seconds to start.
START_TIMEOUT = 60.0 if WINE else 10.0


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "posix_only: needs the Linux program (skipped for the Windows program)")


def pytest_collection_modifyitems(config, items):
    if not WINE:
        return
    skip = pytest.mark.skip(reason="Linux program only")
    for item in items:
        if "posix_only" in item.keywords:
            item.add_marker(skip)


def wine_env(extra=None):
    """The environment for a program under wine: quiet, and a UTF-8 Unix locale (arguments reach
    the program through it)."""
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    env["LANG"] = env["LC_ALL"] = "C.UTF-8"
    if extra:
        env.update(extra)
    return env


def program_argv(path, *args):
    """The command line that starts the program placed at path (through wine when asked)."""
    return (WINE_CMD if WINE else []) + [str(path)] + list(args)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, host="127.0.0.1", timeout=None, proc=None):
    deadline = time.monotonic() + (timeout or START_TIMEOUT)
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("server exited with %s: %s" % (proc.returncode, proc.stderr.read()))
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("server did not listen on %s:%d" % (host, port))


class Server:
    """A running velmora; stopped by PID when the test ends."""

    def __init__(self, proc, port, webroot):
        self.proc = proc
        self.port = port
        self.webroot = webroot

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)
        out = self.proc.stdout.read() if self.proc.stdout else ""
        err = self.proc.stderr.read() if self.proc.stderr else ""
        return out, err

    def connect(self, timeout=5.0):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return s


def link_binary(webroot, name=None):
    path = os.path.join(str(webroot), name or PROGRAM)
    if not os.path.lexists(path):
        if WINE:
            # wine takes the program's folder from the path it was given; a copy keeps it plain.
            shutil.copy(BIN, path)
        else:
            os.symlink(BIN, path)
    return path


def start_server(webroot, *args, env=None, schema="http", port=None, wait=True):
    """Starts ./velmora in webroot with -port and extra args; returns a Server."""
    path = link_binary(webroot)
    port = port or free_port()
    full_env = wine_env(env) if WINE else dict(os.environ, **(env or {}))
    args = ["-schema", schema, "-port", str(port)] + list(args)
    argv = program_argv(path, *args) if WINE else ["./velmora"] + args
    proc = subprocess.Popen(argv, cwd=str(webroot), env=full_env,
                            stdin=subprocess.DEVNULL if WINE else None, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, errors="replace")
    if wait:
        wait_port(port, proc=proc)
    return Server(proc, port, str(webroot))


def recv_all(sock, timeout=5.0):
    """Reads until the peer closes the connection."""
    sock.settimeout(timeout)
    chunks = []
    while True:
        try:
            b = sock.recv(65536)
        except socket.timeout:
            break
        if not b:
            break
        chunks.append(b)
    return b"".join(chunks)


@pytest.fixture
def server_factory(tmp_path):
    started = []

    def make(*args, webroot=None, **kw):
        srv = start_server(webroot or tmp_path, *args, **kw)
        started.append(srv)
        return srv

    yield make
    for s in started:
        s.stop()


def make_cert_pair(folder, name, kind="rsa", cn="localhost"):
    """A self-signed certificate and its key, folder/name.crt and folder/name.key: RSA 2048 or
    ECDSA P-256, valid for two days."""
    alg = (["-newkey", "rsa:2048"] if kind == "rsa"
           else ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"])
    subprocess.run(["openssl", "req", "-x509", *alg, "-nodes", "-days", "2", "-subj", "/CN=" + cn,
                    "-keyout", name + ".key", "-out", name + ".crt"],
                   cwd=str(folder), check=True, capture_output=True, timeout=60)
    return os.path.join(str(folder), name + ".crt"), os.path.join(str(folder), name + ".key")


@pytest.fixture(scope="session")
def cert_pairs(tmp_path_factory):
    """A folder with an RSA (rsa.crt, rsa.key) and an ECDSA P-256 pair (ec.crt, ec.key) for
    localhost, made once per run. Tests copy them before changing anything."""
    d = tmp_path_factory.mktemp("pems")
    for kind in ("rsa", "ec"):
        make_cert_pair(d, kind, kind)
    return d


class Reply:
    """One HTTP/1.x reply parsed from its raw bytes: status, fields in order, and the body
    (chunks joined, their sizes kept in `chunks`)."""

    def __init__(self, raw):
        head, _, rest = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0]
        self.status = int(lines[0].split(" ")[1])
        self.fields = [tuple(line.split(": ", 1)) for line in lines[1:]]
        self.chunks = []
        if self.get("Transfer-Encoding") == "chunked":
            body = b""
            while True:
                size_line, _, rest = rest.partition(b"\r\n")
                size = int(size_line, 16)
                if size == 0:
                    break
                self.chunks.append(size)
                body += rest[:size]
                rest = rest[size + 2:]
            self.body = body
        else:
            self.body = rest

    def get(self, name):
        for k, v in self.fields:
            if k.lower() == name.lower():
                return v
        return None

    def names(self):
        return [k for k, _ in self.fields]


def read_replies(sock, count, timeout=5.0):
    """Reads `count` replies that carry Content-Length (or none, for bodyless ones); returns their
    raw bytes and what came after them."""
    sock.settimeout(timeout)
    buf = b""
    replies = []
    while len(replies) < count:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            head = buf[:end + 4]
            m = re.search(rb"\r\nContent-Length: (\d+)\r\n", head)
            n = int(m.group(1)) if m and not head.startswith(b"HTTP/1.1 304") else 0
            if len(buf) >= end + 4 + n:
                replies.append(buf[:end + 4 + n])
                buf = buf[end + 4 + n:]
                continue
        chunk = sock.recv(65536)
        if not chunk:
            break
        buf += chunk
    return replies, buf
