#!/usr/bin/env python3
"""Checks that the subsystems under src/ use each other only downwards.

The layers are the vx_subsystem(<name> ... DEPS ...) lines of CMakeLists.txt:
a subsystem may include its own headers and those of every subsystem it
depends on, directly or through others; nothing else. The check fails

  - when the dependency lines form a cycle,
  - when a folder under src/ has no vx_subsystem line, or a DEPS entry names
    no subsystem,
  - on every #include "<folder>/..." of a subsystem that it does not depend on.

Run from anywhere: python3 tools/check_layers.py [source root]. Exit status 0
when the layers hold, 1 otherwise, with one line per fault.
"""

import os
import re
import sys

SUBSYSTEM = re.compile(r"^\s*vx_subsystem\((\w+)([^)]*)\)", re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/[^"]+"', re.M)


def read_layers(cmake_text):
    """{name: set of direct dependencies among the subsystems}."""
    layers = {}
    for name, args in SUBSYSTEM.findall(cmake_text):
        words = args.split()
        deps = set()
        if "DEPS" in words:
            for word in words[words.index("DEPS") + 1 :]:
                if word in ("EXCLUDE",):
                    break
                if word.startswith("vx_"):
                    deps.add(word[3:])
        layers[name] = deps
    return layers


def find_cycle(layers):
    """A list of names forming a cycle, or None."""
    state = {}  # 1: on the current path, 2: done

    def visit(name, path):
        state[name] = 1
        path.append(name)
        for dep in sorted(layers.get(name, ())):
            if state.get(dep) == 1:
                return path[path.index(dep) :] + [dep]
            if dep not in state:
                cycle = visit(dep, path)
                if cycle:
                    return cycle
        path.pop()
        state[name] = 2
        return None

    for name in sorted(layers):
        if name not in state:
            cycle = visit(name, [])
            if cycle:
                return cycle
    return None


def closure(layers, name):
    seen = set()
    todo = list(layers[name])
    while todo:
        dep = todo.pop()
        if dep not in seen and dep in layers:
            seen.add(dep)
            todo.extend(layers[dep])
    return seen


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        layers = read_layers(f.read())
    faults = []

    src = os.path.join(root, "src")
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for folder in folders:
        if folder not in layers:
            faults.append(f"src/{folder}/ has no vx_subsystem line in CMakeLists.txt")
    for name, deps in sorted(layers.items()):
        for dep in sorted(deps - set(layers)):
            faults.append(f"vx_{name} depends on vx_{dep}, which is no subsystem")

    cycle = find_cycle(layers)
    if cycle:
        faults.append("the subsystems depend on each other in a cycle: " + " -> ".join(cycle))

    for folder in folders:
        if folder not in layers:
            continue
        allowed = closure(layers, folder) | {folder}
        for dirpath, _, files in os.walk(os.path.join(src, folder)):
            for file in sorted(files):
                if not file.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, file)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for match in INCLUDE.finditer(text):
                    target = match.group(1)
                    if target in layers and target not in allowed:
                        line = text.count("\n", 0, match.start()) + 1
                        rel = os.path.relpath(path, root)
                        faults.append(f"{rel}:{line}: {folder} includes {target}/, which it does not build on")

    for fault in faults:
        print(fault)
    if faults:
        print(f"layer check: {len(faults)} fault(s)")
        return 1
    order = []
    remaining = dict(layers)
    while remaining:
        ready = sorted(n for n, d in remaining.items() if not (d & set(remaining)))
        order.append(" ".join(ready))
        for n in ready:
            del remaining[n]
    print("layer check: OK (" + " < ".join(order) + ")")
    return 0


if __name__ == "__main__":
    sys.exit(main())
