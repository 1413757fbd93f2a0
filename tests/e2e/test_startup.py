"""Start-up of the real binary: webroot, options, console lines, exit statuses, signals."""
import calendar
import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import BIN, free_port, link_binary, wait_port

# Start-up of the Linux program (its working directory, PWD, signals, system call traces); the
# Windows program's start-up has its own tests.
pytestmark = pytest.mark.posix_only

HEADER = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
USAGE_TEXT = (
    "usage:\n"
    "Place the file in the directory/parent directory where you wish to run web page.\n"
    + "-" * 40 + "\n"
    "--schema http|https, for example -schema http\n"
    "--cert /path/to/ssl.crt\n"
    "--key /path/to/ssl.key\n"
    "--ip {ip-address}, for example -ip 127.0.0.1\n"
    "--port {port-number}, for example -port 8889\n"
    "\n")
USAGE_BLOCK = (
    "Usage of ./velmora:\n"
    "  -cert string\n"
    "    \tcert default is \"\"\n"
    "  -ip string\n"
    "    \tip default is \"127.0.0.1\" (default \"127.0.0.1\")\n"
    "  -key string\n"
    "    \tkey default is \"\"\n"
    "  -port int\n"
    "    \tport default is \"8889\" (default 8889)\n"
    "  -schema string\n"
    "    \tschema default is \"http\" (default \"http\")\n")
INVALID_PORT = "listen tcp: address -1: invalid port"


def run(argv, cwd, env=None, merged=False, timeout=20, **kw):
    """Runs the program to its end; returns (status, stdout, stderr) as bytes."""
    proc = subprocess.run(argv, cwd=str(cwd), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT if merged else subprocess.PIPE,
                          timeout=timeout, **kw)
    return proc.returncode, proc.stdout, proc.stderr


def log_texts(data):
    """The messages of log lines, each checked for its header."""
    lines = data.decode(errors="replace").splitlines()
    for line in lines:
        assert re.match(HEADER, line), line
    return [line[20:] for line in lines]


def test_usage_text_for_an_unsupported_schema(tmp_path):
    link_binary(tmp_path)
    cases = [
        (["-schema", "HTTP"], "HTTP", "HTTP://127.0.0.1:8889", "127.0.0.1:8889"),
        (["-schema="], "", "://127.0.0.1:8889", "127.0.0.1:8889"),
        (["-schema", "x", "-port", "80"], "x", "x://127.0.0.1", "127.0.0.1:80"),
        (["-schema", "ftp", "-ip", "", "-port", "-1"], "ftp", "ftp://:-1", ":-1"),
        (["-schema", "https ", "-port=0x50"], "https ", "https ://127.0.0.1", "127.0.0.1:80"),
    ]
    for args, schema, call, addr in cases:
        # One pipe for both streams shows the order of the writes.
        status, out, _ = run(["./velmora"] + args, tmp_path, merged=True)
        assert status == 2, args
        text = out.decode()
        lines = text.split("\n")
        assert re.fullmatch(HEADER + "starting the server in webroot <" + re.escape(str(tmp_path))
                            + ">", lines[0]), text
        assert re.fullmatch(HEADER + "starting the server at address <" + re.escape(addr) + ">",
                            lines[1]), text
        assert text.split("\n", 2)[2] == ("you can call now: " + call + "\n"
                                          "the given schema <" + schema
                                          + "> is not supported now!\n" + USAGE_TEXT), args
        # Standard output alone: the address line, the message and the 313-byte usage text.
        status, out, err = run(["./velmora"] + args, tmp_path)
        assert out.endswith(USAGE_TEXT.encode()) and len(USAGE_TEXT) == 313
        assert len(log_texts(err)) == 2


@pytest.mark.parametrize("args,message", [
    (["-ip"], "flag needs an argument: -ip"),
    (["--x=1"], "flag provided but not defined: -x"),
    (["-PORT", "80"], "flag provided but not defined: -PORT"),
    (["---port", "80"], "bad flag syntax: ---port"),
    (["-=80"], "bad flag syntax: -=80"),
    (["-port", "abc"],
     'invalid value "abc" for flag -port: ParseInteger: parsing "abc": invalid syntax'),
    (["-port", "9223372036854775808"],
     'invalid value "9223372036854775808" for flag -port: ParseInteger: parsing '
     '"9223372036854775808": value out of range'),
    ([b"-port", b"8\n\t\xff"],
     r'invalid value "8\n\t\xff" for flag -port: ParseInteger: parsing "8\n\t\xff": '
     'invalid syntax'),
    (["-port", "80", "-bad"], "flag provided but not defined: -bad"),
    (["-h"], None),
    (["--help=no", "-x"], None),
])
def test_option_refusals_and_help(tmp_path, args, message):
    link_binary(tmp_path)
    status, out, err = run(["./velmora"] + args, tmp_path)
    assert status == 2
    assert out == b""
    want = ("" if message is None else message + "\n") + USAGE_BLOCK
    assert err == want.encode()


def test_options_are_read_up_to_the_first_non_option(tmp_path):
    link_binary(tmp_path)
    cases = [
        (["-schema", "-port", "80"], "-port://127.0.0.1:8889"),
        (["-schema", "none", "x", "-port", "80"], "none://127.0.0.1:8889"),
        (["-schema", "none", "-port", "80", "--", "-port", "81"], "none://127.0.0.1"),
        (["--schema=none", "--port", "0x1F90", "-", "-bad"], "none://127.0.0.1:8080"),
        (["-schema", "none", "-port", "017", "-port", "-0"], "none://127.0.0.1:0"),
    ]
    for args, call in cases:
        status, out, _ = run(["./velmora"] + args, tmp_path)
        assert status == 2, args
        assert out.decode().split("\n")[0] == "you can call now: " + call, args


def test_listener_failure_ends_with_status_1(tmp_path):
    link_binary(tmp_path)
    status, out, err = run(["./velmora", "-port", "-1"], tmp_path, merged=True)
    assert status == 1
    lines = out.decode().split("\n")
    assert lines[2] == "you can call now: http://127.0.0.1:-1"
    assert re.fullmatch(HEADER + re.escape(INVALID_PORT), lines[3])
    assert lines[4:] == [""]
    # HTTPS without certificate files: all three start-up lines first, then one fatal line.
    status, out, err = run(["./velmora", "-schema", "https", "-port", "-1"], tmp_path)
    assert status == 1
    assert out == b"you can call now: https://127.0.0.1:-1\n"
    assert len(log_texts(err)) == 3


def webroot_of(argv, cwd, env=None, executable=None):
    status, out, err = run(argv + ["-port", "-1"], cwd, env=env, executable=executable)
    texts = log_texts(err)
    assert status == 1, err
    assert texts[2] == INVALID_PORT
    m = re.fullmatch("starting the server in webroot <(.*)>", texts[0])
    assert m, texts
    return m.group(1)


def test_webroot_from_the_program_path(tmp_path):
    site = tmp_path / "site"
    other = tmp_path / "other"
    site.mkdir()
    other.mkdir()
    link_binary(site)
    env = dict(os.environ)
    env.pop("PWD", None)
    path_env = dict(env, PATH=str(site) + os.pathsep + env.get("PATH", ""))
    assert webroot_of(["./velmora"], site, env) == str(site)
    assert webroot_of([str(site / "velmora")], other, env) == str(site)
    # A bare name found on PATH: the working directory, wherever the program lies.
    assert webroot_of(["velmora"], other, path_env) == str(other)
    # Lexical: "pages" need not exist (the parent names the program file apart from argv[0]).
    assert webroot_of(["pages/../site/velmora"], tmp_path, env, executable=BIN) == str(site)
    assert webroot_of(["../site//./velmora"], other, env) == str(site)
    # The program path as given, link and all; it is not resolved.
    os.symlink(site, tmp_path / "alias")
    assert webroot_of([str(tmp_path / "alias" / "velmora")], other, env) == \
        str(tmp_path / "alias")


def test_webroot_and_the_pwd_variable(tmp_path):
    real = tmp_path / "data" / "site"
    real.mkdir(parents=True)
    link = tmp_path / "link"
    os.symlink(real, link)
    link_binary(real)
    env = dict(os.environ)
    env.pop("PWD", None)
    cases = [
        (str(link), str(link)),     # names the working directory: used as it stands
        (None, str(real)),          # unset: the system's answer, links resolved
        ("link", str(real)),        # relative
        (str(tmp_path), str(real)),  # another directory
    ]
    for pwd, want in cases:
        e = dict(env) if pwd is None else dict(env, PWD=pwd)
        assert webroot_of(["./velmora"], link, e) == want, pwd


LONG = "d" * 200


def enter_deep_tree():
    # Relative steps: the whole path is longer than the system lets one call name.
    for _ in range(22):
        os.mkdir(LONG)
        os.chdir(LONG)


@pytest.mark.parametrize("argv,setup,message", ids=["removed", "too-long"], argvalues=[
    # The shell enters the directory, removes it, then starts the program by its bare name.
    (["/bin/sh", "-c", "mkdir gone && cd gone && rmdir ../gone && exec velmora -h"], None,
     "getwd: no such file or directory"),
    # A working directory whose path does not fit the 4096-byte buffer, without PWD to help.
    (["velmora", "-h"], enter_deep_tree, "getwd: numerical result out of range"),
])
def test_working_directory_failures(tmp_path, argv, setup, message):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    link_binary(bindir)
    env = dict(os.environ, PATH=str(bindir) + os.pathsep + os.environ.get("PATH", ""))
    env.pop("PWD", None)
    try:
        status, out, err = run(argv, tmp_path, env=env, preexec_fn=setup)
    finally:
        subprocess.run(["/bin/rm", "-rf", LONG], cwd=str(tmp_path))
    assert status == 1, err
    assert out == b""
    assert log_texts(err) == [message]


@pytest.mark.skipif(shutil.which("setpriv") is None or os.geteuid() != 0,
                    reason="needs setpriv and root to become another user")
def test_working_directory_without_search_permission():
    base = tempfile.mkdtemp(prefix="vm_noperm_")
    try:
        os.chmod(base, 0o755)
        shutil.copy(BIN, os.path.join(base, "velmora"))
        os.chmod(os.path.join(base, "velmora"), 0o755)
        locked = os.path.join(base, "locked")
        os.mkdir(locked)
        os.chown(locked, 65534, 65534)
        env = dict(os.environ, PATH=base + os.pathsep + os.environ.get("PATH", ""))
        script = "cd locked && chmod 0600 . && exec velmora -h"
        status, out, err = run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                "/bin/sh", "-c", script], base, env=env)
        assert status == 1, err
        assert out == b""
        assert log_texts(err) == ["stat .: permission denied"]
    finally:
        shutil.rmtree(base)


def start_running(tmp_path, ignore=(), stdout=subprocess.PIPE, stderr=subprocess.PIPE):
    """Starts a listening server with some signals ignored from the start."""
    link_binary(tmp_path)
    port = free_port()

    def pre():
        for s in ignore:
            signal.signal(s, signal.SIG_IGN)

    proc = subprocess.Popen(["./velmora", "-port", str(port)], cwd=str(tmp_path), stdout=stdout,
                            stderr=stderr, preexec_fn=pre)
    return proc, port


@pytest.mark.parametrize("sig,ignored,outcome", [
    (signal.SIGTERM, False, -signal.SIGTERM),
    (signal.SIGTERM, True, -signal.SIGTERM),   # default even when started ignored
    (signal.SIGINT, False, -signal.SIGINT),
    (signal.SIGINT, True, None),               # stays ignored
    (signal.SIGHUP, False, -signal.SIGHUP),
    (signal.SIGHUP, True, None),
    (signal.SIGUSR1, False, None),             # received and ignored
    (signal.SIGALRM, False, None),
    (signal.SIGRTMIN + 2, False, None),
    (signal.SIGQUIT, False, 2),
])
def test_signals(tmp_path, sig, ignored, outcome):
    proc, port = start_running(tmp_path, ignore=(sig,) if ignored else ())
    try:
        wait_port(port, proc=proc)
        proc.send_signal(sig)
        if outcome is None:
            with pytest.raises(subprocess.TimeoutExpired):
                proc.wait(timeout=0.5)
            wait_port(port, proc=proc)  # still serving
        else:
            assert proc.wait(timeout=10) == outcome
    finally:
        if proc.poll() is None:
            proc.kill()
        out, err = proc.communicate(timeout=10)
    if sig == signal.SIGQUIT:
        text = err.decode(errors="replace")
        assert "SIGQUIT: quit" in text
        assert "registers:" in text and "thread " in text
    elif outcome is not None:
        assert len(log_texts(err)) == 2  # nothing printed on the way out


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_broken_console_pipe_kills_by_sigpipe(tmp_path, stream):
    r, w = os.pipe()
    os.close(r)
    try:
        kw = {stream: w}
        proc, port = start_running(tmp_path, ignore=(signal.SIGPIPE,), **kw)
        status = proc.wait(timeout=10)
        out, err = proc.communicate()
    finally:
        os.close(w)
    assert status == -signal.SIGPIPE
    if stream == "stdout":
        # Both log lines were written, then the address line hit the broken pipe.
        assert len(log_texts(err)) == 2
    else:
        assert out == b""


def test_started_without_any_argument(tmp_path):
    # Linux lets a parent pass an empty argument list (or, on newer kernels, one empty
    # argument in its place); either way the working directory becomes the webroot.
    libc = ctypes.CDLL(None, use_errno=True)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.chdir(str(tmp_path))
            os.dup2(w, 2)
            os.dup2(w, 1)
            argv = (ctypes.c_char_p * 1)(None)
            envp = (ctypes.c_char_p * 1)(None)
            libc.execve(BIN.encode(), argv, envp)
        finally:
            os._exit(127)
    os.close(w)
    data = b""
    try:
        with os.fdopen(r, "rb", buffering=0) as f:
            while b"you can call now" not in data:
                chunk = f.read(4096)
                if not chunk:
                    break
                data += chunk
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    text = data.decode(errors="replace")
    assert "starting the server in webroot <" + str(tmp_path) + ">" in text
    assert "you can call now: http://127.0.0.1:8889" in text


@pytest.mark.parametrize("tz,offset", [
    (None, None),              # /etc/localtime: whatever the machine says (checked below)
    ("", 0),
    ("UTC", 0),
    ("Asia/Kolkata", 5 * 3600 + 1800),
    ("America/St_Johns", None),  # -3:30 or -2:30 by season
    (":Asia/Kolkata", 0),      # no reading beyond a name under the zone directories
    ("/usr/share/zoneinfo/Asia/Kolkata", 0),
    ("IST-5:30", 0),           # a rule text is only a name
    ("No/Such_Zone", 0),
])
def test_log_header_time_zone(tmp_path, tz, offset):
    link_binary(tmp_path)
    env = dict(os.environ)
    env.pop("TZ", None)
    if tz is not None:
        env["TZ"] = tz
    before = int(time.time())
    status, _, err = run(["./velmora", "-port", "-1"], tmp_path, env=env)
    after = int(time.time())
    assert status == 1
    header = err.decode().split("\n")[0][:20]
    m = re.fullmatch(r"(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) ", header)
    assert m, header
    shown = calendar.timegm(tuple(int(g) for g in m.groups()))
    if offset is None:
        # Compare with the C library's reading of the same zone.
        if tz is not None:
            os.environ["TZ"] = tz
        else:
            os.environ.pop("TZ", None)
        time.tzset()
        offset = time.localtime(before).tm_gmtoff
        os.environ.pop("TZ", None)
        time.tzset()
    assert before + offset <= shown <= after + offset, (header, offset)


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_usage_text_is_nine_writes(tmp_path):
    link_binary(tmp_path)
    trace = tmp_path / "trace"
    status, out, err = run(["strace", "-f", "-qq", "-e", "trace=write", "-e", "signal=none",
                            "-o", str(trace), "./velmora", "-schema", "none"], tmp_path)
    if status != 2 and b"ptrace" in err.lower():
        pytest.skip("tracing not permitted here")
    assert status == 2
    writes = [line for line in trace.read_text().splitlines() if "write(1," in line]
    # The address line, the message line, then the usage text line by line.
    assert len(writes) == 11, writes
    sizes = [int(line.rsplit("=", 1)[1]) for line in writes[2:]]
    assert sum(sizes) == 313 and sizes[2] == 41 and sizes[8] == 1
