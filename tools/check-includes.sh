#!/usr/bin/env bash
# Include and link direction: fails (exit 1, one line per violation) when code
# reaches against the layering. Cheap (a second or so): it reads the sources
# and the CMakeLists.txt files and needs no configured build.
#
# Layers (a path names its layer by its first folder):
#   core/        what every program shares; includes core/ only
#   cloud/       the reference service; includes core/ and cloud/, never the
#                control center or plugin base under foundation/
#   foundation/  control center and plugin base; includes core/ and foundation/
#   plugins/     first-party plugins; besides core/ and plugins/ they use only
#                the plugin author library (foundation/plugin/author/). Their
#                test files may also reach the plugin manager to install
#                what they test.
#   tools/release the release tool; product code like foundation/
# Test side: everything under testing/, tests/ and tools/bench/, and the files
# named *_test.cpp, *_test.h, *_test_<what>.h (a test's fixture or
# support), *_testing.h, *_testing_<platform>.cpp or test_*.{h,cpp}
# anywhere. A product file (every other one) includes nothing from the test
# side, nor GoogleTest, GoogleMock or Google Benchmark.
#
# Link direction, from the CMakeLists.txt files: a product target (any
# add_library/add_executable outside the test side) links no test-side target
# (those defined under testing/, tests/, tools/bench/ or by ostrel_test,
# ostrel_plugin_test or ostrel_fuzzer, GTest::*, benchmark::*), directly or
# through other targets; a core/ target links only core/ targets; a cloud/
# target links no foundation/ target.
#
#   tools/check-includes.sh [SOURCE_DIR]   (default: this checkout)
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
exec python3 - "$root" <<'PY'
import os
import re
import sys

root = os.path.abspath(sys.argv[1])

# (file, included path) pairs allowed against the rules, each with its reason.
EXCEPTIONS = set()
# (target, linked target) pairs allowed, for the same reason.
LINK_EXCEPTIONS = set()

SOURCE_EXT = (".cpp", ".cc", ".h", ".hpp")
TEST_DIRS = ("testing/", "tests/", "tools/bench/")
SKIP_DIRS = {".git", "build", "node_modules"}


def test_side(path):
    base = os.path.basename(path)
    return (path.startswith(TEST_DIRS) or re.search(r"_test(_[a-z0-9_]+)?\.(cpp|h)$", base) is not None
            or re.search(r"_testing(_[a-z0-9]+)?\.(h|cpp)$", base) is not None or base.startswith("test_"))


def test_target(name):
    return re.search(r"_test$|_test_|_testing|^test_|^fuzz_", name) is not None


def layer(path):
    if path.startswith("tools/release/"):
        return "tools/release"
    return path.split("/", 1)[0]


def walk():
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith("build"))
        for f in sorted(filenames):
            yield os.path.relpath(os.path.join(dirpath, f), root)


INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
CORE_ONLY = ("core/",)
ALLOWED = {
    "core": ("core/",),
    "cloud": ("core/", "cloud/"),
    "foundation": ("core/", "foundation/"),
    "tools/release": ("core/", "foundation/", "tools/release/"),
    "plugins": ("core/", "plugins/", "foundation/plugin/author/"),
}
# What a test-side file of a layer may include beyond that layer's product
# rules: fixtures and the code it exercises.
TEST_ALLOWED = ("testing/", "tests/", "foundation/plugin/")


def include_violations():
    out = []
    for path in walk():
        if not path.endswith(SOURCE_EXT):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        testing = test_side(path)
        lay = layer(path)
        for kind, inc in INCLUDE.findall(text):
            if (path, inc) in EXCEPTIONS:
                continue
            if kind == "<":
                if not testing and re.match(r"(gtest|gmock|benchmark)/", inc):
                    out.append("%s: product code includes <%s>" % (path, inc))
                continue
            if "/" not in inc:
                continue  # a file beside it, of the same module
            if not testing and test_side(inc):
                out.append("%s: product code includes test code %s" % (path, inc))
                continue
            allowed = ALLOWED.get(lay)
            if allowed is None or inc.startswith(allowed):
                continue
            if testing and lay != "core" and inc.startswith(TEST_ALLOWED):
                continue
            out.append("%s: %s/ includes %s" % (path, lay, inc))
    return out


# --- CMake -------------------------------------------------------------------

COMMAND = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(")


def strip_comments(text):
    lines = []
    for line in text.splitlines():
        quoted = False
        for i, c in enumerate(line):
            if c == '"':
                quoted = not quoted
            elif c == "#" and not quoted:
                line = line[:i]
                break
        lines.append(line)
    return "\n".join(lines)


def commands(text):
    """(name, [arguments]) of every command call, nested parentheses kept in
    one argument."""
    text = strip_comments(text)
    pos = 0
    while True:
        m = COMMAND.search(text, pos)
        if not m:
            return
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        body = text[m.end():i - 1]
        yield m.group(1).lower(), re.findall(r'"[^"]*"|[^\s"]+', body)
        pos = i


LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES"}
TEST_MAKERS = {"ostrel_test": "%s", "ostrel_plugin_test": "%s", "ostrel_fuzzer": "fuzz_%s"}


def link_violations():
    defined = {}  # target -> (directory, test side)
    links = {}    # target -> set of linked names
    for path in walk():
        if os.path.basename(path) != "CMakeLists.txt":
            continue
        d = os.path.dirname(path)
        d = d + "/" if d else ""
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        for name, args in commands(text):
            if not args:
                continue
            if name in ("add_library", "add_executable"):
                if "IMPORTED" in args or "ALIAS" in args:
                    continue
                defined[args[0]] = (d, test_side(d) or test_target(args[0]))
            elif name in TEST_MAKERS:
                target = TEST_MAKERS[name] % args[0]
                defined[target] = (d, True)
                libs = args[args.index("LIBS") + 1:] if "LIBS" in args else []
                links.setdefault(target, set()).update(a for a in libs if not a.startswith(("$", '"')))
            elif name == "target_link_libraries":
                names = [a for a in args[1:] if a not in LINK_KEYWORDS and not a.startswith(("$", '"'))]
                links.setdefault(args[0], set()).update(names)

    def is_test(t):
        if t in defined:
            return defined[t][1]
        return t.startswith(("GTest::", "benchmark::"))

    def layer_of(t):
        return layer(defined[t][0]) if t in defined else None

    out = []
    for target, (d, testing) in sorted(defined.items()):
        if testing:
            continue
        # Everything the target links, directly or through other targets of
        # this project, with the first path that reaches it.
        seen, stack = {}, [(target, [target])]
        while stack:
            t, via = stack.pop()
            for lib in sorted(links.get(t, ())):
                if lib in seen:
                    continue
                seen[lib] = via + [lib]
                stack.append((lib, via + [lib]))
        for lib, via in sorted(seen.items()):
            if is_test(lib):
                out.append("%s (%s): product target links test code: %s" % (target, d, " -> ".join(via)))
        lay = layer(d)
        for lib in sorted(links.get(target, ())):
            if (target, lib) in LINK_EXCEPTIONS or lib not in defined or is_test(lib):
                continue
            other = layer_of(lib)
            if lay == "core" and other != "core":
                out.append("%s (%s): core/ target links %s of %s/" % (target, d, lib, other))
            elif lay == "cloud" and other == "foundation":
                out.append("%s (%s): cloud/ target links %s of foundation/" % (target, d, lib))
    return out


problems = include_violations() + link_violations()
for p in problems:
    print("check-includes: " + p)
if problems:
    print("check-includes: %d violation(s)" % len(problems))
    sys.exit(1)
print("check-includes: include and link direction ok")
PY
