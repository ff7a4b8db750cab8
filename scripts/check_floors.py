#!/usr/bin/env python3
"""Checks that includes under src/ only go down the floors of the tree, and
only into folders that the including folder links.

Every folder under src/ stands on one floor (FLOORS below, bottom first). A
file may include its own folder, any folder on a lower floor, and a folder
of its own floor only when SAME_FLOOR allows that pair. Test files
(*_test.cc) may also include test_support, which stands above every product
folder. An include that names no file of src/ (a stale path) fails too.

Beyond the floors, a folder's files (tests aside) may include only the
folders whose targets its own targets link, directly or through others, as
the CMakeLists.txt files of src/ say (target_link_libraries, under every
condition): the client, which links only the hand-off contract, cannot
include the platform layer, which would bring its libraries into
applications.
Exit 0 with a one-line summary, else 1 with one line per offending include.
Usage: scripts/check_floors.py [REPO_ROOT]
"""
import os
import re
import sys

# Folder under src/ -> floor, bottom first. Includes go only downwards.
FLOORS = {
    "protocol": 0,         # the hand-off contract between client and reporter (header-only)
    "base": 0,             # portable helpers, no OS header
    "lazy_curl": 0,        # libcurl loaded when first needed (Linux)
    "quarlin": 1,          # the stand-in monitoring library (its own DLL/.so)
    "minidump": 1,         # the minidump format and its readers (portable)
    "platform": 2,         # OS facilities: headers and portable halves; posix/, linux/, win/
    "log": 3,              # the diagnostic log (debug output, severity log)
    "minidump_writer": 3,  # writes a process's minidump (Linux: our writer; Windows: dbghelp)
    "handoff": 3,          # the reporter's side of the hand-off: switches, the 56-byte block
    "config": 4,           # the encrypted configuration
    "dump_comment": 4,     # the dumps' comment stream and the annotation map
    "app_shell": 4,        # the analytics event client
    "upload": 5,           # the crash upload and the pending-dump sweep
    "crashreport": 5,      # the crash steps
    "manifest": 5,         # the installation manifest and integrity check
    "reporter": 6,         # the reporter's entry and run modes (zq_crash_reporter)
    "tools": 6,            # zq_crash_config
    "collector": 6,        # zq_crash_collector
    "dump_syms": 6,        # zq_dump_syms: Breakpad symbol files from ELF, PE and PDB files
    "client": 6,           # the application's crash client
    "demo": 7,             # zq_crash_demo, the demonstration application, and its runs
    "wer_module": 6,       # zq_crash_wer.dll: the runtime exception module WER runs (Windows)
    "npm": 7,              # zq-crash-client: the client as a Node-API addon (npm package)
    "test_support": 7,     # test helpers and doubles: above every product folder
}
# Pairs (includer, included) of one floor that may include each other.
SAME_FLOOR = set()
TEST_SUPPORT = "test_support"
# Headers made at configure time (build/generated/...), not in src/.
GENERATED = {"config/config_key.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def calls(text, name):
    """The argument texts of every call of CMake command |name| in |text|."""
    found = []
    for match in re.finditer(r"\b" + name + r"\(", text):
        depth, end = 1, match.end()
        while end < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[end], 0)
            end += 1
        found.append(text[match.end():end - 1])
    return found


def linked_folders(src):
    """Folder -> the folders whose targets the folder's targets (tests aside)
    link, transitively, from the CMakeLists.txt files under |src|."""
    folder_of, tests, links = {}, set(), {}
    texts = []
    for folder in sorted(os.listdir(src)):
        for directory, _, names in os.walk(os.path.join(src, folder)):
            if "CMakeLists.txt" not in names:
                continue
            with open(os.path.join(directory, "CMakeLists.txt"), encoding="utf-8") as cmake:
                text = re.sub(r"#.*", "", cmake.read())

            def unroll(match):
                variable, items, body = match.group(1), match.group(2).split(), match.group(3)
                if items and items[0] in ("IN", "RANGE"):
                    return body
                return "".join(body.replace("${" + variable + "}", item) for item in items)
            text = re.sub(r"\bforeach\((\w+)\s+([^)]*)\)(.*?)\bendforeach\(\)", unroll, text, flags=re.S)
            texts.append(text)
            for command in ("add_library", "add_executable", "zq_add_test"):
                for arguments in calls(text, command):
                    name = arguments.split()[0]
                    folder_of[name] = folder
                    if command == "zq_add_test":
                        tests.add(name)
    token = re.compile(r"[A-Za-z0-9_]+")
    for text in texts:
        for arguments in calls(text, "target_link_libraries"):
            words = token.findall(arguments)
            links.setdefault(words[0], set()).update(w for w in words[1:] if w in folder_of)

    def closure(target, seen):
        for other in links.get(target, ()):
            if other not in seen:
                seen.add(other)
                closure(other, seen)
        return seen
    allowed = {}
    for target, folder in folder_of.items():
        if target not in tests:
            allowed.setdefault(folder, set()).update(folder_of[t] for t in closure(target, set()))
    return allowed


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(root, "src")
    problems = []
    files = includes = 0
    allowed = linked_folders(src)
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in FLOORS:
            problems.append(f"src/{folder}: folder has no floor in check_floors.py")
            continue
        for directory, _, names in sorted(os.walk(path)):
            for name in sorted(names):
                if not name.endswith((".h", ".cc")):
                    continue
                files += 1
                file = os.path.join(directory, name)
                shown = os.path.relpath(file, root)
                is_test = name.endswith("_test.cc")
                with open(file, encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = match.group(1)
                        if "/" not in target:
                            # Beside the file (the client's installed headers).
                            if not os.path.exists(os.path.join(directory, target)):
                                problems.append(f"{shown}:{number}: \"{target}\" is no file beside it")
                            continue
                        includes += 1
                        if target not in GENERATED and not os.path.exists(os.path.join(src, target)):
                            problems.append(f"{shown}:{number}: \"{target}\" is no file of src/")
                        other = target.split("/")[0]
                        if other == folder:
                            continue
                        if other not in FLOORS:
                            problems.append(f"{shown}:{number}: includes \"{target}\", a folder with no floor")
                            continue
                        mine, theirs = FLOORS[folder], FLOORS[other]
                        if is_test and other == TEST_SUPPORT:
                            continue
                        if not is_test and other not in allowed.get(folder, ()):
                            problems.append(f"{shown}:{number}: folder {folder} includes folder {other}, "
                                            f"which none of its targets links")
                        if theirs < mine or (theirs == mine and (folder, other) in SAME_FLOOR):
                            continue
                        problems.append(f"{shown}:{number}: folder {folder} (floor {mine}) "
                                        f"includes folder {other} (floor {theirs})")
    for problem in problems:
        print(problem)
    if problems:
        print(f"check_floors: {len(problems)} offending include(s) in {files} files")
        return 1
    print(f"check_floors: {includes} includes in {files} files go only downwards, into linked folders "
          f"({len(set(FLOORS.values()))} floors, {len(FLOORS)} folders)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
