#!/usr/bin/env python3
"""Folder-level include graph of the C/C++ sources.

  scripts/include_graph.py            print the edges (folder -> folders it includes)
  scripts/include_graph.py --check    also exit 1 when the folders include each other in a cycle

An include "a/b.h" written in folder X is an edge X -> a. Only the project's own folders count.
"""
import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SKIP = {"build", "build-asan", ".git", "calibration", "docs", "models", "examples"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def source_files():
    for path in ROOT.rglob("*"):
        rel = path.relative_to(ROOT)
        if rel.parts[0] in SKIP or rel.parts[0].startswith("build"):
            continue
        if path.suffix in {".h", ".hpp", ".c", ".cc", ".cpp"} and path.is_file():
            yield rel


def folder_of(rel):
    return "/".join(rel.parts[:-1]) or "."


def graph():
    folders = {folder_of(rel) for rel in source_files()}
    edges = {}
    for rel in source_files():
        src = folder_of(rel)
        for target in INCLUDE.findall((ROOT / rel).read_text(errors="replace")):
            parts = pathlib.PurePosixPath(target).parts
            if len(parts) < 2:
                continue  # same-folder include
            dst = "/".join(parts[:-1])
            if dst not in folders and ("include/" + dst) in folders:
                dst = "include/" + dst
            if dst in folders and dst != src:
                edges.setdefault(src, set()).add(dst)
    return edges


def cycles(edges):
    """Strongly connected components with more than one folder (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(set(edges) | {w for ws in edges.values() for w in ws}):
        if v not in index:
            visit(v)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="exit 1 if folders include each other in a cycle")
    args = parser.parse_args()
    edges = graph()
    for src in sorted(edges):
        print(f"{src} -> {', '.join(sorted(edges[src]))}")
    loops = cycles(edges)
    for component in loops:
        print("cycle: " + " <-> ".join(component), file=sys.stderr)
    return 1 if args.check and loops else 0


if __name__ == "__main__":
    sys.exit(main())
