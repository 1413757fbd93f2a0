"""A sparse file of 5 GiB: exact lengths, ranges past and across the 4 GiB mark, a multipart body
longer than 4 GiB and a modification time past 2038, over HTTP/1.1 (plain and over TLS, whose file
bodies take different roads) and over HTTP/2. Offsets, sizes and times must stay 64-bit in every
build, the 32-bit ones included. Only heads and a few bytes travel: no test moves the whole
file."""
import calendar
import email.utils
import os
import re
import socket
import ssl
import time

import h2.config
import h2.connection
import h2.events
import pytest

from conftest import Reply, start_server

GIB = 1 << 30
SIZE = 5 * GIB
FOUR_GIB = 4 * GIB
# Known bytes at a few offsets; every other byte of the sparse file is zero.
MARKS = {
    0: b"first bytes!",
    FOUR_GIB - 8: b"<across 4 GiB>",  # straddles the 4 GiB mark
    FOUR_GIB + GIB // 2: b"past four GiB",
    SIZE - 8: b"the end!",
}
MTIME = calendar.timegm((2041, 3, 14, 15, 9, 26))  # past the 32-bit end of time in 2038
LAST_MODIFIED = email.utils.formatdate(MTIME, usegmt=True)


def expected(start, length):
    """The file's bytes at [start, start + length)."""
    out = bytearray(length)
    for at, mark in MARKS.items():
        lo, hi = max(start, at), min(start + length, at + len(mark))
        if lo < hi:
            out[lo - start:hi - start] = mark[lo - at:hi - at]
    return bytes(out)


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """The webroot with big.bin, or a skip where the file system cannot hold it sparse."""
    root = tmp_path_factory.mktemp("large")
    path = root / "big.bin"
    try:
        with open(path, "wb") as f:
            f.truncate(SIZE)
            for at, mark in MARKS.items():
                f.seek(at)
                f.write(mark)
        st = os.stat(path)
    except (OSError, OverflowError) as e:
        if path.exists():
            path.unlink()
        pytest.skip("the temporary file system cannot hold a sparse 5 GiB file: %s" % e)
    if st.st_size != SIZE or st.st_blocks * 512 > 64 << 20:
        path.unlink()
        pytest.skip("the temporary file system does not keep a 5 GiB file sparse")
    try:
        os.utime(path, (MTIME, MTIME))
        mtime_kept = int(os.stat(path).st_mtime) == MTIME
    except (OSError, OverflowError):
        mtime_kept = False
    yield root, mtime_kept
    path.unlink()


@pytest.fixture(scope="module")
def servers(big, cert_pairs):
    """One plain and one TLS server over the same webroot."""
    root, _ = big
    started = []
    try:
        started.append(start_server(root))
        started.append(start_server(root, "-cert", str(cert_pairs / "ec.crt"), "-key",
                                    str(cert_pairs / "ec.key"), schema="https"))
        yield {"http1": started[0].port, "tls-http1": started[1].port, "h2": started[1].port}
    finally:
        for s in started:
            s.stop()


def tls_connection(port, protocol):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([protocol])
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    assert s.selected_alpn_protocol() == protocol
    return s


def http1_fetch(port, method, path, headers, body_limit, tls=False):
    """One request on a fresh connection. Returns status, fields (lower-case names) and at most
    body_limit bytes of the body; the connection is dropped once they are in."""
    conn = (tls_connection(port, "http/1.1") if tls
            else socket.create_connection(("127.0.0.1", port), timeout=20))
    with conn as s:
        head = "%s %s HTTP/1.1\r\nHost: localhost\r\n" % (method, path)
        head += "".join("%s: %s\r\n" % kv for kv in headers) + "\r\n"
        s.sendall(head.encode("latin-1"))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            assert chunk, "the connection ended inside the head: %r" % data
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        reply = Reply(head)
        fields = {name.lower(): value for name, value in reply.fields}
        want = 0 if method == "HEAD" else min(int(fields.get("content-length", "0")), body_limit)
        while len(body) < want:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        return reply.status, fields, body[:want]


def h2_fetch(port, method, path, headers, body_limit):
    """The same over HTTP/2 on a fresh TLS connection."""
    with tls_connection(port, "h2") as s:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                                    header_encoding="utf-8"))
        conn.initiate_connection()
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", method), (":scheme", "https"),
                                (":authority", "localhost"), (":path", path)] + list(headers),
                          end_stream=True)
        s.sendall(conn.data_to_send())
        status, fields, body, done = None, {}, b"", False
        deadline = time.monotonic() + 20
        while not done and time.monotonic() < deadline:
            data = s.recv(65536)
            if not data:
                break
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    for name, value in ev.headers:
                        if name == ":status":
                            status = int(value)
                        else:
                            fields[name] = value
                elif isinstance(ev, h2.events.DataReceived):
                    body += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                    done = True
            s.sendall(conn.data_to_send())
            if status is not None and (method == "HEAD" or len(body) >= body_limit):
                done = True
        assert status is not None, "no reply head"
        return status, fields, body[:body_limit]


@pytest.fixture(params=["http1", "tls-http1", "h2"])
def fetch(request, servers):
    port = servers[request.param]

    def run(method, path="/big.bin", headers=(), body_limit=1 << 20):
        if request.param == "h2":
            return h2_fetch(port, method, path, headers, body_limit)
        return http1_fetch(port, method, path, headers, body_limit,
                           tls=request.param == "tls-http1")
    return run


def test_head_and_get_announce_the_exact_size(fetch):
    for method in ("HEAD", "GET"):
        status, fields, body = fetch(method, body_limit=64)
        assert status == 200, method
        assert fields["content-length"] == str(SIZE), method
        assert fields["accept-ranges"] == "bytes"
        assert "content-range" not in fields
    assert body == expected(0, 64)


def span(first, last):
    return (first, last - first + 1)


@pytest.mark.parametrize("value,first,length,read", [
    # one mark past 4 GiB, exactly
    ("bytes=%d-%d" % (FOUR_GIB + GIB // 2, FOUR_GIB + GIB // 2 + 12),
     *span(FOUR_GIB + GIB // 2, FOUR_GIB + GIB // 2 + 12), None),
    # across the 4 GiB mark
    ("bytes=%d-%d" % (FOUR_GIB - 10, FOUR_GIB + 9), *span(FOUR_GIB - 10, FOUR_GIB + 9), None),
    # the last bytes by suffix, and by an end past the file's end
    ("bytes=-8", *span(SIZE - 8, SIZE - 1), None),
    ("bytes=%d-%d" % (SIZE - 8, 2 * SIZE), *span(SIZE - 8, SIZE - 1), None),
    # open ranges whose lengths pass 4 GiB and 1 GiB: only their first bytes are read
    ("bytes=1-", *span(1, SIZE - 1), 64),
    ("bytes=%d-" % (FOUR_GIB - 8), *span(FOUR_GIB - 8, SIZE - 1), 64),
])
def test_single_ranges_past_4_gib(fetch, value, first, length, read):
    status, fields, body = fetch("GET", headers=[("range", value)], body_limit=read or length)
    assert status == 206
    assert fields["content-range"] == "bytes %d-%d/%d" % (first, first + length - 1, SIZE)
    assert fields["content-length"] == str(length)
    assert body == expected(first, read or length)


def multipart(boundary, ctype, ranges, with_data=True):
    """The multipart body for ranges of (first, length), or only its length."""
    out, total = [], 0
    for i, (first, length) in enumerate(ranges):
        head = ("%s--%s\r\nContent-Range: bytes %d-%d/%d\r\nContent-Type: %s\r\n\r\n" % (
            "\r\n" if i else "", boundary, first, first + length - 1, SIZE, ctype)).encode()
        out.append(head)
        total += len(head) + length
        if with_data:
            out.append(expected(first, length))
    tail = ("\r\n--%s--\r\n" % boundary).encode()
    out.append(tail)
    return b"".join(out) if with_data else total + len(tail)


def test_multipart_ranges_across_and_past_4_gib(fetch):
    ctype = fetch("HEAD")[1]["content-type"]
    # Small parts around the mark: the whole body, byte for byte.
    ranges = [span(0, 11), span(FOUR_GIB - 8, FOUR_GIB + 5), span(SIZE - 8, SIZE - 1)]
    value = "bytes=" + ",".join("%d-%d" % (f, f + n - 1) for f, n in ranges)
    status, fields, body = fetch("GET", headers=[("range", value)])
    assert status == 206
    m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", fields["content-type"])
    assert m, fields["content-type"]
    want = multipart(m.group(1), ctype, ranges)
    assert fields["content-length"] == str(len(want))
    assert body == want
    # A part longer than 4 GiB: the announced length and the first part.
    ranges = [span(0, 3), span(8, SIZE - 1)]
    status, fields, body = fetch("GET", headers=[("range", "bytes=0-3,8-")], body_limit=400)
    assert status == 206
    boundary = fields["content-type"].rpartition("=")[2]
    assert fields["content-length"] == str(multipart(boundary, ctype, ranges, with_data=False))
    assert int(fields["content-length"]) > FOUR_GIB
    first_part = multipart(boundary, ctype, ranges[:1])[:-len("\r\n--%s--\r\n" % boundary)]
    assert body.startswith(first_part)


def test_last_modified_past_2038_and_if_range(fetch, big):
    if not big[1]:
        pytest.skip("the temporary file system cannot hold a modification time past 2038")
    window = "bytes=%d-%d" % (FOUR_GIB - 8, FOUR_GIB + 5)
    status, fields, body = fetch("GET", headers=[("range", window), ("if-range", LAST_MODIFIED)])
    assert (status, fields["last-modified"]) == (206, LAST_MODIFIED)
    assert body == expected(FOUR_GIB - 8, 14)
    # Another date drops the range: the whole file, announced in full.
    other = email.utils.formatdate(MTIME - 1, usegmt=True)
    status, fields, body = fetch("GET", headers=[("range", window), ("if-range", other)],
                                 body_limit=16)
    assert (status, fields["content-length"]) == (200, str(SIZE))
    assert body == expected(0, 16)
    status, fields, _ = fetch("GET", headers=[("if-modified-since", LAST_MODIFIED)])
    assert (status, fields["last-modified"]) == (304, LAST_MODIFIED)
    status, _, _ = fetch("HEAD", headers=[("if-unmodified-since", other)])
    assert status == 412
