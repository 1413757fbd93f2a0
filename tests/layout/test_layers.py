"""The source tree keeps its layers: each folder includes only itself and the folders below it,
the system calls stay in the system layer, and no folder or file grows past what a reader can
take in."""
import os
import re

import pytest

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")

# Each folder and the folders it may include, lowest first (the README's layout map).
MAY_INCLUDE = {
    "base": set(),
    "platform": {"base"},
    "httpserver/net": {"base", "platform"},
    "httpserver/tls": {"base", "platform", "httpserver/net"},
    "httpserver/http": {"base", "platform"},
    "httpserver/http1": {"base", "platform", "httpserver/net", "httpserver/http"},
    "httpserver/http2": {"base", "platform", "httpserver/net", "httpserver/tls", "httpserver/http"},
    "httpserver": {"base", "platform", "httpserver/net", "httpserver/tls", "httpserver/http",
                   "httpserver/http1", "httpserver/http2"},
    "staticfiles": {"base", "platform", "httpserver/http"},
}
# main.cpp sits on top of them all.
MAY_INCLUDE["."] = set(MAY_INCLUDE)
MAX_CPP_PER_FOLDER = 15
MAX_LINES_PER_FILE = 900


def sources():
    for root, _, files in os.walk(SRC):
        for name in files:
            if name.endswith((".h", ".cpp")):
                path = os.path.join(root, name)
                folder = os.path.relpath(root, SRC)
                # The system layer's per-system files belong to it.
                folder = re.sub(r"/(posix|win)$", "", folder)
                yield path, folder


def test_every_folder_has_a_place_in_the_map():
    folders = {folder for _, folder in sources()}
    assert folders <= set(MAY_INCLUDE), folders - set(MAY_INCLUDE)


def test_folders_include_only_themselves_and_lower_layers():
    wrong = []
    for path, folder in sources():
        with open(path, encoding="utf-8") as f:
            for inc in re.findall(r'^#include "([^"]+)"', f.read(), re.M):
                where = os.path.dirname(inc)
                # The system layer's per-system headers are its own, not the other layers'.
                if folder == "platform":
                    where = re.sub(r"/(posix|win)$", "", where)
                if inc.endswith(".inc") or where == folder:
                    continue
                if where not in MAY_INCLUDE[folder]:
                    wrong.append("%s: %s" % (os.path.relpath(path, SRC), inc))
    assert not wrong, "\n".join(wrong)


def test_system_conditionals_stay_in_the_system_layer():
    outside = []
    for path, folder in sources():
        with open(path, encoding="utf-8") as f:
            if re.search(r"^\s*#\s*if(n?def)?\b.*_WIN32", f.read(), re.M) and folder != "platform":
                outside.append(os.path.relpath(path, SRC))
    assert not outside, outside


@pytest.mark.parametrize("folder", sorted(MAY_INCLUDE))
def test_folder_size(folder):
    here = os.path.join(SRC, folder)
    count = len([n for n in os.listdir(here) if n.endswith(".cpp")])
    assert count <= MAX_CPP_PER_FOLDER


def test_file_size():
    long_files = []
    for path, _ in sources():
        with open(path, encoding="utf-8") as f:
            if sum(1 for _ in f) > MAX_LINES_PER_FILE:
                long_files.append(os.path.relpath(path, SRC))
    assert not long_files, long_files
