#!/usr/bin/env python3
"""bench/chart.py FIGURES.csv OUT.svg: the large files' figures of
bench/compare.py --csv as a bar chart, one panel a page-cache state: for each
file, vem's report against cat, each convert column against cp, and the two
floors against cat; the line at 1 is cat (or cp). Plain SVG, no library."""
import csv
import sys
from xml.sax.saxutils import escape

COLOURS = ["#1f5fa8", "#d9822b", "#e8b83a", "#6a9f3b", "#8e63b5", "#888888"]
STATE_NAMES = {"w64k": "copied in 64 KiB writes", "w4k": "copied in 4 KiB writes",
               "readback": "dropped from the cache and read back"}
SKIP = {"file", "state", "MB", "RSS KiB", "vem/read"}


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: chart.py FIGURES.csv OUT.svg")
    with open(sys.argv[1], newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows:
        sys.exit(f"{sys.argv[1]}: no figures")
    series = [k for k in rows[0] if k not in SKIP]
    states = list(dict.fromkeys(r["state"] for r in rows))
    files = list(dict.fromkeys(r["file"] for r in rows))
    top = max(2.0, max(float(r[k]) for r in rows for k in series if r.get(k)))
    top = (int(top * 2) + 1) / 2  # up to the next half

    bar, gap, left, panel_h, head = 12, 22, 56, 190, 28
    group_w = len(series) * bar + gap
    width = max(left + len(files) * group_w + 20, left + 3 * 230)
    legend_h = 18 * ((len(series) + 2) // 3) + 10
    height = 40 + len(states) * (panel_h + head + 40) + legend_h
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="11">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{left}" y="22" font-size="14">vem against cat and cp, and the floors '
           f'(wall-time ratios, medians of paired runs)</text>']
    y0 = 40
    for state in states:
        base = y0 + head + panel_h
        out.append(f'<text x="{left}" y="{y0 + 16}" font-size="12">'
                   f'{escape(STATE_NAMES.get(state, state))}</text>')
        for tick in range(int(top * 2) + 1):
            v = tick / 2
            y = base - v / top * panel_h
            colour = "#000" if v == 1 else "#ddd"
            out.append(f'<line x1="{left}" x2="{width - 10}" y1="{y:.1f}" y2="{y:.1f}" '
                       f'stroke="{colour}" stroke-width="{1.2 if v == 1 else 0.6}"/>')
            out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">{v:g}</text>')
        for i, name in enumerate(files):
            x = left + i * group_w + gap / 2
            row = next((r for r in rows if r["state"] == state and r["file"] == name), None)
            for j, key in enumerate(series):
                if row is None or not row.get(key):
                    continue
                v = float(row[key])
                h = v / top * panel_h
                out.append(f'<rect x="{x + j * bar:.1f}" y="{base - h:.1f}" width="{bar - 1}" '
                           f'height="{h:.1f}" fill="{COLOURS[j % len(COLOURS)]}">'
                           f'<title>{escape(name)} {escape(key)} {v:.2f}</title></rect>')
            label = name.removesuffix(".pcx")
            out.append(f'<text x="{x + len(series) * bar / 2:.1f}" y="{base + 14}" '
                       f'text-anchor="middle">{escape(label)}</text>')
        y0 = base + 40
    for j, key in enumerate(series):
        x = left + (j % 3) * 230
        y = y0 + 18 * (j // 3)
        out.append(f'<rect x="{x}" y="{y - 9}" width="10" height="10" '
                   f'fill="{COLOURS[j % len(COLOURS)]}"/>')
        out.append(f'<text x="{x + 14}" y="{y}">{escape(key)}</text>')
    out.append("</svg>")
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
