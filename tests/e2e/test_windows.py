"""Windows program under wine: console streams, arguments, Ctrl+C. Runs only with VELMORA_WINE=1
(VELMORA_BIN then names the .exe); every other run skips it."""
import os
import re
import signal
import subprocess

import pytest

from conftest import free_port, link_binary, program_argv, wait_port, wine_env

pytestmark = pytest.mark.skipif(os.environ.get("VELMORA_WINE") != "1",
                                reason="Windows program under wine only")

HEADER = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def run(webroot, *args, timeout=60):
    exe = link_binary(webroot)
    proc = subprocess.run(program_argv(exe, *args), cwd=str(webroot), env=wine_env(),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


def test_redirected_streams_hold_utf8_bytes_and_bare_line_feeds(tmp_path):
    schema = "sch\u00e9ma \u20ac\U0001F600"
    status, out, err = run(tmp_path, "-schema", schema, "-port", str(free_port()))
    assert status == 2
    want = ("the given schema <" + schema + "> is not supported now!\n").encode()
    assert want in out
    assert b"\r" not in out and b"\r" not in err
    assert out.endswith(b"--port {port-number}, for example -port 8889\n\n")
    lines = err.split(b"\n")
    assert lines[-1] == b""
    assert all(re.match(HEADER, line) for line in lines[:-1]), err
    # The webroot is the folder of the program, as a Windows path with a drive.
    m = re.search(rb"starting the server in webroot <([A-Za-z]:\\[^>]*)>", err)
    assert m, err
    assert m.group(1).lower().endswith(os.path.basename(str(tmp_path)).encode().lower())


def test_arguments_with_spaces_quotes_and_the_cut(tmp_path):
    cases = [
        ("a b", "a b"),
        ('say "hi"', 'say "hi"'),
        ("back\\slash\\", "back\\slash\\"),
        ("x" * 9000, "x" * 8192),
    ]
    for given, seen in cases:
        status, out, _ = run(tmp_path, "-port", str(free_port()), "-schema", given)
        assert status == 2
        assert ("the given schema <" + seen + "> is not supported now!\n").encode() in out


def test_ctrl_c_ends_the_process_with_status_2(tmp_path):
    exe = link_binary(tmp_path)
    port = free_port()
    # The wine process itself gets the signal, which wine turns into a Ctrl+C event.
    proc = subprocess.Popen(program_argv(exe, "-port", str(port)), cwd=str(tmp_path),
                            env=wine_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        wait_port(port, timeout=60, proc=proc)
        proc.send_signal(signal.SIGINT)
        status = proc.wait(timeout=30)
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    assert status == 2
    # Nothing is printed for the event: only the start-up lines.
    assert len(err.splitlines()) == 2, err
    assert out.startswith(b"you can call now: http://127.0.0.1:")
