#!/usr/bin/python3
"""Checks the source tree against the layering rules (docs/architecture.md):

1. Inside linkhub/, a folder includes only its own headers and those of
   folders in a lower layer (LAYERS below). A folder's tests follow the
   same rule as the folder.
2. common/ includes nothing from the program folders.
3. Product code of app/, linkhub/, svclib/ and common/ calls no popen(),
   system() or clock_gettime() except in the system seam
   (common/sys_seam.cpp); tests are exempt.
4. The real back-end of the system seam is installed (use_real_system, or
   use_system with real_system()) only in a file that holds a main(): a
   program's, tests included, so no test or library puts it in place.
   The seam's own files and its test are exempt.

Usage: check_layers.py [source-root]. Prints one line per breach and exits
1 when there is any, else exits 0.
"""
import os
import re
import sys

# Lower number: lower layer. Folders with the same number may not include
# each other.
LAYERS = {
    "log": 0, "net": 0, "state": 0,
    "links": 1, "wifi": 1, "auth": 1,
    "command": 2, "web": 2, "services": 2,
    "core": 3,
}
PROGRAM_DIRS = ("app", "linkhub", "svclib", "rnxconv", "cq50")
SEAM_SCAN_DIRS = ("app", "linkhub", "svclib", "common")
SEAM_FILES = {os.path.join("common", "sys_seam.cpp"), os.path.join("common", "command_runner.cpp")}
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".c")

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
RAW_CALL_RE = re.compile(r"(?<![\w.>:])(?:::|std::)?(popen|system|clock_gettime)\s*\(")
INSTALL_REAL_RE = re.compile(r"\buse_real_system\s*\(|\buse_system\s*\(\s*&\s*(?:sys::)?real_system\s*\(")
MAIN_RE = re.compile(r"\bint\s+main\s*\(")
INSTALL_EXEMPT = SEAM_FILES | {os.path.join("common", "sys_seam.h"), os.path.join("common", "tests", "sys_seam_test.cpp")}


def sources(root, top):
    base = os.path.join(root, top)
    for d, dirs, files in os.walk(base):
        dirs[:] = sorted(x for x in dirs if not x.startswith("."))
        for f in sorted(files):
            if f.endswith(SOURCE_EXT):
                yield os.path.join(d, f)


def strip_comments_and_strings(text):
    """Blanks out comments, string and character literals (keeps lines)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def linkhub_folder(root, path):
    """The linkhub folder a path lies in, or None."""
    rel = os.path.relpath(os.path.normpath(path), os.path.join(root, "linkhub"))
    if rel.startswith(".."):
        return None
    first = rel.split(os.sep)[0]
    return first if first in LAYERS else None


def resolve(root, src, name):
    """Where an #include "name" in src leads: a path, or None when not ours."""
    here = os.path.dirname(src)
    candidates = [os.path.join(here, name)]
    first = name.split("/")[0]
    if first in LAYERS:
        candidates.append(os.path.join(root, "linkhub", name))
    folder = linkhub_folder(root, src)
    if folder:
        candidates.append(os.path.join(root, "linkhub", folder, name))
    candidates.append(os.path.join(root, "common", name))
    for top in PROGRAM_DIRS:
        candidates.append(os.path.join(root, top, name))
    candidates += [os.path.join(root, "linkhub", f, name) for f in sorted(LAYERS)]
    for c in candidates:
        if os.path.isfile(c):
            return os.path.normpath(c)
    return None


def check(root):
    problems = []
    for src in sources(root, "linkhub"):
        folder = linkhub_folder(root, src)
        if folder is None:
            continue
        with open(src, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for m in INCLUDE_RE.finditer(text):
            target = resolve(root, src, m.group(1))
            first = m.group(1).split("/")[0]
            if target is not None:
                to = linkhub_folder(root, target)
            elif first in LAYERS:
                to = first   # "<folder>/name.h" names its folder even when missing
            else:
                continue
            if to is None or to == folder or LAYERS[to] < LAYERS[folder]:
                continue
            line = text.count("\n", 0, m.start()) + 1
            problems.append(f"{os.path.relpath(src, root)}:{line}: {folder} (layer {LAYERS[folder]}) "
                            f"includes \"{m.group(1)}\" from {to} (layer {LAYERS[to]})")
    for src in sources(root, "common"):
        with open(src, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for m in INCLUDE_RE.finditer(text):
            target = resolve(root, src, m.group(1))
            if target and not os.path.relpath(target, root).startswith("common" + os.sep):
                line = text.count("\n", 0, m.start()) + 1
                problems.append(f"{os.path.relpath(src, root)}:{line}: common includes \"{m.group(1)}\" "
                                f"from {os.path.relpath(target, root)}")
    for top in SEAM_SCAN_DIRS:
        for src in sources(root, top):
            rel = os.path.relpath(src, root)
            parts = rel.split(os.sep)
            if rel in SEAM_FILES or "tests" in parts or "testing" in parts:
                continue
            with open(src, encoding="utf-8", errors="replace") as f:
                code = strip_comments_and_strings(f.read())
            for m in RAW_CALL_RE.finditer(code):
                line = code.count("\n", 0, m.start()) + 1
                problems.append(f"{rel}:{line}: raw {m.group(1)}() outside the system seam "
                                f"(common/sys_seam.h)")
    for top in SEAM_SCAN_DIRS + ("rnxconv", "cq50", "bench", "tests", "tools"):
        for src in sources(root, top):
            rel = os.path.relpath(src, root)
            if rel in INSTALL_EXEMPT:
                continue
            with open(src, encoding="utf-8", errors="replace") as f:
                code = strip_comments_and_strings(f.read())
            m = INSTALL_REAL_RE.search(code)
            if m and not MAIN_RE.search(code):
                line = code.count("\n", 0, m.start()) + 1
                problems.append(f"{rel}:{line}: the real system back-end installed outside a program's main() "
                                f"(common/sys_seam.h)")
    return problems


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} breach(es) of the layering rules", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
