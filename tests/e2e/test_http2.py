"""HTTP/2 over TLS with the real binary: files, listings, redirects, errors, ranges, HEAD, the
TLS refusals and a bounded load run."""
import re
import shutil
import socket
import ssl
import struct
import subprocess
import time

import h2.config
import h2.connection
import h2.events
import pytest

from conftest import recv_all


@pytest.fixture(scope="module")
def pair(cert_pairs):
    """A self-signed RSA certificate and its key."""
    return cert_pairs / "rsa.crt", cert_pairs / "rsa.key"


@pytest.fixture
def site(server_factory, pair, tmp_path):
    """A small webroot served over HTTPS."""
    (tmp_path / "hello.txt").write_bytes(b"hello over h2\n")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "page.html").write_bytes(b"<html><body>page</body></html>")
    (tmp_path / "data.bin").write_bytes(bytes(range(256)) * 400)
    cert, key = pair
    return server_factory("-cert", str(cert), "-key", str(key), schema="https")


def tls_socket(port, alpn=("h2",), maximum=None, ciphers=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(list(alpn))
    if ciphers:
        ctx.set_ciphers(ciphers)
    if maximum is not None:
        ctx.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
        ctx.maximum_version = maximum
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def h2_requests(port, requests):
    """Sends every (method, path, extra headers) on one connection; returns their replies in
    order as dicts with status, fields (a list of pairs), body and whether HEADERS ended them."""
    s = tls_socket(port)
    assert s.selected_alpn_protocol() == "h2"
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                                header_encoding="utf-8"))
    conn.initiate_connection()
    ids = []
    for method, path, extra in requests:
        sid = conn.get_next_available_stream_id()
        headers = [(":method", method), (":scheme", "https"), (":authority", "localhost"),
                   (":path", path)] + list(extra)
        conn.send_headers(sid, headers, end_stream=True)
        ids.append(sid)
    s.sendall(conn.data_to_send())
    replies = {sid: {"status": None, "fields": [], "body": b"", "head_end": False,
                     "done": False, "reset": None} for sid in ids}
    deadline = time.monotonic() + 20
    while not all(r["done"] for r in replies.values()) and time.monotonic() < deadline:
        data = s.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived):
                r = replies[ev.stream_id]
                for k, v in ev.headers:
                    if k == ":status":
                        r["status"] = int(v)
                    else:
                        r["fields"].append((k, v))
                if ev.stream_ended is not None:
                    r["head_end"] = True
            elif isinstance(ev, h2.events.DataReceived):
                replies[ev.stream_id]["body"] += ev.data
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                replies[ev.stream_id]["done"] = True
            elif isinstance(ev, h2.events.StreamReset):
                replies[ev.stream_id]["done"] = True
                replies[ev.stream_id]["reset"] = ev.error_code
        out = conn.data_to_send()
        if out:
            s.sendall(out)
    s.close()
    return [replies[sid] for sid in ids]


def field(reply, name):
    values = [v for k, v in reply["fields"] if k == name]
    return values[0] if values else None


def test_files_listings_redirects_and_errors(site):
    hello, listing, redirect, missing, head, cleaned = h2_requests(site.port, [
        ("GET", "/hello.txt", []),
        ("GET", "/", []),
        ("GET", "/sub", []),
        ("GET", "/nothing-here", []),
        ("HEAD", "/hello.txt", []),
        ("GET", "/sub/../hello.txt", []),
    ])
    assert hello["status"] == 200
    assert hello["body"] == b"hello over h2\n"
    assert field(hello, "content-length") == "14"
    assert field(hello, "content-type") == "text/plain; charset=utf-8"
    assert field(hello, "accept-ranges") == "bytes"
    assert field(hello, "last-modified") is not None
    assert re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT", field(hello, "date"))
    assert field(hello, "server") is None

    assert listing["status"] == 200
    assert field(listing, "content-type") == "text/html; charset=utf-8"
    assert b'<a href="hello.txt">hello.txt</a>' in listing["body"]
    assert b'<a href="sub/">sub/</a>' in listing["body"]

    assert redirect["status"] == 301
    assert field(redirect, "location") == "sub/"

    assert missing["status"] == 404
    assert missing["body"] == b"404 page not found\n"
    assert field(missing, "x-content-type-options") == "nosniff"

    assert head["status"] == 200 and head["head_end"] and head["body"] == b""
    assert field(head, "content-length") == "14"

    assert cleaned["status"] == 301
    assert field(cleaned, "location") == "/hello.txt"


def test_ranges(site):
    one, two, bad = h2_requests(site.port, [
        ("GET", "/data.bin", [("range", "bytes=2-5")]),
        ("GET", "/data.bin", [("range", "bytes=0-0,-1")]),
        ("GET", "/data.bin", [("range", "bytes=999999-")]),
    ])
    assert one["status"] == 206
    assert one["body"] == bytes([2, 3, 4, 5])
    assert field(one, "content-range") == "bytes 2-5/102400"
    assert two["status"] == 206
    assert field(two, "content-type").startswith("multipart/byteranges; boundary=")
    assert int(field(two, "content-length")) == len(two["body"])
    assert bad["status"] == 416


def test_large_file_is_whole(site):
    (big,) = h2_requests(site.port, [("GET", "/data.bin", [])])
    assert big["status"] == 200
    assert big["body"] == bytes(range(256)) * 400


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl missing")
def test_curl_speaks_h2(site):
    out = subprocess.run(["curl", "-sk", "--http2", "-D", "-", "-o", "/dev/null",
                          "https://127.0.0.1:%d/hello.txt" % site.port],
                         capture_output=True, timeout=30, text=True).stdout
    assert out.startswith("HTTP/2 200"), out


@pytest.mark.skipif(shutil.which("h2load") is None, reason="h2load missing")
def test_h2load_run_has_no_errors(site):
    out = subprocess.run(["h2load", "-n", "3000", "-c", "8", "-m", "10", "-t", "2",
                          "https://127.0.0.1:%d/hello.txt" % site.port],
                         capture_output=True, timeout=120, text=True).stdout
    assert "3000 succeeded, 0 failed, 0 errored, 0 timeout" in out, out
    assert "3000 2xx" in out, out


def read_goaway(sock):
    data = recv_all(sock, timeout=10)
    frames = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        frames.append((data[3], data[9:9 + length]))
        data = data[9 + length:]
    return frames


def test_prohibited_suite_gets_goaway(site):
    # A TLS 1.2 client that can only agree a plain-RSA suite.
    s = tls_socket(site.port, maximum=ssl.TLSVersion.TLSv1_2, ciphers="AES128-GCM-SHA256")
    assert s.selected_alpn_protocol() == "h2"
    frames = read_goaway(s)
    assert len(frames) == 1
    ftype, payload = frames[0]
    assert ftype == 7
    last, code = struct.unpack(">II", payload[:8])
    assert (last, code) == (0, 0xc)
    assert payload[8:] == b"Prohibited TLS 1.2 Cipher Suite: 9c"
    out, err = site.stop()
    assert "http2" not in err


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_old_tls_gets_goaway(site):
    try:
        s = tls_socket(site.port, maximum=ssl.TLSVersion.TLSv1_1,
                       ciphers="DEFAULT:@SECLEVEL=0")
    except (ssl.SSLError, OSError) as e:
        pytest.skip("this client cannot speak TLS 1.1: %s" % e)
    assert s.selected_alpn_protocol() == "h2"
    frames = read_goaway(s)
    assert frames == [(7, struct.pack(">II", 0, 0xc) + b"TLS version too low")]
    out, err = site.stop()
    assert "http2" not in err


def test_bogus_preface_is_logged(site):
    s = tls_socket(site.port)
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    recv_all(s, timeout=10)
    port = s.getsockname()[1]
    s.close()
    time.sleep(0.2)
    out, err = site.stop()
    assert ("http2: server: error reading preface from client 127.0.0.1:%d: bogus greeting "
            '"GET / HTTP/1.1\\r\\nHost: x\\r"' % port) in err, err
