#!/usr/bin/env python3
"""Prints which source folders include which, one line per pair with the
number of includes, and marks an include that runs against the layer order
(base, platform, log, release, codec, state, transfer, engine, ui, app; tools/publish
stands beside engine). Tests, fuzz targets and benchmarks are left out.

Usage: python3 scripts/include_graph.py [--dot]
"""
import collections
import pathlib
import re
import sys

ORDER = ["base", "platform", "log", "release", "codec", "state", "transfer", "engine", "ui", "app"]
RANK = {name: i for i, name in enumerate(ORDER)}
RANK["tools/publish"] = RANK["engine"]
INCLUDE = re.compile(r'^#include "([^"]+)/[^/"]+"', re.M)


def folder_of(path: pathlib.Path, root: pathlib.Path) -> str:
    parts = path.relative_to(root).parts[:-1]
    return "/".join(parts)


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    edges = collections.Counter()
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        source = folder_of(path, root)
        if source not in RANK:
            continue
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            if target != source and target in RANK:
                edges[(source, target)] += 1
    backward = 0
    if "--dot" in sys.argv:
        print("digraph includes {")
        for (source, target), count in sorted(edges.items()):
            print(f'  "{source}" -> "{target}" [label={count}];')
        print("}")
    else:
        for (source, target), count in sorted(edges.items(), key=lambda e: (RANK[e[0][0]], e[0])):
            against = RANK[target] >= RANK[source]
            backward += against
            print(f"{source:>14} -> {target:<14} {count:3d}{'  AGAINST THE ORDER' if against else ''}")
        print(f"{len(edges)} folder pairs, {backward} against the order")
    return 1 if backward else 0


if __name__ == "__main__":
    sys.exit(main())
