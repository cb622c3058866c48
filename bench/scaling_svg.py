"""Draws bench/train_scaling.sh's rates (docs/scaling.csv) and bench/mpi_scaling.sh's
(docs/ranks.csv) as docs/scaling.svg: Fashion-MNIST epochs per second against threads, one
panel per case (784 -> 64 or 256 -> 10, full batch or batches of 1,024), this library's line
(its default count as a ring at the right) beside PyTorch's (its default count as a ring); then
the full batch against threads in total, on one process and on ranks of 3 threads each (1 to
4 ranks); both axes logarithmic.
usage: python3 bench/scaling_svg.py docs/scaling.csv docs/ranks.csv docs/scaling.svg [title]"""
import csv
import math
import sys

rows = list(csv.DictReader(open(sys.argv[1])))
# The ranks' rows in the threads' form: "one" the one process, "ranks" P ranks of 3 threads,
# both at their total threads; one process of 3 threads is also the ranks' first point.
for r in csv.DictReader(open(sys.argv[2])):
    ranks, threads = int(r["ranks"]), int(r["threads"])
    whos = ["one" if ranks == 1 else "ranks"]
    if (ranks, threads) == (1, 3):
        whos.append("ranks")
    for who in whos:
        rows.append({"who": who, "hidden": r["hidden"], "batch": "0",
                     "threads": str(ranks * threads), "epochs_per_s": r["epochs_per_s"]})
out = sys.argv[3]
title = sys.argv[4] if len(sys.argv) > 4 else "Fashion-MNIST training, epochs/s against threads"
cases = [(64, 0), (64, 1024), (256, 0), (256, 1024)]
panel_w, panel_h, margin = 330, 230, 52
width, height = 2 * panel_w + 40, 3 * panel_h + 90


def series(who, hidden, batch):
    points, default = [], None
    for r in rows:
        if (r["who"], r["hidden"], r["batch"]) != (who, str(hidden), str(batch)):
            continue
        t, rate = int(r["threads"]), float(r["epochs_per_s"] or "nan")
        if math.isnan(rate):
            continue
        if t == 0:
            default = rate
        elif t > 0:
            points.append((t, rate))
    return sorted(points), default


def panel(x0, y0, hidden, batch, lines=("ours", "torch"), name=None):
    ours, ours_default = series(lines[0], hidden, batch)
    torch, torch_default = series(lines[1], hidden, batch)
    rates = [r for _, r in ours + torch] + [d for d in (ours_default, torch_default) if d]
    if not rates:
        return []
    low, high = math.log10(min(rates) / 1.5), math.log10(max(rates) * 1.5)
    threads = max([t for t, _ in ours + torch] + [15])
    left, top = x0 + margin, y0 + 28
    w, h = panel_w - margin - 12, panel_h - 70

    def px(t):
        return left + w * math.log2(t) / math.log2(threads)

    def py(r):
        return top + h * (1 - (math.log10(r) - low) / (high - low))

    name = name or f"784 → {hidden} → 10, " + ("full batch" if batch == 0 else "batches of 1,024")
    parts = [f'<text x="{x0 + panel_w / 2:.1f}" y="{y0 + 16}" text-anchor="middle" '
             f'font-weight="bold">{name}</text>',
             f'<rect x="{left}" y="{top}" width="{w}" height="{h}" fill="none" stroke="#999"/>']
    for t in (1, 2, 4, 8, 15):
        if t <= threads:
            parts.append(f'<text x="{px(t):.1f}" y="{top + h + 14}" text-anchor="middle">{t}</text>')
    parts.append(f'<text x="{left + w / 2:.1f}" y="{top + h + 30}" text-anchor="middle">threads</text>')
    for e in range(math.floor(low), math.ceil(high) + 1):
        for m in (1, 2, 5):
            r = m * 10 ** e
            if low <= math.log10(r) <= high:
                parts.append(f'<line x1="{left}" x2="{left + w}" y1="{py(r):.1f}" y2="{py(r):.1f}" '
                             f'stroke="#eee"/>')
                label = f"{r:g}"
                parts.append(f'<text x="{left - 4}" y="{py(r) + 4:.1f}" text-anchor="end">{label}</text>')
    second = "#d1601a" if lines[1] == "torch" else "#2a9d4b"
    for points, default, colour in ((ours, ours_default, "#1f6fb4"), (torch, torch_default, second)):
        if points:
            path = " ".join(f"{px(t):.1f},{py(r):.1f}" for t, r in points)
            parts.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2"/>')
            parts += [f'<circle cx="{px(t):.1f}" cy="{py(r):.1f}" r="3" fill="{colour}"/>'
                      for t, r in points]
        if default:
            parts.append(f'<circle cx="{px(threads):.1f}" cy="{py(default):.1f}" r="6" fill="none" '
                         f'stroke="{colour}" stroke-width="2"/>')
    return parts


body = [f'<text x="{width / 2}" y="22" text-anchor="middle" font-size="13" '
        f'font-weight="bold">{title}</text>']
for i, (hidden, batch) in enumerate(cases):
    body += panel(20 + (i % 2) * panel_w, 36 + (i // 2) * panel_h, hidden, batch)
for i, hidden in enumerate((64, 256)):
    body += panel(20 + i * panel_w, 36 + 2 * panel_h, hidden, 0, ("one", "ranks"),
                  f"784 → {hidden} → 10, full batch, on ranks")
legend_y = height - 18
body += [f'<line x1="40" x2="64" y1="{legend_y - 4}" y2="{legend_y - 4}" stroke="#1f6fb4" stroke-width="2"/>',
         f'<text x="70" y="{legend_y}">this library (the same bits at every count)</text>',
         f'<line x1="380" x2="404" y1="{legend_y - 4}" y2="{legend_y - 4}" stroke="#d1601a" stroke-width="2"/>',
         f'<text x="410" y="{legend_y}">PyTorch</text>',
         f'<circle cx="500" cy="{legend_y - 4}" r="6" fill="none" stroke="#555" stroke-width="2"/>',
         f'<text x="512" y="{legend_y}">default count</text>',
         f'<line x1="40" x2="64" y1="{legend_y - 22}" y2="{legend_y - 22}" stroke="#2a9d4b" stroke-width="2"/>',
         f'<text x="70" y="{legend_y - 18}">on ranks of 3 threads each (mpirun -np 1 to 4; bottom row, '
         f'the blue line there is one process)</text>']
svg = (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
       f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="11">\n'
       f'<rect width="{width}" height="{height}" fill="white"/>\n' + "\n".join(body) + "\n</svg>\n")
open(out, "w").write(svg)
print(f"wrote {out}")
