"""The release program is one file to copy: it needs no shared library but the C library's, and a
copy of it runs from any folder with an empty library path, over HTTP and over HTTPS/HTTP/2."""
import os
import re
import shutil
import subprocess

import pytest

from conftest import BIN, free_port, wait_port

SELF_CONTAINED = os.environ.get("VELMORA_SELF_CONTAINED") == "1"
# The Linux program's file format and its start alone.
pytestmark = [pytest.mark.posix_only,
              pytest.mark.skipif(not SELF_CONTAINED,
                                 reason="only the release build is linked self-contained")]

# The C library's own pieces; everything else must be linked in.
C_LIBRARY = re.compile(r"^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|"
                       r"ld-linux(-x86-64)?\.so\.2)$")


def needed(path):
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True,
                         text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def test_needs_only_the_c_library():
    libs = needed(BIN)
    assert libs, "a dynamically linked program lists at least the C library"
    assert [lib for lib in libs if not C_LIBRARY.match(lib)] == []


def test_stripped():
    out = subprocess.run(["readelf", "-S", BIN], check=True, capture_output=True,
                         text=True).stdout
    assert ".symtab" not in out


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True,
                          timeout=30)


def test_copy_runs_alone_outside_the_build_tree(tmp_path, cert_pairs):
    site = tmp_path / "site"
    site.mkdir()
    shutil.copy2(BIN, site / "velmora")  # a copy, not a link
    assert not os.path.islink(site / "velmora")
    (site / "page.txt").write_bytes(b"copied and served\n")
    env = {"PATH": "/usr/bin:/bin", "LD_LIBRARY_PATH": ""}
    procs = []
    try:
        http_port, https_port = free_port(), free_port()
        for args, port in (([], http_port),
                           (["-schema", "https", "-cert", str(cert_pairs / "ec.crt"),
                             "-key", str(cert_pairs / "ec.key")], https_port)):
            proc = subprocess.Popen(["./velmora", "-port", str(port), *args], cwd=str(site),
                                    env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            procs.append(proc)
            wait_port(port, proc=proc)

        plain = curl("http://127.0.0.1:%d/page.txt" % http_port)
        assert plain.returncode == 0, plain.stderr
        assert plain.stdout == b"copied and served\n"

        h2 = curl("-k", "--http2", "-w", "%{http_version}",
                  "https://127.0.0.1:%d/page.txt" % https_port)
        assert h2.returncode == 0, h2.stderr
        assert h2.stdout == b"copied and served\n2"
    finally:
        for proc in procs:
            proc.kill()
            proc.wait(timeout=10)
    err = procs[0].stderr.read().decode()
    assert str(site) in err  # it served the folder of the copy
