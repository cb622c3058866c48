"""Draws bench/floor_report.sh's table (docs/floor.csv) as docs/floor.svg: per one-thread
training case, its epochs per second as a share of the case's floor (1.0 = the floor, what no
library could beat on that core), four bars: this library at -O3 and at -O2, each against the
floor its own run measured, then PyTorch and NumPy against the -O3 run's floor; the target share
as a black mark across the case. The caption, when given, names the machine.
usage: python3 bench/floor_svg.py docs/floor.csv docs/floor.svg [caption]"""
import csv
import re
import sys

rows = list(csv.DictReader(open(sys.argv[1])))
out = sys.argv[2]
caption = sys.argv[3] if len(sys.argv) > 3 else ""
title = "One thread: each training case's epochs per second as a share of its floor"
bars = [("share_o3", "this library, -O3", "#1f6fb4"), ("share_o2", "this library, -O2", "#7fb2de"),
        ("torch", "PyTorch", "#d1601a"), ("numpy", "NumPy", "#2a9d4b")]
bar_w, gap = 22, 40
group_w = len(bars) * bar_w + gap
left, top, plot_h = 60, 44, 300
plot_w = max(len(rows), 1) * group_w
width, height = left + plot_w + 20, top + plot_h + 124


def number(text):
    return float(text) if text else float("nan")


def shares(r):
    """The four bars' shares: ours as the benchmark measured them, the peers over the floor."""
    floor = number(r["floor_epochs_per_s"])
    return [number(r["share_o3"]), number(r["share_o2"]),
            number(r["torch"]) / floor, number(r["numpy"]) / floor]


every = [s for r in rows for s in shares(r) + [number(r["target_share"])] if s == s]
high = max(every + [1.0]) * 1.08


def py(share):
    return top + plot_h * (1 - share / high)


body = [f'<text x="{width / 2}" y="22" text-anchor="middle" font-size="13" '
        f'font-weight="bold">{title}</text>',
        f'<rect x="{left}" y="{top}" width="{plot_w}" height="{plot_h}" fill="none" stroke="#999"/>']
tick = 0.0
while tick <= high:
    body += [f'<line x1="{left}" x2="{left + plot_w}" y1="{py(tick):.1f}" y2="{py(tick):.1f}" '
             f'stroke="#eee"/>',
             f'<text x="{left - 4}" y="{py(tick) + 4:.1f}" text-anchor="end">{tick:.1f}</text>']
    tick = round(tick + 0.2, 1)
body += [f'<line x1="{left}" x2="{left + plot_w}" y1="{py(1):.1f}" y2="{py(1):.1f}" stroke="#555" '
         f'stroke-dasharray="5,3"/>',
         f'<text x="{left + plot_w - 4}" y="{py(1) - 4:.1f}" text-anchor="end">the floor</text>',
         f'<text x="16" y="{top + plot_h / 2}" text-anchor="middle" '
         f'transform="rotate(-90 16 {top + plot_h / 2})">share of the floor</text>']
for g, r in enumerate(rows):
    x0 = left + g * group_w + gap / 2
    for i, share in enumerate(shares(r)):
        if share != share:
            continue
        x = x0 + i * bar_w
        body += [f'<rect x="{x + 2}" y="{py(share):.1f}" width="{bar_w - 4}" '
                 f'height="{py(0) - py(share):.1f}" fill="{bars[i][2]}"/>',
                 f'<text x="{x + bar_w / 2}" y="{py(share) - 3:.1f}" text-anchor="middle" '
                 f'font-size="9">{share:.2f}</text>']
    target = number(r["target_share"])
    if target == target:
        body += [f'<line x1="{x0 - 4}" x2="{x0 + len(bars) * bar_w + 4}" y1="{py(target):.1f}" '
                 f'y2="{py(target):.1f}" stroke="black" stroke-width="2"/>']
    # "spiral 2-64-3; full batch": the data, the network and the batches on three lines.
    network, _, batches = r["case"].partition("; ")
    for k, line in enumerate(network.split(" ", 1) + [batches]):
        line = re.sub(r"(?<=\d)-(?=\d)", " → ", line)
        body.append(f'<text x="{x0 + len(bars) * bar_w / 2}" y="{top + plot_h + 16 + 13 * k}" '
                    f'text-anchor="middle">{line}</text>')
legend_y = top + plot_h + 76
x = left
for _, name, colour in bars:
    body += [f'<rect x="{x}" y="{legend_y - 9}" width="12" height="10" fill="{colour}"/>',
             f'<text x="{x + 16}" y="{legend_y}">{name}</text>']
    x += 30 + 7 * len(name)
body += [f'<line x1="{x}" x2="{x + 20}" y1="{legend_y - 4}" y2="{legend_y - 4}" stroke="black" '
         f'stroke-width="2"/>', f'<text x="{x + 26}" y="{legend_y}">target share</text>']
if caption:
    body.append(f'<text x="{left}" y="{legend_y + 24}" fill="#555">{caption}</text>')
svg = (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
       f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="11">\n'
       f'<rect width="{width}" height="{height}" fill="white"/>\n' + "\n".join(body) + "\n</svg>\n")
open(out, "w").write(svg)
print(f"wrote {out}")
