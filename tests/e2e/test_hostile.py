"""Hostile clients against the real binary: an HTTP/2 rapid-reset client, greedy HTTP/1
pipeliners (one never reads its answers, one throws them away), HTTP/2 streams stalled on a zero
window, a file that shrinks while it is sent over HTTP/2, and streams opened out of order.

One client must never take a worker or the process's memory from the others. The server hands
accepted connections round-robin to one worker per CPU, so right after an attacker connects, as
many victims as there are CPUs connect and the worst of them is judged: one shares its worker.
The bounds are generous enough for a loaded 2-core machine; they catch growth without limit and
starvation, not noise.
"""
import os
import socket
import ssl
import struct
import threading
import time

import hpack
import pytest

from conftest import BIN

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 7, 8
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
INITIAL_WINDOW_SIZE = 0x4
PROTOCOL_ERROR, INTERNAL_ERROR, CANCEL = 0x1, 0x2, 0x8

SMALL = b"small reply body\n"
WORKERS = os.cpu_count() or 2
MIB = 1 << 20

# A sanitizer's allocator keeps freed blocks in quarantine and pads every block, so resident size
# says nothing there about what the program itself holds: memory bounds are checked in plain
# builds only.
with open(BIN, "rb") as _f:
    SANITIZED = b"__asan_init" in _f.read()

# The bounds this file asserts.
RSS_LIMIT_KIB = 150 * 1024       # the whole process, under any of these attacks
VICTIM_WAIT_H2 = 2.0             # one victim request beside a rapid-reset client, in seconds
VICTIM_WAIT_H1 = 1.0             # one victim request beside a greedy pipeliner, in seconds
STALLED_STREAM_KIB = 32          # memory one stream may hold while its window stays shut


@pytest.fixture
def site(tmp_path, cert_pairs, server_factory):
    """Returns a starter for a server over tmp_path (HTTPS unless asked) holding small.txt."""
    (tmp_path / "small.txt").write_bytes(SMALL)

    def make(schema="https"):
        args = (("-cert", str(cert_pairs / "ec.crt"), "-key", str(cert_pairs / "ec.key"))
                if schema == "https" else ())
        return server_factory(*args, schema=schema)

    return make


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class PeakRss:
    """Samples the server's resident memory every 20 ms while in use."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = rss_kib(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.02):
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except (OSError, AssertionError):
                return

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=5)


def check_peak(rss):
    if not SANITIZED:
        assert rss.peak <= RSS_LIMIT_KIB, "the server grew to %d KiB" % rss.peak


def tls_context(alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    return ctx


def connect(port, schema="https", alpn="http/1.1", timeout=10.0):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if schema != "https":
        return raw
    s = tls_context(alpn).wrap_socket(raw, server_hostname="localhost")
    assert s.selected_alpn_protocol() == alpn
    return s


# ---- HTTP/2 on raw frames: a client that does what the attacks need, in the order they need it.

def frame(ftype, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(
        ">I", sid) + payload


def settings_frame(values=()):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in values))


def window_update(sid, increment):
    return frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", increment))


def get_headers(sid, path, end_stream=True):
    # A fresh encoder each time: its literals never refer to the peer's dynamic table, so the
    # same block is valid at any point of a connection.
    block = hpack.Encoder().encode([(":method", "GET"), (":scheme", "https"),
                                    (":authority", "localhost"), (":path", path)])
    return frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), sid, block)


class RawH2:
    """One HTTP/2 connection over TLS whose frames are written and read as they are."""

    def __init__(self, port, settings=()):
        self.sock = connect(port, alpn="h2")
        self.sock.sendall(PREFACE + settings_frame(settings))
        self.buf = b""
        self.decoder = hpack.Decoder()
        self.closed = False

    def send(self, data):
        self.sock.sendall(data)

    def next_frame(self, deadline):
        """The next frame as (type, flags, stream, payload); None at the end or the deadline.
        Server SETTINGS are acknowledged and reply heads decoded as they arrive."""
        while True:
            if len(self.buf) >= 9:
                length = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) >= 9 + length:
                    ftype, flags = self.buf[3], self.buf[4]
                    sid = struct.unpack(">I", self.buf[5:9])[0] & 0x7FFFFFFF
                    payload = self.buf[9:9 + length]
                    self.buf = self.buf[9 + length:]
                    if ftype == SETTINGS and not flags & ACK and not self.closed:
                        try:
                            self.sock.sendall(frame(SETTINGS, ACK, 0))
                        except OSError:
                            self.closed = True
                    if ftype == HEADERS:
                        payload = self.decoder.decode(payload)
                    return ftype, flags, sid, payload
            left = deadline - time.monotonic()
            if self.closed or left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            except (ConnectionError, ssl.SSLError):
                chunk = b""
            if not chunk:
                self.closed = True
            self.buf += chunk

    def read_until(self, done, timeout=10.0):
        """Reads frames until done(frame) is true; returns every frame read."""
        deadline = time.monotonic() + timeout
        frames = []
        while True:
            f = self.next_frame(deadline)
            if f is None:
                return frames
            frames.append(f)
            if done(f):
                return frames

    def close(self):
        self.sock.close()


def http1_get(sock, path="/small.txt"):
    """One keep-alive request for a small file; returns its body."""
    sock.sendall(b"GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, "the connection ended inside a reply head"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), head
    length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
    while len(body) < length:
        chunk = sock.recv(65536)
        assert chunk, "the connection ended inside a reply body"
        body += chunk
    return body


class TlsPipe:
    """TLS through memory buffers over a plain socket, so that a write the peer refuses leaves
    what it sent before still readable."""

    def __init__(self, port, alpn="h2"):
        self.raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = tls_context(alpn).wrap_bio(self.inc, self.out, server_hostname="localhost")
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                self._fill()
        self._flush()
        assert self.tls.selected_alpn_protocol() == alpn

    def _flush(self):
        data = self.out.read()
        if data:
            self.raw.sendall(data)

    def _fill(self):
        chunk = self.raw.recv(65536)
        if chunk:
            self.inc.write(chunk)
        else:
            self.inc.write_eof()
        return chunk

    def send(self, data):
        self.tls.write(data)
        self._flush()

    def read_all(self, timeout):
        """Everything the peer sends until it closes (or the time runs out)."""
        deadline = time.monotonic() + timeout
        got = b""
        while time.monotonic() < deadline:
            self.raw.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                if not self._fill():
                    break
            except (socket.timeout, ConnectionError):
                break
            finally:
                got += self.take()
        return got, time.monotonic() < deadline

    def take(self):
        """What the records received so far hold."""
        got = b""
        try:
            while True:
                piece = self.tls.read(65536)
                if not piece:
                    break
                got += piece
        except (ssl.SSLWantReadError, ssl.SSLZeroReturnError, ssl.SSLEOFError):
            pass
        return got


class Victims:
    """WORKERS keep-alive HTTP/1.1 clients fetching small.txt over and over, one thread each,
    until stopped; every request's time is kept."""

    def __init__(self, port, schema="https"):
        self.socks = [connect(port, schema) for _ in range(WORKERS)]
        self.waits = [[] for _ in self.socks]
        self.errors = []
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, args=(i,), daemon=True)
                         for i in range(len(self.socks))]

    def _run(self, i):
        sock = self.socks[i]
        sock.settimeout(15)
        while not self._stop.is_set():
            t0 = time.monotonic()
            try:
                body = http1_get(sock)
            except Exception as e:  # noqa: BLE001 -- reported by the test
                self.errors.append("victim %d: %r after %.2f s" % (i, e, time.monotonic() - t0))
                return
            self.waits[i].append(time.monotonic() - t0)
            if body != SMALL:
                self.errors.append("victim %d: wrong body %r" % (i, body[:64]))
                return

    def start(self):
        for t in self._threads:
            t.start()

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=20)
        for s in self.socks:
            s.close()

    def worst(self):
        return max((max(w) for w in self.waits if w), default=0.0)

    def check(self, bound, least):
        assert not self.errors, self.errors
        worst, fewest = self.worst(), min(len(w) for w in self.waits)
        assert worst <= bound, "a victim waited %.2f s (bound %.1f s)" % (worst, bound)
        assert fewest >= least, "a victim got only %d answers (at least %d)" % (fewest, least)


# ---- 1. rapid reset

# The attack must outlast one read of the server's: a short burst is read whole and answered. At
# most this many pairs, or this many seconds of sending, whichever ends first.
RESET_PAIRS = 400000
RESET_SECONDS = 8.0


def reset_pairs(first, count):
    """count HEADERS (GET /small.txt) each followed by RST_STREAM(CANCEL), from stream first."""
    block = get_headers(1, "/small.txt")[9:]
    head = struct.pack(">I", len(block))[1:] + bytes([HEADERS, END_HEADERS | END_STREAM])
    rst = frame(RST_STREAM, 0, 0, struct.pack(">I", CANCEL))[:5]
    cancel = struct.pack(">I", CANCEL)
    return b"".join(head + struct.pack(">I", sid) + block + rst + struct.pack(">I", sid) + cancel
                    for sid in range(first, first + 2 * count, 2))


def parse_frames(data):
    frames = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        frames.append((data[3], data[4], struct.unpack(">I", data[5:9])[0] & 0x7FFFFFFF,
                       data[9:9 + length]))
        data = data[9 + length:]
    return frames


@pytest.mark.posix_only
def test_rapid_reset_is_stopped_and_starves_no_one(site):
    srv = site()
    attacker = TlsPipe(srv.port)
    victims = Victims(srv.port)
    attacker.send(PREFACE + settings_frame() + frame(SETTINGS, ACK, 0))
    victims.start()
    refused = None
    with PeakRss(srv.proc.pid) as rss:
        started = time.monotonic()
        sent = 0
        try:
            while sent < RESET_PAIRS and time.monotonic() - started < RESET_SECONDS:
                attacker.send(reset_pairs(2 * sent + 1, 2000))
                sent += 2000
        except OSError as e:
            refused = e  # the server hung up: what it said before is still to be read
        took = time.monotonic() - started
        answer, closed = attacker.read_all(timeout=10)
        time.sleep(1.0)  # the victims go on a little after the attack
        victims.stop()
    attacker.raw.close()
    goaways = [f for f in parse_frames(answer) if f[0] == GOAWAY]
    print("%d pairs sent in %.2f s (%s); peak RSS %d KiB; worst victim wait %.3f s" % (
        sent, took, "cut short: %r" % refused if refused else "all", rss.peak,
        victims.worst()))
    victims.check(VICTIM_WAIT_H2, least=10)
    check_peak(rss)
    assert goaways, "no GOAWAY for the rapid-reset client"
    assert closed, "the rapid-reset connection was not closed"
    # And it still serves.
    with connect(srv.port) as s:
        assert http1_get(s) == SMALL


# ---- 2. a greedy HTTP/1 pipeliner

PIPELINED = 200000
PIPELINE_WINDOW = 4.0


class Pipeliner:
    """Writes GET requests as fast as the kernel takes them: every request is made (and sealed in
    TLS records) ahead, so that the writer only copies bytes. It either never reads an answer, or
    a second thread throws the answers' bytes away unopened, so that the server's writes never
    wait either."""

    def __init__(self, port, schema, reads):
        requests = b"GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n" * PIPELINED
        if schema == "https":
            pipe = TlsPipe(port, alpn="http/1.1")
            pipe.tls.write(requests)
            self.raw, self.wire = pipe.raw, pipe.out.read()
        else:
            self.raw, self.wire = connect(port, schema), requests
        self.raw.settimeout(None)
        self.written = 0
        self._threads = [threading.Thread(target=self._write, daemon=True)]
        if reads:
            self._threads.append(threading.Thread(target=self._discard, daemon=True))

    def _write(self):
        view = memoryview(self.wire)
        try:
            while self.written < len(view):
                self.written += self.raw.send(view[self.written:self.written + (1 << 20)])
        except OSError:
            pass  # shut below, or the server hung up

    def _discard(self):
        try:
            while self.raw.recv(1 << 20):
                pass
        except OSError:
            pass

    def start(self):
        for t in self._threads:
            t.start()

    def stop(self):
        try:
            self.raw.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        for t in self._threads:
            t.join(timeout=10)
        self.raw.close()
        return PIPELINED * self.written // len(self.wire)


@pytest.mark.posix_only
@pytest.mark.parametrize("reads", [False, True], ids=["never-reads", "reads"])
@pytest.mark.parametrize("schema", ["http", "https"])
def test_greedy_pipeliner_starves_no_one(site, schema, reads):
    srv = site(schema)
    greedy = Pipeliner(srv.port, schema, reads)
    victims = Victims(srv.port, schema)
    fresh_waits = []
    with PeakRss(srv.proc.pid) as rss:
        greedy.start()
        victims.start()
        time.sleep(0.5)
        # Fresh connections (and handshakes) land on every worker in turn.
        for _ in range(WORKERS):
            t0 = time.monotonic()
            with connect(srv.port, schema, timeout=15) as s:
                s.settimeout(15)
                assert http1_get(s) == SMALL
            fresh_waits.append(time.monotonic() - t0)
        time.sleep(PIPELINE_WINDOW)
        victims.stop()
        sent = greedy.stop()
    print("pipelined %d requests; peak RSS %d KiB; worst victim wait %.3f s; fresh %.3f s"
          % (sent, rss.peak,
             victims.worst(), max(fresh_waits)))
    victims.check(VICTIM_WAIT_H1, least=10)
    assert max(fresh_waits) <= VICTIM_WAIT_H1, "a fresh connection waited %.2f s" % max(
        fresh_waits)
    check_peak(rss)
    with connect(srv.port, schema) as s:
        assert http1_get(s) == SMALL


# ---- 3. streams stalled on a zero window

STALLED_CONNECTIONS = 5
STALLED_STREAMS = 200  # per connection, under the 250 the server allows


def fetch_h2(port, path="/small.txt"):
    """One GET on a fresh connection with default windows; returns (status, body)."""
    c = RawH2(port, settings=[(INITIAL_WINDOW_SIZE, 1 << 24)])
    c.send(window_update(0, 1 << 24) + get_headers(1, path))
    status, body = None, b""
    for ftype, flags, sid, payload in c.read_until(
            lambda f: f[2] == 1 and (f[1] & END_STREAM or f[0] == RST_STREAM), timeout=20):
        if sid == 1 and ftype == HEADERS:
            status = int(dict(payload)[":status"])
        elif sid == 1 and ftype == DATA:
            body += payload
    c.close()
    return status, body


@pytest.mark.posix_only
def test_streams_stalled_on_a_zero_window_hold_little(site, tmp_path):
    (tmp_path / "mib.bin").write_bytes(os.urandom(MIB))
    srv = site()
    pid = srv.proc.pid
    assert fetch_h2(srv.port, "/mib.bin") == (200, (tmp_path / "mib.bin").read_bytes())
    conns = [RawH2(srv.port, settings=[(INITIAL_WINDOW_SIZE, 0)])
             for _ in range(STALLED_CONNECTIONS)]
    for c in conns:
        c.read_until(lambda f: f[0] == SETTINGS and f[1] & ACK)
    time.sleep(0.3)
    rss_before, fds_before = rss_kib(pid), open_fds(pid)
    for c in conns:
        c.send(b"".join(get_headers(2 * i + 1, "/mib.bin") for i in range(STALLED_STREAMS)))
    for c in conns:
        heads = set()

        def all_heads(f):
            assert f[0] != DATA, "data sent past a zero window"
            assert f[0] not in (RST_STREAM, GOAWAY), f
            if f[0] == HEADERS:
                heads.add(f[2])
            return len(heads) == STALLED_STREAMS

        c.read_until(all_heads, timeout=20)
        assert len(heads) == STALLED_STREAMS
    time.sleep(0.5)  # let every stream's handler settle on its window
    streams = STALLED_CONNECTIONS * STALLED_STREAMS
    grown = rss_kib(pid) - rss_before
    fds = open_fds(pid) - fds_before
    print("%d stalled streams: %d KiB more (%.1f KiB each), %d more descriptors" % (
        streams, grown, grown / streams, fds))
    if not SANITIZED:
        assert grown / streams <= STALLED_STREAM_KIB, "%.1f KiB per stalled stream" % (
            grown / streams)
    for c in conns:
        c.close()
    # Every descriptor those streams held comes back, and the server goes on serving.
    deadline = time.monotonic() + 10
    while open_fds(pid) > fds_before and time.monotonic() < deadline:
        time.sleep(0.1)
    assert open_fds(pid) <= fds_before
    assert fetch_h2(srv.port) == (200, SMALL)
    with connect(srv.port) as s:
        assert http1_get(s) == SMALL


# ---- 4. a file that shrinks while it is sent

@pytest.mark.posix_only
@pytest.mark.parametrize("window", [0, 1000, 16384, 65535])
def test_file_that_shrinks_mid_reply_ends_in_a_reset(site, tmp_path, window):
    srv = site()
    for round_ in range(3):
        path = tmp_path / ("shrinking%d.bin" % round_)
        content = os.urandom(8 * MIB)
        path.write_bytes(content)
        c = RawH2(srv.port, settings=[(INITIAL_WINDOW_SIZE, window)])
        c.send(get_headers(1, "/" + path.name))
        state = {"head": None, "data": 0}

        def started(f):
            # The reply has begun and what the window lets out is in.
            if f[0] == HEADERS and f[2] == 1:
                state["head"] = dict(f[3])
            elif f[0] == DATA and f[2] == 1:
                state["data"] += len(f[3])
            return state["head"] is not None and state["data"] >= window

        got = c.read_until(started)
        assert state["head"] is not None, got
        assert (state["head"][":status"], state["head"]["content-length"]) == (
            "200", str(8 * MIB))
        os.truncate(path, 4096)
        c.send(window_update(0, 16 * MIB) + window_update(1, 16 * MIB))
        got += c.read_until(lambda f: f[2] == 1 and (f[0] == RST_STREAM or f[1] & END_STREAM),
                            timeout=20)
        c.close()
        body = b"".join(f[3] for f in got if f[0] == DATA and f[2] == 1)
        ended = [f for f in got if f[2] == 1 and f[0] in (DATA, HEADERS) and f[1] & END_STREAM]
        resets = [struct.unpack(">I", f[3])[0] for f in got if f[0] == RST_STREAM and f[2] == 1]
        assert not ended, "the cut body (%d of %d bytes) ended as if whole" % (
            len(body), len(content))
        assert resets == [INTERNAL_ERROR], (round_, resets, len(body))
        assert len(body) < len(content)
        assert body == content[:len(body)], "the bytes sent are not the file's"


# ---- 5. a stream opened below one already open

@pytest.mark.parametrize("first_ended", [True, False])
def test_lower_stream_id_is_a_connection_error(site, first_ended):
    srv = site()
    c = RawH2(srv.port)
    c.send(get_headers(5, "/small.txt", end_stream=first_ended))
    if first_ended:
        c.read_until(lambda f: f[2] == 5 and f[1] & END_STREAM)
    else:
        c.read_until(lambda f: f[0] == HEADERS and f[2] == 5)
    c.send(get_headers(3, "/small.txt"))
    frames = c.read_until(lambda f: False, timeout=5)
    port = c.sock.getsockname()[1]
    assert c.closed, "the connection was not closed"
    c.close()
    goaways = [struct.unpack(">II", f[3][:8]) for f in frames if f[0] == GOAWAY]
    assert goaways == [(5, PROTOCOL_ERROR)], frames
    assert not [f for f in frames if f[2] == 3], "stream 3 was served"
    time.sleep(0.2)
    _, err = srv.stop()
    assert ("http2: server connection error from 127.0.0.1:%d: connection error: PROTOCOL_ERROR"
            % port) in err, err
