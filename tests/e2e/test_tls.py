"""HTTPS seen from outside: versions, suites, ALPN/NPN, tickets, refusals and their log lines."""
import re
import socket
import ssl
import struct
import subprocess

import pytest

from conftest import recv_all

LOG_LINE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
ALERT_NOT_TLS = b"\x15\x03\x01\x00\x02\x02\x0a"


@pytest.fixture(scope="module")
def pems(cert_pairs):
    """An RSA and an ECDSA P-256 certificate with their keys."""
    return cert_pairs


@pytest.fixture
def https(server_factory, pems, tmp_path):
    """Starts the server over HTTPS with the RSA (or ECDSA) pair; extra env is passed on."""
    (tmp_path / "hello.txt").write_text("hello over tls\n")

    def make(kind="rsa", env=None):
        return server_factory("-cert", str(pems / (kind + ".crt")), "-key",
                              str(pems / (kind + ".key")), schema="https", env=env)
    return make


def s_client(port, *args, stdin=b""):
    """Runs openssl s_client against the server; returns its standard output."""
    proc = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, *args],
                          input=stdin, capture_output=True, timeout=30)
    return proc.stdout.decode("latin-1")


def field(out, name):
    m = re.search(r"^\s*%s\s*:\s*(\S+)" % re.escape(name), out, re.M)
    return m.group(1) if m else None


def alpn(out):
    m = re.search(r"^ALPN protocol: (\S+)", out, re.M)
    return m.group(1) if m else None


def handshake_errors(err, peer=None):
    """The texts of the handshake log lines, for one peer or for all but the start-up probe's
    (which connects and closes at once: "EOF")."""
    found = re.findall(LOG_LINE + r"http: TLS handshake error from (\S+): (.*)", err)
    if peer is not None:
        return [text for p, text in found if p == peer]
    return [text for _, text in found if text != "EOF"]


@pytest.mark.parametrize("kind,env,args,protocol,cipher", [
#ChaCha20 first whatever the client's order, while HTTP/2 is prepared.
    ("rsa", None, ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305"],
     "TLSv1.2", "ECDHE-RSA-CHACHA20-POLY1305"),
#The client's order once HTTP/2 is switched off.
    ("rsa", {"VELMORA_DEBUG": "x=1,http2server=0"},
     ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305"],
     "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256"),
    ("ec", None, ["-tls1_2"], "TLSv1.2", "ECDHE-ECDSA-CHACHA20-POLY1305"),
#A client of TLS 1.3 gets TLS 1.2.
    ("rsa", None, [], "TLSv1.2", "ECDHE-RSA-CHACHA20-POLY1305"),
    ("rsa", None, ["-tls1_1", "-cipher", "ALL:@SECLEVEL=0"], "TLSv1.1", "ECDHE-RSA-AES128-SHA"),
    ("rsa", None, ["-tls1", "-cipher", "ALL:@SECLEVEL=0"], "TLSv1", "ECDHE-RSA-AES128-SHA"),
    ("ec", None, ["-tls1", "-cipher", "ALL:@SECLEVEL=0"], "TLSv1", "ECDHE-ECDSA-AES128-SHA"),
#No usable curve leaves the plain RSA suites.
    ("rsa", None, ["-tls1_2", "-groups", "ffdhe2048"], "TLSv1.2", "AES128-GCM-SHA256"),
#SHA - 256 CBC suites are never agreed.
    ("rsa", None, ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256:AES128-SHA256:AES256-SHA"],
     "TLSv1.2", "AES256-SHA"),
])
def test_agreed_version_and_suite(https, kind, env, args, protocol, cipher):
    srv = https(kind, env)
    out = s_client(srv.port, *args)
    assert field(out, "Protocol") == protocol, out
    assert field(out, "Cipher") == cipher, out


@pytest.mark.parametrize("env,offer,agreed", [
    (None, "http/1.1,h2", "h2"),
    (None, "h2,http/1.1", "h2"),
    (None, "http/1.1", "http/1.1"),
    (None, "spdy/3", None),
    ({"VELMORA_DEBUG": "http2server=0"}, "h2,http/1.1", "http/1.1"),
    ({"VELMORA_DEBUG": "http2server=0"}, "h2", None),
])
def test_alpn_server_order_wins(https, env, offer, agreed):
    srv = https(env=env)
    out = s_client(srv.port, "-tls1_2", "-alpn", offer)
    assert field(out, "Protocol") == "TLSv1.2", out
    assert alpn(out) == agreed, out


@pytest.mark.parametrize("offer,chosen,served", [
    ("http/1.1", "(1) http/1.1", True),
#A name we do not serve ends the connection with nothing written.
    ("spdy/3", "(2) spdy/3", False),
])
def test_npn_offers_our_list_and_the_client_chooses(https, offer, chosen, served):
    srv = https()
    out = s_client(srv.port, "-tls1_2", "-nextprotoneg", offer, "-ign_eof",
                   stdin=b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert "Protocols advertised by server: h2, http/1.1" in out, out
    assert "Next protocol: " + chosen in out, out
    assert ("hello over tls" in out) == served, out


def test_ticket_resumption(https, tmp_path):
    srv = https()
    sess = str(tmp_path / "sess.pem")
    first = s_client(srv.port, "-tls1_2", "-sess_out", sess)
    assert "New, TLSv1.2" in first, first
    assert "TLS session ticket:" in first, first
    again = s_client(srv.port, "-tls1_2", "-sess_in", sess)
    assert "Reused, TLSv1.2" in again, again
#The ticket's suite is no longer offered: a full handshake follows.
    other = s_client(srv.port, "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-sess_in", sess)
    assert "New, TLSv1.2" in other, other
    _, err = srv.stop()
    assert handshake_errors(err) == []


def raw_hello(version, suites, compression=b"\x00", extensions=b""):
    body = struct.pack(">H", version) + b"r" * 32 + b"\x00"
    body += struct.pack(">H", 2 * len(suites)) + b"".join(struct.pack(">H", s) for s in suites)
    body += bytes([len(compression)]) + compression
    if extensions:
        body += struct.pack(">H", len(extensions)) + extensions
    msg = b"\x01" + struct.pack(">I", len(body))[1:] + body
    return b"\x16\x03\x01" + struct.pack(">H", len(msg)) + msg


def ext(kind, body):
    return struct.pack(">HH", kind, len(body)) + body


CURVES = ext(10, b"\x00\x02\x00\x1d") + ext(11, b"\x01\x00")


def alert(code):
    return b"\x15\x03\x01\x00\x02\x02" + bytes([code])


@pytest.mark.parametrize("send,reply,text", [
    (b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", ALERT_NOT_TLS,
     "tls: first record does not look like a TLS handshake"),
    (b"\x80\x2e\x01\x00\x02" + b"\x00" * 10, alert(70), "tls: unsupported SSLv2 handshake received"),
    (raw_hello(0x0300, [0x002F]), alert(70),
     "tls: client offered an unsupported, maximum protocol version of 300"),
    (raw_hello(0x0302, [0xC013, 0x5600], extensions=CURVES), alert(86),
     "tls: client using inappropriate protocol fallback"),
    (raw_hello(0x0303, [0xC02F], compression=b"\x01", extensions=CURVES), alert(40),
     "tls: client does not support uncompressed connections"),
    (raw_hello(0x0303, [0xC02F], extensions=CURVES + ext(0xff01, b"\x01x")), alert(40),
     "tls: initial handshake had non-empty renegotiation extension"),
    (raw_hello(0x0303, [0xC02B, 0x000A], extensions=CURVES), alert(40),
     "tls: no cipher suite supported by both client and server"),
    (raw_hello(0x0303, [0xC02F], extensions=CURVES + ext(13, b"\x00\x02\x08\x04")), alert(40),
     "tls: client doesn't support any common hash functions"),
    (b"", b"", "EOF"),
    (b"\x16\x03\x01\x00", b"", "unexpected EOF"),
])
def test_refused_handshakes_and_their_log_lines(https, send, reply, text):
    srv = https()
    with srv.connect() as s:
        peer = "127.0.0.1:%d" % s.getsockname()[1]
        s.sendall(send)
        if not reply:
            s.shutdown(socket.SHUT_WR)
        got = recv_all(s)
    assert got == reply
    _, err = srv.stop()
    assert handshake_errors(err, peer) == [text]


@pytest.mark.parametrize("extensions", [
    CURVES + ext(13, b"\x00\x03\x04\x01\x05"),  # odd-length signature-algorithm list
    ext(10, b"\x00\x02\x00\x1d") + ext(11, b"\x02\x00"),  # truncated point-format list
])
def test_undecodable_hello_gets_decode_error(https, extensions):
    srv = https()
    with srv.connect() as s:
        peer = "127.0.0.1:%d" % s.getsockname()[1]
        s.sendall(raw_hello(0x0303, [0xC02F], extensions=extensions))
        got = recv_all(s)
    assert got == alert(50)
    _, err = srv.stop()
    assert handshake_errors(err, peer) == ["tls: client sent a malformed hello"]


def test_client_refusing_the_certificate_is_logged_with_its_alert(https):
    srv = https()
    ctx = ssl.create_default_context()
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with srv.connect() as raw:
        peer = "127.0.0.1:%d" % raw.getsockname()[1]
        with pytest.raises(ssl.SSLCertVerificationError):
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    raw.sendall(outgoing.read())
                    data = raw.recv(65536)
                    if not data:
                        break
                    incoming.write(data)
        raw.sendall(outgoing.read())  # our alert
        recv_all(raw)  # the server closes once it has logged
    _, err = srv.stop()
    assert handshake_errors(err, peer) == ["remote error: tls: unknown certificate authority"]


def insecure_context(protocols=("http/1.1",)):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(list(protocols))
    return ctx


def test_http1_over_tls_keeps_the_connection_and_ends_with_close_notify(https):
    srv = https()
    with srv.connect() as raw, insecure_context().wrap_socket(raw) as s:
        assert s.selected_alpn_protocol() == "http/1.1"
        assert s.version() == "TLSv1.2"
        replies = []
        for _ in range(2):
            s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
            data = b""
            while b"hello over tls\n" not in data:
                chunk = s.recv(65536)
                assert chunk, data
                data += chunk
            replies.append(data)
        assert all(r.startswith(b"HTTP/1.1 200 OK\r\n") for r in replies)
        s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)  # ends cleanly only on the server's close-notify
            if not chunk:
                break
            data += chunk
        assert data.startswith(b"HTTP/1.1 200 OK\r\n") and data.endswith(b"hello over tls\n")
    _, err = srv.stop()
    assert handshake_errors(err) == []


def test_reply_ending_the_connection_is_not_held_while_the_body_is_read(https):
    # The last reply of a connection may wait to leave with the close-notify; it must not wait
    # for a request body the client sends only after seeing the reply.
    srv = https()
    with srv.connect() as raw, insecure_context().wrap_socket(raw) as s:
        s.settimeout(5)
        s.sendall(b"POST /hello.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
        data = b""
        while b"hello over tls\n" not in data:
            chunk = s.recv(65536)
            assert chunk, data
            data += chunk
        assert data.startswith(b"HTTP/1.1 200 OK\r\n") and b"\r\nConnection: close\r\n" in data
        s.sendall(b"0\r\n\r\n")
        assert s.recv(65536) == b""  # the close-notify
    _, err = srv.stop()
    assert handshake_errors(err) == []


@pytest.mark.parametrize("kind", ["rsa", "ec"])
@pytest.mark.parametrize("version_flag", ["--http1.1", "--http2"])
def test_curl_fetches_a_file(https, tmp_path, kind, version_flag):
    big = tmp_path / "big.bin"
    big.write_bytes(bytes(range(256)) * 4000)  # over a megabyte: many full records
    srv = https(kind)
    for name, want in (("hello.txt", b"hello over tls\n"), ("big.bin", big.read_bytes())):
        proc = subprocess.run(["curl", "-sk", version_flag, "https://127.0.0.1:%d/%s" % (srv.port, name)],
                              capture_output=True, timeout=30)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == want
