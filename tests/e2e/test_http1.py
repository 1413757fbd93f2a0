"""HTTP/1.x over plain TCP against the real binary: refusals to the byte, framing shapes that
could desynchronise a connection, pipelining, keep or close, body drain limits, listener errors
and the accept back-off."""
import os
import re
import resource
import socket
import subprocess
import time

import pytest

from conftest import free_port, link_binary, read_replies, recv_all, start_server

PLAIN_400 = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Connection: close\r\n\r\n400 Bad Request")


def refusal(reason):
    e = b"400 Bad Request: " + reason
    return (b"HTTP/1.1 " + e + b"\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"Connection: close\r\n\r\n" + e)


def mask_date(raw):
    return re.sub(rb"\r\nDate: [^\r]*\r\n", b"\r\nDate: D\r\n", raw)


def closed_soon(sock, timeout=2.0):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


@pytest.fixture
def site(tmp_path, server_factory):
    (tmp_path / "a.txt").write_bytes(b"alpha\n")
    (tmp_path / "b.txt").write_bytes(b"bravo!\n")
    return server_factory()


@pytest.mark.parametrize("raw,reply", [
    (b"GET / HTTP/1.1\r\n\r\n", refusal(b"missing required Host header")),
    (b"GET / HTTP/0.9\r\nHost: h\r\n\r\n", refusal(b"unsupported protocol version")),
    (b"GET / HTTP/1\r\nHost: h\r\n\r\n", PLAIN_400),
    (b"GET /a.txt HTTP/1.1\r\nHost: a b\r\n\r\n", refusal(b"malformed Host header")),
    (b"GET /a.txt HTTP/1.1\r\nHost: h\r\nBad Name: v\r\n\r\n", refusal(b"invalid header name")),
    (b"GET /a.txt HTTP/1.1\r\nHost: h\r\nX: a\x00b\r\n\r\n", refusal(b"invalid header value")),
    (b"HEAD /a.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", PLAIN_400),
    # Framing that could be read two ways is refused outright.
    (b"POST /a.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
     PLAIN_400),
    (b"POST /a.txt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
     PLAIN_400),
    (b"POST /a.txt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", PLAIN_400),
    (b"GET * HTTP/1.1\r\nHost: h\r\n\r\n",
     b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n"
     b"Content-Type: text/plain; charset=utf-8\r\n\r\n"),
    (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
     b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n"
     b"Content-Type: text/plain; charset=utf-8\r\n\r\n"),
    (b"GET /a.txt HTTP/1.1\r\nHost: h\r\nExpect: whatever\r\n\r\n",
     b"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n"
     b"Content-Type: text/plain; charset=utf-8\r\n\r\n"),
])
def test_refused_and_closing_replies_to_the_byte(site, raw, reply):
    with site.connect() as s:
        s.sendall(raw)
        assert mask_date(recv_all(s)) == reply


def test_431_for_an_oversized_head(site):
    with site.connect() as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + b"x" * 1100000)
        got = recv_all(s, timeout=5)
    assert got == (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                   b"charset=utf-8\r\nConnection: close\r\n\r\n"
                   b"431 Request Header Fields Too Large")
    assert len(got) == 143


def test_options_star_keeps_the_connection(site):
    with site.connect() as s:
        s.sendall(b"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n")
        replies, _ = read_replies(s, 2)
    assert mask_date(replies[0]) == (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n"
                                     b"Content-Type: text/plain; charset=utf-8\r\n\r\n")
    assert replies[1].endswith(b"\r\n\r\nalpha\n")


def test_chunked_body_wins_over_content_length_and_keeps_requests_apart(site):
    """The chunked body ends at its last chunk; what a Content-Length would have claimed is the
    next request."""
    with site.connect() as s:
        s.sendall(b"POST /a.txt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                  b"Content-Length: 40\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                  b"GET /b.txt HTTP/1.1\r\nHost: h\r\n\r\n")
        replies, _ = read_replies(s, 2)
    assert replies[0].endswith(b"alpha\n")
    assert replies[1].endswith(b"bravo!\n")


def test_version_10_ignores_transfer_encoding(site):
    with site.connect() as s:
        s.sendall(b"POST /a.txt HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked"
                  b"\r\nContent-Length: 5\r\n\r\n0\r\n\r\nGET /b.txt HTTP/1.0\r\n\r\n")
        got = recv_all(s)
    assert got.count(b"HTTP/1.0 200 OK") == 2
    assert got.endswith(b"bravo!\n")


def test_pipelined_requests_answered_in_order(site):
    reqs = b"".join(b"GET /%s HTTP/1.1\r\nHost: h\r\n\r\n" % name
                    for name in [b"a.txt", b"b.txt", b"a.txt", b"nope", b"b.txt"])
    with site.connect() as s:
        s.sendall(reqs)
        replies, _ = read_replies(s, 5)
    bodies = [r.split(b"\r\n\r\n", 1)[1] for r in replies]
    assert bodies == [b"alpha\n", b"bravo!\n", b"alpha\n", b"404 page not found\n", b"bravo!\n"]


def test_blank_line_after_post_is_skipped(site):
    with site.connect() as s:
        s.sendall(b"POST /a.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nxy\r\n"
                  b"GET /b.txt HTTP/1.1\r\nHost: h\r\n\r\n")
        replies, _ = read_replies(s, 2)
    assert replies[1].endswith(b"bravo!\n")


def test_clients_that_vanish_mid_request_leave_the_server_serving(site):
    for partial in [b"GET /a.txt HTTP/1.1\r\nHo",
                    b"POST /a.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc",
                    b"POST /a.txt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nff\r\nab"]:
        s = site.connect()
        s.sendall(partial)
        s.close()
    with site.connect() as s:
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n")
        replies, _ = read_replies(s, 1)
    assert replies[0].endswith(b"alpha\n")


@pytest.mark.parametrize("version,connection,status_line,conn_field,closes", [
    (b"HTTP/1.0", None, b"HTTP/1.0 200 OK", None, True),
    (b"HTTP/1.0", b"keep-alive", b"HTTP/1.0 200 OK", b"keep-alive", False),
    (b"HTTP/1.1", None, b"HTTP/1.1 200 OK", None, False),
    (b"HTTP/1.1", b"close", b"HTTP/1.1 200 OK", b"close", True),
])
def test_keep_or_close_by_version(site, version, connection, status_line, conn_field, closes):
    req = b"GET /a.txt " + version + b"\r\nHost: h\r\n"
    if connection:
        req += b"Connection: " + connection + b"\r\n"
    with site.connect() as s:
        s.sendall(req + b"\r\n")
        replies, _ = read_replies(s, 1)
        head = replies[0].split(b"\r\n\r\n")[0]
        assert head.startswith(status_line)
        m = re.search(rb"\r\nConnection: ([^\r]*)", head)
        assert (m.group(1) if m else None) == conn_field
        assert closed_soon(s, 1.0) == closes


@pytest.mark.parametrize("length,too_long", [(262143, False), (262144, True)])
def test_unread_body_drain_limit(site, length, too_long):
    with site.connect() as s:
        s.sendall(b"POST /a.txt HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % length
                  + b"z" * length)
        replies, _ = read_replies(s, 1)
        head = replies[0].split(b"\r\n\r\n")[0]
        assert (b"\r\nConnection: close" in head) == too_long
        if too_long:
            assert closed_soon(s, 3.0)
        else:
            s.sendall(b"GET /b.txt HTTP/1.1\r\nHost: h\r\n\r\n")
            replies, _ = read_replies(s, 1)
            assert replies[0].endswith(b"bravo!\n")


def run_failing(tmp_path, *args):
    link_binary(tmp_path)
    p = subprocess.run(["./velmora", *args], cwd=str(tmp_path), capture_output=True, text=True,
                       timeout=20)
    return p.returncode, p.stderr.splitlines()[-1] if p.stderr else ""


@pytest.mark.posix_only
def test_listener_error_texts(tmp_path):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    port = busy.getsockname()[1]
    try:
        cases = [
            (["-ip", "::1", "-port", "8889"],
             "listen tcp: address ::1:8889: too many colons in address"),
            (["-port", "65536"], "listen tcp: address 65536: invalid port"),
            (["-port", "-1"], "listen tcp: address -1: invalid port"),
            (["-port", str(port)],
             "listen tcp 127.0.0.1:%d: bind: address already in use" % port),
        ]
        for args, text in cases:
            code, last = run_failing(tmp_path, *args)
            assert code == 1, args
            assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(text), last), last
    finally:
        busy.close()


@pytest.mark.posix_only
def test_accept_back_off_when_out_of_descriptors(tmp_path):
    limit = 48

    def low_nofile():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    link_binary(tmp_path)
    port = free_port()
    proc = subprocess.Popen(["./velmora", "-port", str(port)], cwd=str(tmp_path),
                            preexec_fn=low_nofile, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    held = []
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.3)  # let the server close the probe first: a freed descriptor resets the delay
        for _ in range(limit + 8):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=2))
        time.sleep(2.0)
    finally:
        for s in held:
            s.close()
        proc.kill()
        _, err = proc.communicate(timeout=10)
    delays = re.findall(r"http: Accept error: accept tcp 127\.0\.0\.1:%d: accept4: too many open "
                        r"files; retrying in (\w+)" % port, err)
    assert delays[:9] == ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"]
