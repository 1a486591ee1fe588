#!/usr/bin/env python3
"""Fails on an #include that runs against the layering of the tree.

- core/pkg never includes core/internal: every daemon links the shared
  modules, and none but the core may carry the core's own code with them.
- The core's HTTP layer (core/internal/httphandler, core/internal/webserver)
  reaches the stores and the service implementations only through the
  service interfaces. Its tests may assemble real services over a real
  store, as the daemon does, so files named *_test.cpp are left out of this
  rule.
- The service interfaces (the headers directly in core/internal/service)
  name records of core/internal/model and errors of their own, never the
  stores' types or errors, nor an implementation: the HTTP layer includes
  them and must not carry the stores with them.
- The other daemons (transceiver-*, display, updater) never include
  core/internal.

Usage: check_includes.py <source root>
       check_includes.py --self-test
"""

import os
import re
import sys
import tempfile

# (file, include) pairs that break a rule and are known. Each is a debt:
# remove the include, then its line here. A line whose include is gone fails
# the check, so the list only shrinks.
KNOWN_EXCEPTIONS = set()

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')


def _under(path, folder):
    return path == folder or path.startswith(folder + "/")


def _other_daemon(path):
    top = path.split("/", 1)[0]
    return top.startswith("transceiver-") or top in ("display", "updater")


def _http_layer(path):
    return _under(path, "core/internal/httphandler") or _under(path, "core/internal/webserver")


def _service_interface(path):
    return os.path.dirname(path) == "core/internal/service"


def _store_or_implementation(inc):
    return _under(inc, "core/internal/storage") or _under(inc, "core/internal/service/app")


# (what the rule says, which files it covers, which includes it forbids)
RULES = [
    ("core/pkg never includes core/internal",
     lambda f: _under(f, "core/pkg"),
     lambda inc: _under(inc, "core/internal")),
    ("the HTTP layer never includes the stores or the service implementations",
     lambda f: _http_layer(f) and not f.endswith("_test.cpp"),
     _store_or_implementation),
    ("the service interfaces never include the stores or the service implementations",
     _service_interface,
     _store_or_implementation),
    ("the other daemons never include core/internal",
     _other_daemon,
     lambda inc: _under(inc, "core/internal")),
]


def _sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir == ".":
            # Build trees and hidden folders hold no sources of ours.
            dirnames[:] = [d for d in dirnames if not d.startswith((".", "build"))]
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel_dir, name))


def _includes(root, rel):
    """The repository paths a file includes: paths from the root as written,
    and quoted paths relative to the file resolved to the root."""
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for line in f:
            m = INCLUDE.match(line)
            if not m:
                continue
            inc = m.group(1)
            beside = os.path.normpath(os.path.join(os.path.dirname(rel), inc))
            if not os.path.exists(os.path.join(root, inc)) and os.path.exists(os.path.join(root, beside)):
                inc = beside
            yield os.path.normpath(inc)


def check(root, exceptions):
    """Returns (violations, stale exceptions)."""
    violations, seen = [], set()
    for rel in _sources(root):
        rules = [r for r in RULES if r[1](rel)]
        if not rules:
            continue
        for inc in _includes(root, rel):
            for text, _, forbids in rules:
                if not forbids(inc):
                    continue
                if (rel, inc) in exceptions:
                    seen.add((rel, inc))
                else:
                    violations.append(f"{rel}: includes {inc} ({text})")
    return violations, sorted(exceptions - seen)


def self_test():
    """Runs the check over a small tree with one case of each rule."""
    files = {
        "core/internal/daemon/board.h": [],
        "core/internal/storage/accessor.h": [],
        "core/internal/service/app/rooms/room_service_impl.h": [],
        "core/internal/service/room_service.h": [],
        "core/pkg/errors/error.h": [],
        "core/pkg/a/a.cpp": ["core/pkg/errors/error.h", "core/internal/daemon/board.h"],
        "core/pkg/a/a_test.cpp": ["../../internal/storage/accessor.h"],
        "core/internal/httphandler/rooms/rooms.cpp": [
            "core/internal/service/room_service.h", "core/internal/storage/accessor.h"],
        "core/internal/httphandler/rooms/rooms_test.cpp": ["core/internal/storage/accessor.h"],
        "core/internal/webserver/server.h": ["core/internal/service/app/rooms/room_service_impl.h"],
        "core/internal/service/app/rooms/room_service_impl.cpp": ["core/internal/storage/accessor.h"],
        "core/internal/service/device_service.h": ["core/internal/storage/accessor.h"],
        "core/internal/service/log_service.h": ["app/rooms/room_service_impl.h"],
        "core/internal/service/errors.cpp": ["core/internal/service/room_service.h"],
        "transceiver-rs485/main.cpp": ["core/pkg/errors/error.h", "core/internal/daemon/board.h"],
        "display/main.cpp": ["core/internal/daemon/board.h"],
        "updater/main.cpp": ["<vector>", "core/internal/daemon/board.h"],
        "build/core/pkg/a/generated.h": ["core/internal/daemon/board.h"],
    }
    want = {
        ("core/pkg/a/a.cpp", "core/internal/daemon/board.h"),
        ("core/pkg/a/a_test.cpp", "core/internal/storage/accessor.h"),
        ("core/internal/httphandler/rooms/rooms.cpp", "core/internal/storage/accessor.h"),
        ("core/internal/webserver/server.h", "core/internal/service/app/rooms/room_service_impl.h"),
        ("core/internal/service/device_service.h", "core/internal/storage/accessor.h"),
        ("core/internal/service/log_service.h", "core/internal/service/app/rooms/room_service_impl.h"),
        ("transceiver-rs485/main.cpp", "core/internal/daemon/board.h"),
        ("display/main.cpp", "core/internal/daemon/board.h"),
        ("updater/main.cpp", "core/internal/daemon/board.h"),
    }
    with tempfile.TemporaryDirectory() as root:
        for rel, includes in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                for inc in includes:
                    f.write(f"#include {inc}\n" if inc.startswith("<") else f'#include "{inc}"\n')
        stale_entry = ("core/internal/httphandler/rooms/rooms.cpp", "core/internal/storage/gone.h")
        known = ("transceiver-rs485/main.cpp", "core/internal/daemon/board.h")
        violations, stale = check(root, {known, stale_entry})
    got = {tuple(v.split(" (", 1)[0].split(": includes ")) for v in violations}
    ok = True
    for missed in sorted(want - {known} - got):
        print(f"self-test: missed {missed}")
        ok = False
    for extra in sorted(got - want):
        print(f"self-test: wrongly reported {extra}")
        ok = False
    if known in got:
        print("self-test: a known exception was reported")
        ok = False
    if stale != [stale_entry]:
        print(f"self-test: stale exceptions {stale}, want {[stale_entry]}")
        ok = False
    return 0 if ok else 1


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print("usage: check_includes.py <source root> | --self-test", file=sys.stderr)
        return 2
    violations, stale = check(argv[1], KNOWN_EXCEPTIONS)
    for v in violations:
        print(v)
    for rel, inc in stale:
        print(f"{rel} no longer includes {inc}: remove it from KNOWN_EXCEPTIONS in {__file__}")
    return 1 if violations or stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
