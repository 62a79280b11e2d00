#!/usr/bin/env python3
"""Prints which source folders include which, one line per pair with the
number of includes, and marks an include that runs against the layer order.
Tests, fuzz targets and benchmarks are left out.

The order is the one the build declares: the ulvenor_layer(folder uses...)
calls of CMakeLists.txt, in the order they appear. A layer declared in another
folder's CMakeLists.txt (tools/publish) stands just above the highest layer it
uses. Exits 1 when an include runs against the order.

Usage: python3 scripts/include_graph.py [--dot]
"""
import collections
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LAYER = re.compile(r"^\s*ulvenor_layer\(\s*([\w/]+)([^)]*)\)", re.M)
INCLUDE = re.compile(r'^#include "([^"]+)/[^/"]+"', re.M)


def declared_layers(cmake_file: pathlib.Path):
    """(folder, [used names]) of each ulvenor_layer call in cmake_file, in order."""
    return [(m.group(1), m.group(2).split()) for m in LAYER.finditer(cmake_file.read_text())]


def layer_ranks(root: pathlib.Path) -> dict:
    """Folder -> rank: the main chain counts 0, 1, 2, ...; any other layer
    ranks half a step above the highest layer it uses."""
    ranks = {}
    for folder, _ in declared_layers(root / "CMakeLists.txt"):
        ranks[folder] = len(ranks)
    for cmake_file in sorted(root.glob("*/CMakeLists.txt")):
        for folder, used in declared_layers(cmake_file):
            below = [ranks[name] for name in used if name in ranks]
            ranks[folder] = max(below, default=-1) + 0.5
    return ranks


def folder_of(path: pathlib.Path, root: pathlib.Path) -> str:
    return "/".join(path.relative_to(root).parts[:-1])


def include_edges(root: pathlib.Path, ranks: dict) -> collections.Counter:
    edges = collections.Counter()
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        source = folder_of(path, root)
        if source not in ranks:
            continue
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            if target != source and target in ranks:
                edges[(source, target)] += 1
    return edges


def main() -> int:
    ranks = layer_ranks(ROOT)
    edges = include_edges(ROOT, ranks)
    if "--dot" in sys.argv:
        print("digraph includes {")
        for (source, target), count in sorted(edges.items()):
            print(f'  "{source}" -> "{target}" [label={count}];')
        print("}")
        return 0
    print("layer order: " + ", ".join(sorted(ranks, key=lambda folder: ranks[folder])))
    backward = 0
    for (source, target), count in sorted(edges.items(), key=lambda e: (ranks[e[0][0]], e[0])):
        against = ranks[target] >= ranks[source]
        backward += against
        print(f"{source:>14} -> {target:<14} {count:3d}{'  AGAINST THE ORDER' if against else ''}")
    print(f"{len(edges)} folder pairs, {backward} against the order")
    return 1 if backward else 0


if __name__ == "__main__":
    sys.exit(main())
