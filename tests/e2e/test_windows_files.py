"""Windows program under wine: the file rules of that system (refused backslashes and device
names, names matching regardless of case, the system's not-found answers, hidden entries in
listings, media types from the registry). Runs only with VELMORA_WINE=1 (VELMORA_BIN then names
the .exe); every other run skips it."""
import os
import shutil
import socket
import subprocess

import pytest

from conftest import BIN, WINE_CMD, free_port, recv_all, wait_port, wine_env

pytestmark = pytest.mark.skipif(os.environ.get("VELMORA_WINE") != "1",
                                reason="Windows program under wine only")

NOT_FOUND = b"404 page not found\n"
INTERNAL = b"500 Internal Server Error\n"
REGISTRY_KEY = "HKCR\\.vmfiletest"


def reg(*args):
    subprocess.run(WINE_CMD + ["reg"] + list(args), env=wine_env(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def get(port, target):
    """Status and body of one GET on its own connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET " + target.encode("latin-1") +
                  b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        raw = recv_all(s, timeout=10)
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = dict(line.split(": ", 1) for line in lines[1:])
    return int(lines[0].split(" ")[1]), fields, body


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    root = tmp_path_factory.mktemp("winfiles")
    (root / "notes.txt").write_bytes(b"some notes\n")
    (root / "x.vmfiletest").write_bytes(b"\x00\x01binary")
    (root / "sub").mkdir()
    (root / "sub" / "index.html").write_bytes(b"<p>index</p>")
    (root / "list").mkdir()
    (root / "list" / "a.txt").write_bytes(b"")
    (root / "list" / ".hidden").write_bytes(b"")  # wine shows dot files as hidden
    (root / "list" / "d").mkdir()
    # The registry is read once, inside the first lookup by extension: write it first.
    reg("add", REGISTRY_KEY, "/v", "Content Type", "/d", "text/x-vmfiletest", "/f")
    exe = str(root / "velmora.exe")
    shutil.copy(BIN, exe)
    port = free_port()
    proc = subprocess.Popen(WINE_CMD + [exe, "-port", str(port)], cwd=str(root), env=wine_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        wait_port(port, timeout=60, proc=proc)
        yield port
    finally:
        proc.kill()
        proc.wait(timeout=30)
        reg("delete", REGISTRY_KEY, "/f")


def test_backslashes_and_device_names_are_refused(server):
    assert get(server, "/notes.txt")[0] == 200
    for target in ["/sub%5C..%5Cnotes.txt", "/sub%5Cindex.html", "/a%5Cb", "/CON", "/con",
                   "/nul.txt", "/sub/aux", "/Com1.log", "/lpt9", "/con%20.%20.", "/PRN/x",
                   "/CONIN$"]:
        status, fields, body = get(server, target)
        assert (status, body) == (500, INTERNAL), target
        assert fields["Content-Type"] == "text/plain; charset=utf-8"


def test_names_match_regardless_of_case(server):
    assert get(server, "/NOTES.TXT")[2] == b"some notes\n"
    # Only the exact "/index.html" is redirected; other spellings reach the file.
    status, fields, body = get(server, "/sub/INDEX.HTML")
    assert (status, body) == (200, b"<p>index</p>")
    assert fields["Content-Type"] == "text/html; charset=utf-8"
    status, fields, _ = get(server, "/sub/index.html")
    assert (status, fields["Location"]) == (301, "./")


def test_not_found_answers(server):
    for target in ["/missing", "/missing-dir/x.txt", "/notes.txt/x"]:
        assert get(server, target)[::2] == (404, NOT_FOUND), target


def test_listing_shows_hidden_entries_and_directories(server):
    status, fields, body = get(server, "/list/")
    assert status == 200
    assert fields["Content-Type"] == "text/html; charset=utf-8"
    assert body == (b'<pre>\n<a href=".hidden">.hidden</a>\n<a href="a.txt">a.txt</a>\n'
                    b'<a href="d/">d/</a>\n</pre>\n')


def test_media_type_from_the_registry(server):
    status, fields, _ = get(server, "/x.vmfiletest")
    assert status == 200
    assert fields["Content-Type"] == "text/x-vmfiletest; charset=utf-8"
