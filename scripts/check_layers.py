#!/usr/bin/env python3
"""Checks every `#include "…"` of the engine's sources against cmake/layers.txt.

An include may name a header of the including file's own layer or of a layer below it (the
layers its layer names, and theirs); within one layer, the folders' includes must not form a
loop. Prints each offence as file:line and exits 1 when there is one.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(ROOT, "cmake", "layers.txt")
# The programs' entry files: outside every library (CMakeLists.txt leaves them out), so
# their includes make no loop between folders, though they must still not climb.
PROGRAM_ENTRIES = {"server/main.cpp", "client/main.cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_table(path):
    """Layer name -> (folders, names of the layers directly below), in the table's order."""
    layers = {}
    for number, line in enumerate(open(path), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        cells = [cell.strip() for cell in line.split("|")]
        if len(cells) != 3:
            sys.exit(f"{path}:{number}: expected 'layer | folders | below it'")
        name, folders, below = cells[0], cells[1].split(), cells[2].split()
        for lower in below:
            if lower not in layers:
                sys.exit(f"{path}:{number}: layer {name} names {lower}, which is not below it")
        layers[name] = (folders, below)
    return layers


def reachable(layers):
    """Layer name -> every layer it may include (itself included)."""
    reach = {}
    for name, (_, below) in layers.items():  # the table is in order, bottom up
        reach[name] = {name}.union(*(reach[lower] for lower in below))
    return reach


def sources(roots):
    listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard",
                             *roots], cwd=ROOT, capture_output=True, text=True, check=True)
    return [p for p in listed.stdout.split() if p.endswith((".h", ".cpp"))]


def find_loop(edges):
    """One folder loop as a list of folders, or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, path)
                if found:
                    return found
        path.pop()
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def main():
    layers = read_table(TABLE)
    reach = reachable(layers)
    layer_of = {folder: name for name, (folders, _) in layers.items() for folder in folders}
    roots = sorted({folder.split("/")[0] for folder in layer_of})
    offences = []
    edges = {}
    for path in sources(roots):
        folder = os.path.dirname(path)
        own = layer_of.get(folder)
        if own is None:
            offences.append(f"{path}: folder {folder} has no layer in cmake/layers.txt")
            continue
        for number, line in enumerate(open(os.path.join(ROOT, path), errors="replace"), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = os.path.dirname(match.group(1))
            theirs = layer_of.get(target)
            if theirs is None:
                if target.split("/")[0] in roots:
                    offences.append(f"{path}:{number}: includes {match.group(1)}, "
                                    f"whose folder has no layer")
                continue
            if theirs not in reach[own]:
                offences.append(f"{path}:{number}: layer {own} includes {match.group(1)} "
                                f"of layer {theirs}, which is not below it")
            elif theirs == own and target != folder and path not in PROGRAM_ENTRIES:
                edges.setdefault(folder, set()).add(target)
    loop = find_loop(edges)
    if loop:
        offences.append("include loop between folders: " + " -> ".join(loop))
    for offence in offences:
        print(offence)
    if offences:
        print(f"{len(offences)} include(s) break the layers of cmake/layers.txt")
        return 1
    print(f"layers: {len(layers)} layers, every include goes down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
