#!/usr/bin/env python3
"""Checks that each folder of src/ includes only the folders below it
(docs/ARCHITECTURE.md, "API object"): an include that runs back up between the
subsystems is reported with its file and line, and the exit code is 1.

  check-layers.py SRC
"""
import os
import re
import sys

# The folders each folder may include, besides itself. The COM frame (api/
# and module/) sits on top; the keyword adapter binding sits below both users
# of adapters, the detection path and the settings methods.
BASE = {"common", "platform", "trace"}
ALLOWED = {
    "platform": set(),
    "trace": {"platform"},
    "common": {"platform", "trace"},
    "adapter": BASE,
    "detection": BASE | {"adapter"},
    "stream": BASE,
    "settings": BASE | {"adapter", "detection", "stream"},
    "api": BASE | {"adapter", "detection", "stream", "settings", "module"},
    "module": BASE | {"adapter", "detection", "stream", "settings", "api", "res"},
    "res": set(),
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    src = sys.argv[1]
    problems = []
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in ALLOWED:
            problems.append(f"{folder}/: a folder the layers do not know; add it to {os.path.basename(__file__)}")
            continue
        for root, _, files in os.walk(path):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                file = os.path.join(root, name)
                text = open(file, encoding="utf-8", errors="replace").read()
                for m in INCLUDE.finditer(text):
                    target = m.group(1)
                    if target != folder and target not in ALLOWED[folder]:
                        line = text.count("\n", 0, m.start()) + 1
                        rel = os.path.relpath(file, src).replace(os.sep, "/")
                        problems.append(f"{rel}:{line}: {folder}/ includes {target}/, which is not below it")
    for p in problems:
        print(p, file=sys.stderr)
    print(f"layers: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
