"""The two ways a worker can wait for its connections, io_uring where the kernel allows it and
epoll where it does not, give the same bytes and the same (empty) log. The refusal is made at
start by failing io_uring_setup under strace, as a system-call filter or io_uring_disabled would.

The exchanges are the ones the receive ring changes: keep-alive requests (each arrives in a pooled
buffer), a head longer than one pooled buffer, a head split across two packets, pipelined
requests, a client that ends its side while idle, and the same over TLS, handshake included.
"""
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import time

import ctypes
import mmap
import struct

import pytest

from conftest import BIN, free_port, link_binary, read_replies, wait_port

pytestmark = [
    pytest.mark.posix_only,
    pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace"),
]


WORKERS = os.cpu_count() or 1
# The sanitizer build is the one built without io_uring.
with open(BIN, "rb") as _f:
    SANITIZED = b"__asan_init" in _f.read()


def kernel_allows_rings():
    """Whether this process may set up what the program needs: a ring (a filter or
    io_uring_disabled may refuse it) with a registered buffer ring (newer kernels only)."""
    if os.uname().machine != "x86_64":
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    # The program's sizes: 256 submissions, 4,096 completions (IORING_SETUP_CQSIZE).
    params = ctypes.create_string_buffer(struct.pack("=II", 0, 4096) + struct.pack("=I", 8) +
                                         bytes(108))
    fd = libc.syscall(425, 256, params)  # io_uring_setup
    if fd < 0:
        return False
    try:
        page = mmap.mmap(-1, mmap.PAGESIZE)
        addr = ctypes.addressof(ctypes.c_char.from_buffer(page))
        # struct io_uring_buf_reg: ring address, entries, group, flags, reserved
        reg = ctypes.create_string_buffer(struct.pack("=QIHH3Q", addr, 1, 0, 0, 0, 0, 0))
        ok = libc.syscall(427, fd, 22, reg, 1) == 0  # io_uring_register(PBUF_RING)
        del reg
        return ok
    finally:
        os.close(fd)


class Started:
    def __init__(self, proc, port, traced):
        self.proc = proc
        self.port = port
        self.traced = traced

    def program_pid(self):
        """The server's own PID (under strace, the tracer's child)."""
        if not self.traced:
            return self.proc.pid
        deadline = time.time() + 5
        while time.time() < deadline:
            try:
                with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                    kids = f.read().split()
                if kids:
                    return int(kids[0])
            except OSError:
                pass
            time.sleep(0.05)
        return None

    def ring_fds(self):
        pid = self.program_pid()
        n = 0
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if "io_uring" in os.readlink("/proc/%d/fd/%s" % (pid, fd)):
                    n += 1
            except OSError:
                pass
        return n

    def stop(self):
        # The server first, by its own PID, so that the tracer never leaves it running.
        pid = self.program_pid()
        if pid is not None and self.proc.poll() is None:
            os.kill(pid, signal.SIGKILL)
        if self.proc.poll() is None and self.traced:
            self.proc.wait(timeout=10)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)
        return self.proc.stdout.read() + self.proc.stderr.read()


def start(webroot, args, refuse_ring):
    link_binary(webroot)
    port = free_port()
    argv = ["./velmora", "-port", str(port)] + args
    if refuse_ring:
        argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=io_uring_setup",
                "-e", "inject=io_uring_setup:error=ENOSYS"] + argv
    proc = subprocess.Popen(argv, cwd=str(webroot), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, errors="replace")
    try:
        wait_port(port, proc=proc)
    except Exception:
        proc.kill()
        out, err = proc.communicate(timeout=10)
        if refuse_ring and "ptrace" in (out + err).lower():
            pytest.skip("tracing not permitted here")
        raise
    return Started(proc, port, refuse_ring)


@pytest.fixture
def site(tmp_path, cert_pairs):
    (tmp_path / "a.txt").write_bytes(b"alpha\n" * 10)
    (tmp_path / "b.html").write_bytes(b"<p>beta</p>\n")
    for name in ("rsa.crt", "rsa.key"):
        shutil.copy(cert_pairs / name, tmp_path / name)
    return tmp_path


def without_date(raw):
    return b"\r\n".join(line for line in raw.split(b"\r\n") if not line.startswith(b"Date: "))


def exchanges(open_conn):
    """Runs every exchange on fresh connections; returns what came back, Date fields dropped."""
    got = []
    get = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"

    # Keep-alive: each request waits idle first.
    s = open_conn()
    for path in (b"/a.txt", b"/b.html", b"/missing", b"/a.txt"):
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        replies, rest = read_replies(s, 1)
        got += replies
        assert rest == b""
        time.sleep(0.02)

    # A head longer than one pooled buffer, then one split across two packets.
    s.sendall(b"GET /b.html HTTP/1.1\r\nHost: x\r\nX-Long: " + b"v" * 5000 + b"\r\n\r\n")
    got += read_replies(s, 1)[0]
    s.sendall(get[:9])
    time.sleep(0.1)
    s.sendall(get[9:])
    got += read_replies(s, 1)[0]

    # Pipelined requests in one packet.
    s.sendall(get * 3)
    got += read_replies(s, 3)[0]

    # The client ends its side while idle: the server closes, over plain TCP without a word (over
    # TLS its close-notify differs from one connection to the next, so only the close counts).
    tls = isinstance(s, ssl.SSLSocket)
    s = s.unwrap() if tls else s
    s.shutdown(socket.SHUT_WR)
    s.settimeout(5)
    tail = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        tail += chunk
    got.append(b"closed" if tls else tail + b"closed")
    s.close()
    return [without_date(r) for r in got]


@pytest.mark.parametrize("schema", ["http", "https"])
def test_ring_and_epoll_give_the_same_bytes(site, schema):
    args = ["-schema", schema]
    if schema == "https":
        args += ["-cert", "rsa.crt", "-key", "rsa.key"]
    results, logs = [], []
    for refuse in (False, True):
        srv = start(site, args, refuse)
        try:
            def open_conn():
                raw = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
                if schema == "http":
                    return raw
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                ctx.set_alpn_protocols(["http/1.1"])
                return ctx.wrap_socket(raw)

            got = exchanges(open_conn)
            rings = srv.ring_fds()
        finally:
            log = srv.stop()
        # Where this process may set up a ring and the build has it, the program uses rings (one
        # per worker, unless a limit refuses some workers theirs, who then use epoll).
        if refuse or SANITIZED or not kernel_allows_rings():
            assert rings == 0
        else:
            assert 1 <= rings <= WORKERS
        results.append(got)
        # The choice is made without a word: the logs differ only in times and ports.
        logs.append(re.sub(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d |:\d+", "", log))
    assert logs[0] == logs[1]
    assert results[0] == results[1]
    statuses = [r.split(b"\r\n", 1)[0] for r in results[0][:-1]]
    assert statuses == [b"HTTP/1.1 200 OK", b"HTTP/1.1 200 OK", b"HTTP/1.1 404 Not Found"] + \
        [b"HTTP/1.1 200 OK"] * 6
    assert results[0][-1] == b"closed"
