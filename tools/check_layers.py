#!/usr/bin/env python3
"""Checks the include graph of src/: no arrow runs against the layers
(front-ends, then convert, then readers, then platform and common), no
front-end includes another's files, and no circle of files includes
itself back. A file's unit is its name without its ending and without
_posix or _win32 (the platform's halves of one header). Prints each
fault; exit status 1 when there is one."""
import os
import re
import sys

FRONT_ENDS = {"qivconv", "qivtool", "libqiv", "pixbuf", "gimp", "wic"}
LAYER = {"convert": 1, "readers": 2, "platform": 3, "common": 3}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unit_of(path):
    stem = os.path.splitext(path)[0]
    return re.sub(r"_(posix|win32)$", "", stem)


def layer_of(unit):
    top = unit.split("/")[0]
    return 0 if top in FRONT_ENDS else LAYER.get(top)


def main():
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    src = os.path.normpath(sys.argv[1] if len(sys.argv) > 1 else src)
    files = []
    for folder, _, names in os.walk(src):
        for name in names:
            if name.endswith((".h", ".cpp", ".c")):
                files.append(os.path.relpath(os.path.join(folder, name), src).replace(os.sep, "/"))
    known = set(files)
    edges = {}
    faults = []
    for path in sorted(files):
        with open(os.path.join(src, path), encoding="utf-8") as f:
            text = f.read()
        for target in INCLUDE.findall(text):
            # From the top of src/, else beside the file (libqiv's qiv.h).
            beside = os.path.normpath(os.path.join(os.path.dirname(path), target)).replace(os.sep, "/")
            resolved = target if target in known else beside if beside in known else None
            if resolved is None and "/" not in target:
                found = [k for k in known if k.endswith("/" + target)]
                resolved = found[0] if len(found) == 1 else None
            if resolved is None:
                continue  # a generated or outside header
            a, b = unit_of(path), unit_of(resolved)
            if a == b:
                continue
            edges.setdefault(a, set()).add(b)
            la, lb = layer_of(a), layer_of(b)
            if la is None or lb is None:
                faults.append(f"{path}: in no layer")
            elif lb < la:
                faults.append(f"{path} includes {resolved}: against the layers")
            elif la == 0 and lb == 0 and a.split("/")[0] != b.split("/")[0] and b != "libqiv/qiv":
                faults.append(f"{path} includes {resolved}: another front-end's file")
    # Circles: a unit reached again from itself.
    state = {}

    def visit(unit, trail):
        state[unit] = 1
        for nxt in sorted(edges.get(unit, ())):
            if state.get(nxt) == 1:
                circle = trail[trail.index(nxt):] + [nxt]
                faults.append("a circle of includes: " + " -> ".join(circle))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[unit] = 2

    for unit in sorted(edges):
        if unit not in state:
            visit(unit, [unit])
    for fault in faults:
        print(fault)
    print(f"{len(files)} files, {sum(len(v) for v in edges.values())} arrows between units, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
