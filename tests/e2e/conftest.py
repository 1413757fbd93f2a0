"""Shared helpers for the end-to-end tests: start the real binary in a temporary webroot.

The program serves the folder that holds it and does not resolve links, so each test places a
link to the built binary in its webroot and starts the program through that link.

With VELMORA_WINE=1 (the Windows leg), VELMORA_BIN names the Windows .exe: it is copied into the
webroot as velmora.exe and started through wine (VELMORA_WINE_CMD, default "wine"), and the tests
marked posix_only (signals, strace, /proc, user switches, Linux error texts) are skipped.
"""
import os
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
    full_env = dict(os.environ)
    if WINE:
        full_env.setdefault("WINEDEBUG", "-all")
    if env:
        full_env.update(env)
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
