#!/usr/bin/env python3
"""One pass through a compiled loop, as straight-line code for llvm-mca.

Reads aarch64 assembly (GCC or clang) on standard input and prints what one
pass through a loop executes. A loop is the text from a label to the last
branch back to it. The loop taken is the innermost one that holds at least
--min matches of --contains (a regular expression on an instruction) and is
not itself a nested loop named by --repeat PATTERN=COUNT: each loop nested in
it is written out COUNT times, by the first PATTERN its own instructions
match; one that matches none is an error. Branches stay in, as the processor
runs them; labels, directives and comments go.
"""
import argparse
import re
import sys

CONDITIONS = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al"
BRANCH = re.compile(rf"^(?:b|b\.?(?:{CONDITIONS}))\s+(\S+)$|^(?:cbn?z)\s+\w+,\s*(\S+)$|"
                    r"^(?:tbn?z)\s+\w+,\s*#?\w+,\s*(\S+)$")


def parse(text):
    """('label', name) and ('insn', text) in order."""
    items = []
    for raw in text.splitlines():
        line = raw.split("//")[0].rstrip()
        m = re.match(r"^([.\w$]+):", line)
        if m:
            items.append(("label", m.group(1)))
            continue
        s = line.strip()
        if s and not s.startswith((".", "#", "@")):
            items.append(("insn", re.sub(r"\s+", " ", s)))
    return items


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--contains", required=True)
    ap.add_argument("--min", type=int, default=1)
    ap.add_argument("--repeat", action="append", default=[])
    args = ap.parse_args()
    items = parse(sys.stdin.read())
    repeats = [(re.compile(p), int(n)) for p, n in (r.rsplit("=", 1) for r in args.repeat)]
    marker = re.compile(args.contains)

    labels = {name: i for i, (kind, name) in enumerate(items) if kind == "label"}
    ends = {}
    for i, (kind, text) in enumerate(items):
        m = BRANCH.match(text) if kind == "insn" else None
        t = m and next(g for g in m.groups() if g)
        if t in labels and labels[t] < i:
            ends[labels[t]] = i
    regions = sorted(ends.items())

    def inside(r):
        return [q for q in regions if r[0] < q[0] and q[1] < r[1]]

    def direct(r):
        """The instructions of r outside the loops nested in it."""
        nested = inside(r)
        return [items[i][1] for i in range(r[0], r[1] + 1)
                if items[i][0] == "insn" and not any(q[0] <= i <= q[1] for q in nested)]

    def named(r):
        return next((n for p, n in repeats if any(p.search(t) for t in direct(r))), None)

    def count(r, pattern):
        return sum(1 for i in range(r[0], r[1] + 1) if items[i][0] == "insn" and pattern.search(items[i][1]))

    chosen = [r for r in regions if count(r, marker) >= args.min and named(r) is None]
    if not chosen:
        sys.exit(f"no loop holds {args.min} of {args.contains}")
    loop = min(chosen, key=lambda r: r[1] - r[0])

    out = []
    i = loop[0]
    while i <= loop[1]:
        inner = next((q for q in inside(loop) if q[0] == i), None)
        if inner:
            n = named(inner)
            if n is None:
                sys.exit(f"the loop at {items[i][1]} matches no --repeat")
            body = [t for k, t in items[inner[0]:inner[1] + 1] if k == "insn"]
            out += body * n
            i = inner[1] + 1
        else:
            if items[i][0] == "insn":
                out.append(items[i][1])
            i += 1
    print("\n".join(out))


if __name__ == "__main__":
    main()
