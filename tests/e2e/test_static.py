"""Static files over the real binary: redirects, index files, listings, conditional and range
replies, refused names and entries the server may not read."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile

import pytest

from conftest import Reply, free_port, link_binary, recv_all, start_server, wait_port

D = 784111777  # Sun, 06 Nov 1994 08:49:37 GMT
D_TEXT = "Sun, 06 Nov 1994 08:49:37 GMT"
BEFORE_D = "Sun, 06 Nov 1994 08:49:36 GMT"
CONTENT = bytes(ord("a") + i % 26 for i in range(100))
NOT_FOUND = b"404 page not found\n"
INTERNAL = b"500 Internal Server Error\n"


def request(port, target, method="GET", headers=()):
    """One request on its own connection (closed after the reply); target may hold raw bytes."""
    if isinstance(target, str):
        target = target.encode("latin-1")
    req = method.encode() + b" " + target + b" HTTP/1.1\r\nHost: t\r\n"
    for k, v in headers:
        req += ("%s: %s\r\n" % (k, v)).encode("latin-1")
    req += b"Connection: close\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(req)
        return Reply(recv_all(s))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


@pytest.fixture(scope="module")
def site():
    root = tempfile.mkdtemp(prefix="velmora_static_")
    outside = tempfile.mkdtemp(prefix="velmora_outside_")
    os.chmod(root, 0o755)
    j = lambda *p: os.path.join(root, *p)  # noqa: E731
    write(j("notes.txt"), b"some notes\n")
    write(j("a.html"), CONTENT)
    os.utime(j("a.html"), (D, D))
    write(j("epoch.txt"), b"old")
    os.utime(j("epoch.txt"), (0, 0))
    write(j("README"), b"plain words\n")
    for d in ("docs", "a", "My Docs", "withindex", "idxdir", "idxdir/index.html", "list",
              "list/a", "big", "empty"):
        os.mkdir(j(d))
    write(j("docs", "data.json"), b"{}")
    write(j("a", "notes.txt"), b"a notes")
    write(j("withindex", "index.html"), b"<p>index</p>")
    write(j("idxdir", "index.html", "x.txt"), b"x")
    for name in ("B", "a-b", "x:y", "*", "50%?#.txt", "\u00e9.txt", "q'\"<&>"):
        write(j("list", name), b"")
    os.symlink("../docs", j("list", "link-to-dir"))
    for i in range(80):
        write(j("big", "entry-with-a-rather-long-name-%03d.txt" % i), b"")
    os.utime(j("docs"), (D, D))
    os.symlink("loop", j("loop"))
    os.mkfifo(j("pipe"))
    write(os.path.join(outside, "secret.txt"), b"outside\n")
    os.symlink(outside, j("out"))
    srv = start_server(root)
    yield srv
    srv.stop()
    shutil.rmtree(root)
    shutil.rmtree(outside)


@pytest.mark.parametrize("target,location", [
    ("/docs", "docs/"),
    ("/docs?x=1", "docs/?x=1"),
    ("/docs?", "docs/"),
    ("/a/notes.txt/", "../notes.txt"),
    ("/a/index.html", "./"),
    ("/index.html?lang=en", "./?lang=en"),
    ("/missing/index.html", "./"),
    ("/My%20Docs", "My Docs/"),
    ("/list/link-to-dir", "link-to-dir/"),
])
def test_local_redirects(site, target, location):
    r = request(site.port, target)
    assert r.status == 301
    assert r.get("Location") == location
    assert r.get("Content-Length") == "0"
    assert r.body == b""


def test_index_files_and_files(site):
    r = request(site.port, "/withindex/")
    assert (r.status, r.body, r.get("Content-Type")) == (200, b"<p>index</p>",
                                                         "text/html; charset=utf-8")
    # An index entry that is a directory is listed in the directory's place.
    assert request(site.port, "/idxdir/").body == b'<pre>\n<a href="x.txt">x.txt</a>\n</pre>\n'
    r = request(site.port, "/README", method="DELETE")
    assert (r.status, r.body, r.get("Content-Type")) == (200, b"plain words\n",
                                                         "text/plain; charset=utf-8")
    assert os.path.exists(os.path.join(site.webroot, "README"))
    assert request(site.port, "/out/secret.txt").body == b"outside\n"


# Several of these names are not valid Windows names.
@pytest.mark.posix_only
def test_listing_body_order_and_escapes(site):
    r = request(site.port, "/list/")
    assert r.status == 200
    assert r.get("Content-Type") == "text/html; charset=utf-8"
    assert r.body == (
        b"<pre>\n"
        b'<a href="*">*</a>\n'
        b'<a href="50%25%3F%23.txt">50%?#.txt</a>\n'
        b'<a href="B">B</a>\n'
        b'<a href="a/">a/</a>\n'
        b'<a href="a-b">a-b</a>\n'
        b'<a href="link-to-dir">link-to-dir</a>\n'
        b'<a href="q%27%22%3C&%3E">q&#39;&#34;&lt;&amp;&gt;</a>\n'
        b'<a href="./x:y">x:y</a>\n'
        b'<a href="%C3%A9.txt">\xc3\xa9.txt</a>\n'
        b"</pre>\n")
    assert request(site.port, "/empty/").body == b"<pre>\n</pre>\n"


def test_long_listing_goes_out_in_2048_byte_chunks(site):
    r = request(site.port, "/big/")
    assert r.get("Transfer-Encoding") == "chunked"
    assert len(r.body) > 2 * 2048
    assert r.chunks[:-1] == [2048] * (len(r.chunks) - 1)
    assert r.body.count(b"<a href=") == 80


@pytest.mark.parametrize("method,headers,status", [
    ("GET", [("If-Modified-Since", D_TEXT)], 304),
    ("HEAD", [("If-Modified-Since", D_TEXT)], 304),
    ("POST", [("If-Modified-Since", D_TEXT)], 200),
    ("GET", [("If-Modified-Since", BEFORE_D)], 200),
    ("GET", [("If-Modified-Since", "not a date")], 200),
    ("GET", [("If-None-Match", "*")], 304),
    ("DELETE", [("If-None-Match", "*")], 412),
    ("GET", [("If-None-Match", '"a", "b"'), ("If-Modified-Since", D_TEXT)], 200),
    ("GET", [("If-None-Match", ", *")], 304),
    ("GET", [("If-Match", "*")], 200),
    ("GET", [("If-Match", 'word, *')], 412),
    ("GET", [("If-Match", '"a b", *')], 412),
    ("PUT", [("If-Unmodified-Since", BEFORE_D)], 412),
    ("GET", [("If-Match", "*"), ("If-Unmodified-Since", BEFORE_D)], 200),
])
def test_conditional_requests(site, method, headers, status):
    r = request(site.port, "/a.html", method=method, headers=headers)
    assert r.status == status
    assert r.get("Last-Modified") == D_TEXT
    if status == 304:
        assert r.get("Content-Type") is None and r.get("Content-Length") is None
    if status != 200:
        assert r.body == b""
    elif method != "HEAD":
        assert r.body == CONTENT


def test_directory_conditionals_look_at_if_modified_since_only(site):
    r = request(site.port, "/docs/", headers=[("If-Modified-Since", D_TEXT)])
    assert (r.status, r.get("Last-Modified")) == (304, None)
    for headers in ([("If-None-Match", "*")], [("If-Match", '"x"')], [("Range", "bytes=0-3")]):
        r = request(site.port, "/docs/", headers=headers)
        assert (r.status, r.get("Last-Modified")) == (200, D_TEXT)
        assert r.body.startswith(b"<pre>\n")


@pytest.mark.parametrize("range_value,status,content_range,body", [
    ("bytes=0-9", 206, "bytes 0-9/100", CONTENT[:10]),
    ("bytes=-200", 206, "bytes 0-99/100", CONTENT),
    ("bytes=100-,0-0", 206, "bytes 0-0/100", CONTENT[:1]),
    ("bytes=200-100", 416, "bytes */100", b"invalid range: failed to overlap\n"),
    ("bytes=5-2", 416, None, b"invalid range\n"),
    ("items=0-4", 416, None, b"invalid range\n"),
    ("bytes=,,", 200, None, CONTENT),
    ("bytes=0-60,40-99", 200, None, CONTENT),
])
def test_ranges(site, range_value, status, content_range, body):
    r = request(site.port, "/a.html", headers=[("Range", range_value)])
    assert (r.status, r.get("Content-Range"), r.body) == (status, content_range, body)
    assert r.get("Accept-Ranges") == ("bytes" if status != 416 else None)


def test_multipart_reply_is_exactly_its_length(site):
    for value, parts in (("bytes=0-9,20-29", [(0, 9), (20, 29)]),
                         ("bytes=20-29,0-9,-1", [(20, 29), (0, 9), (99, 99)])):
        r = request(site.port, "/a.html", headers=[("Range", value)])
        assert r.status == 206
        m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", r.get("Content-Type"))
        assert m
        b = m.group(1).encode()
        expected = b""
        for i, (first, last) in enumerate(parts):
            expected += (b"\r\n" if i else b"") + b"--" + b + b"\r\n"
            expected += b"Content-Range: bytes %d-%d/100\r\n" % (first, last)
            expected += b"Content-Type: text/html; charset=utf-8\r\n\r\n"
            expected += CONTENT[first:last + 1]
        expected += b"\r\n--" + b + b"--\r\n"
        assert r.body == expected
        assert int(r.get("Content-Length")) == len(r.body)
    assert request(site.port, "/a.html", headers=[("Range", "bytes=0-9,20-29")]).get(
        "Content-Length") == "364"


def test_if_range(site):
    cases = [("GET", D_TEXT, 206), ("GET", BEFORE_D, 200), ("GET", '"tag"', 200),
             ("POST", '"tag"', 206)]
    for method, if_range, status in cases:
        r = request(site.port, "/a.html", method=method,
                    headers=[("Range", "bytes=0-9"), ("If-Range", if_range)])
        assert r.status == status, (method, if_range)


def test_head_gets_the_get_head(site):
    for target, headers in (("/a.html", []), ("/a.html", [("Range", "bytes=0-9")]),
                            ("/missing", []), ("/list/", [])):
        get = request(site.port, target, headers=headers)
        head = request(site.port, target, method="HEAD", headers=headers)
        strip = lambda r: [f for f in r.fields if f[0] != "Date"]  # noqa: E731
        assert (head.status_line, strip(head), head.body) == (get.status_line, strip(get), b"")


def test_epoch_file_has_no_last_modified(site):
    r = request(site.port, "/epoch.txt", headers=[("If-Modified-Since", D_TEXT)])
    assert (r.status, r.get("Last-Modified"), r.body) == (200, None, b"old")


@pytest.mark.posix_only
@pytest.mark.parametrize("target,status,body", [
    ("/missing", 404, NOT_FOUND),
    ("/notes.txt/x", 500, INTERNAL),
    ("/a%00b", 500, INTERNAL),
    ("/" + "x" * 300, 500, INTERNAL),
    ("/loop", 500, INTERNAL),
    ("/a%2Fnotes.txt", 200, b"a notes"),
])
def test_error_mapping(site, target, status, body):
    r = request(site.port, target)
    assert (r.status, r.body) == (status, body)
    if status != 200:
        assert r.names() == ["Content-Type", "X-Content-Type-Options", "Date", "Content-Length",
                             "Connection"]


@pytest.mark.parametrize("target,method", [
    ("/../../../../etc/passwd", "GET"),
    ("/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "GET"),
    ("/docs/..%2F..%2F..%2F..%2Fetc%2Fpasswd", "GET"),
    ("127.0.0.1:1/../../../../etc/passwd", "CONNECT"),
])
def test_traversal_stays_inside_the_webroot(site, target, method):
    r = request(site.port, target, method=method)
    assert r.status in (301, 404)
    assert b"root:" not in r.body
    if r.status == 301:
        follow = request(site.port, "/" + r.get("Location").lstrip("/"))
        assert follow.status == 404


@pytest.mark.posix_only
def test_named_pipe_cannot_seek(site):
    # Hold the pipe open for writing (O_RDWR never blocks on a FIFO) so the server sees a writer.
    fd = os.open(os.path.join(site.webroot, "pipe"), os.O_RDWR | os.O_NONBLOCK)
    try:
        os.write(fd, b"pipe data")
        r = request(site.port, "/pipe")
    finally:
        os.close(fd)
    assert (r.status, r.body) == (500, b"seeker can't seek\n")
    r = request(site.port, "/pipe")  # and with no writer at all
    assert (r.status, r.body) == (500, b"seeker can't seek\n")


@pytest.mark.posix_only
@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to drop to an unprivileged user")
def test_entries_the_server_may_not_read():
    root = tempfile.mkdtemp(prefix="velmora_perm_")
    os.chmod(root, 0o755)
    j = lambda *p: os.path.join(root, *p)  # noqa: E731
    write(j("secret.txt"), b"x")
    os.chmod(j("secret.txt"), 0)
    os.mkdir(j("closed"))
    os.chmod(j("closed"), 0)
    os.mkdir(j("unsearchable"))
    write(j("unsearchable", "f"), b"")
    os.chmod(j("unsearchable"), 0o444)
    os.mkdir(j("unsearchable-empty"))
    os.chmod(j("unsearchable-empty"), 0o444)
    os.mkdir(j("lockedindex"))
    write(j("lockedindex", "index.html"), b"no")
    os.chmod(j("lockedindex", "index.html"), 0)
    link_binary(root)
    port = free_port()
    proc = subprocess.Popen(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "./velmora", "-port",
         str(port)], cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_port(port, proc=proc)
        r = request(port, "/secret.txt")
        assert (r.status, r.body) == (403, b"403 Forbidden\n")
        assert request(port, "/closed/").status == 403
        r = request(port, "/unsearchable/")
        assert (r.status, r.body) == (500, b"Error reading directory\n")
        assert r.get("Last-Modified") is not None
        assert request(port, "/unsearchable-empty/").body == b"<pre>\n</pre>\n"
        r = request(port, "/lockedindex/")
        assert (r.status, r.body) == (200, b'<pre>\n<a href="index.html">index.html</a>\n</pre>\n')
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)
        proc.stdout.close()
        proc.stderr.close()
        shutil.rmtree(root)
