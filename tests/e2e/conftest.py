"""Shared helpers for the end-to-end tests: start the real binary in a temporary webroot.

The program serves the folder that holds it and does not resolve links, so each test places a
link to the built binary in its webroot and starts the program through that link.
"""
import os
import signal
import socket
import subprocess
import time

import pytest

BIN = os.environ.get("VELMORA_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "debug", "velmora")
BIN = os.path.abspath(BIN)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, host="127.0.0.1", timeout=10.0, proc=None):
    deadline = time.monotonic() + timeout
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


def link_binary(webroot, name="velmora"):
    path = os.path.join(str(webroot), name)
    if not os.path.lexists(path):
        os.symlink(BIN, path)
    return path


def start_server(webroot, *args, env=None, schema="http", port=None, wait=True):
    """Starts ./velmora in webroot with -port and extra args; returns a Server."""
    link_binary(webroot)
    port = port or free_port()
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    argv = ["./velmora", "-schema", schema, "-port", str(port)] + list(args)
    proc = subprocess.Popen(argv, cwd=str(webroot), env=full_env, stdout=subprocess.PIPE,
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
