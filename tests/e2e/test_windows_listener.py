"""Windows program under wine: the listening socket and accepted connections. Runs only with
VELMORA_WINE=1 (VELMORA_BIN then names the .exe); every other run skips it. System error texts
differ between systems and emulations, so failures are checked by their fixed parts."""
import os
import re
import socket
import subprocess

import pytest

from conftest import free_port, link_binary, program_argv, start_server, wine_env

pytestmark = pytest.mark.skipif(os.environ.get("VELMORA_WINE") != "1",
                                reason="Windows program under wine only")


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def get(family, host, port):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect((host, port))
        s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            b = s.recv(65536)
            if not b:
                return data
            data += b


def test_taken_port_ends_with_the_bind_step_text(tmp_path):
    port = free_port()
    # Without address reuse the program cannot share a port that is already listening.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", port))
        taken.listen(1)
        exe = link_binary(tmp_path)
        proc = subprocess.run(program_argv(exe, "-port", str(port)), cwd=str(tmp_path),
                              env=wine_env(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
    assert proc.returncode == 1
    last = proc.stderr.decode(errors="replace").rstrip("\n").split("\n")[-1]
    assert re.search(r"listen tcp 127\.0\.0\.1:%d: bind: \S" % port, last), last


def test_wildcard_serves_ipv4_and_ipv6_clients_and_survives_resets(server_factory, tmp_path):
    (tmp_path / "hello.txt").write_bytes(b"hello\n")
    srv = server_factory("-ip", "0.0.0.0")
    # A client that resets its connection at once is passed over; the next one is served.
    for _ in range(3):
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    reply = get(socket.AF_INET, "127.0.0.1", srv.port)
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n") and reply.endswith(b"\r\n\r\nhello\n")
    if have_ipv6_loopback():
        reply = get(socket.AF_INET6, "::1", srv.port)
        assert reply.startswith(b"HTTP/1.1 200 OK\r\n") and reply.endswith(b"\r\n\r\nhello\n")
    assert srv.proc.poll() is None
    _, err = srv.stop()
    assert "accept" not in err, err


def test_large_file_goes_out_whole(server_factory, tmp_path):
    body = os.urandom(5 * 1024 * 1024 + 3)
    (tmp_path / "big.bin").write_bytes(body)
    srv = server_factory()
    with srv.connect(timeout=30) as s:
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            data += b
    head, _, got = data.partition(b"\r\n\r\n")
    assert b"Content-Length: %d" % len(body) in head
    assert got == body
