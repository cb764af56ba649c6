#!/usr/bin/env python3
"""Draws a Value Change Dump (as `hw_sim vcd` writes one) as an SVG picture:
each wire's level over the whole dump, and over a window of it drawn wider,
each high stretch marked with how long it lasts.  The same dump always
draws the same bytes, so a picture made from a run can be held to the
program that made it.

Usage: vcd_svg.py [--title TEXT] [--wire NAME=LABEL]... [--zoom FROM_US TO_US]
                  VCD SVG
Times of --zoom are microseconds from the dump's first time.  Without
--wire, every wire of the dump is drawn, under its own name.
"""

import argparse
import html
import sys

WIDTH = 960
LEFT = 230  # the wires' labels; the waveforms start here
RIGHT = 30
ROW = 64  # a wire's row
HIGH, LOW = 16, 44  # a level's height in its row
FONT = "DejaVu Sans, Verdana, sans-serif"


def fail(message):
    sys.exit("vcd_svg.py: " + message)


def read_vcd(path):
    """The dump's wires (code -> name, in order) and each one's changes, [(t, level)]."""
    names, changes, t = {}, {}, None
    with open(path, encoding="ascii") as f:
        words = f.read().split()
    i = 0
    while i < len(words):
        w = words[i]
        if w == "$var":
            end = words.index("$end", i)
            code, name = words[i + 3], words[i + 4]
            names[code] = name
            changes[code] = []
            i = end + 1
            continue
        if w in ("$timescale", "$scope", "$upscope", "$comment", "$date", "$version"):
            i = words.index("$end", i) + 1
            continue
        if w.startswith("#"):
            t = int(w[1:])
        elif w[0] in "01xX" and w[1:] in changes:
            if t is None:
                fail(f"{path}: a change before the first time")
            changes[w[1:]].append((t, w[0].lower()))
        i += 1
    if t is None or not names:
        fail(f"{path}: no wires or no times")
    first = min(c[0][0] for c in changes.values() if c)
    return names, changes, first, t


def span_text(ns):
    if ns >= 1_000_000:
        return f"{ns / 1e6:.3f} ms"
    if ns >= 1_000:
        return f"{ns / 1e3:.1f} µs"
    return f"{ns} ns"


def tick_step(span_ns, room_px):
    """The smallest of 1, 2 or 5 times a power of ten (ns) that puts ticks 80 px apart or more."""
    power = 1
    while True:
        for m in (1, 2, 5):
            if span_ns / (m * power) * 80 <= room_px:
                return m * power
        power *= 10


def tick_text(ns, step=1):
    """A time from the dump's start, in ms where the ticks are 0.1 ms apart or more."""
    return f"{ns / 1e6:g} ms" if step >= 100_000 else f"{ns / 1e3:g} µs"


class Picture:
    def __init__(self):
        self.parts = []

    def add(self, text):
        self.parts.append(text)

    def text(self, x, y, s, anchor="start", size=13, weight="normal", fill="#222"):
        self.add(
            f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}" '
            f'font-weight="{weight}" fill="{fill}">{html.escape(s)}</text>'
        )


def panel(pic, top, title, wires, changes, first, start, end, mark=None):
    """One panel: the wires from start to end (board ns); mark, a window to outline."""
    room = WIDTH - LEFT - RIGHT
    x_of = lambda t: LEFT + (min(max(t, start), end) - start) * room / (end - start)
    pic.text(LEFT, top + 16, title, size=14, weight="bold")
    top += 28
    if mark:
        x0, x1 = x_of(mark[0]), x_of(mark[1])
        pic.add(
            f'<rect x="{x0:.1f}" y="{top - 4}" width="{max(x1 - x0, 2):.1f}" height="{len(wires) * ROW}" '
            'fill="#fff3c4" stroke="#e0b000" stroke-dasharray="4 3"/>'
        )
    for row, (code, label) in enumerate(wires):
        y = top + row * ROW
        pic.text(LEFT - 14, y + (HIGH + LOW) / 2 + 5, label, anchor="end")
        level, t_level, path, highs = "x", start, [], []
        points = changes[code]
        # The level at start, then each change inside the window.
        for t, v in points:
            if t <= start:
                level, t_level = v, t
        segments, at = [], start
        for t, v in points:
            if start < t < end and v != level:
                segments.append((at, t, level, t_level))
                level, t_level, at = v, t, t
        segments.append((at, end, level, t_level))
        for a, b, v, since in segments:
            xa, xb = x_of(a), x_of(b)
            if v == "x":
                pic.add(
                    f'<rect x="{xa:.1f}" y="{y + HIGH}" width="{max(xb - xa, 0.5):.1f}" '
                    f'height="{LOW - HIGH}" fill="#ccc"/>'
                )
                continue
            lv = y + (HIGH if v == "1" else LOW)
            path.append(f"M{xa:.1f},{y + HIGH}V{y + LOW}" if path else f"M{xa:.1f},{lv}")
            path.append(f"M{xa:.1f},{lv}H{xb:.1f}")
            if v == "1":
                highs.append((a, b, since))
            elif a > start and b < end and xb - xa >= 8 * len(span_text(b - a)):
                # A low between two edges, where its length fits under it.
                pic.text((xa + xb) / 2, y + LOW + 15, span_text(b - a), anchor="middle", size=12, fill="#555")
        # The edges: a vertical at each change between 0 and 1.
        for (a, _, v0, _), (b, _, v1, _) in zip(segments, segments[1:]):
            if {v0, v1} == {"0", "1"}:
                path.append(f"M{x_of(b):.1f},{y + HIGH}V{y + LOW}")
        if path:
            pic.add(f'<path d="{"".join(path)}" fill="none" stroke="#1565c0" stroke-width="2"/>')
        for a, b, since in highs:
            # A stretch that the window's end cuts has no length to give.
            if b >= end:
                continue
            if since == first:
                words = f"high from the start: {span_text(b - since)}"
            else:
                words = span_text(b - since)
            xa, xb = x_of(max(a, since)), x_of(b)
            x = (xa + xb) / 2
            anchor = "middle"
            if xb - xa < 8 * len(words):
                x, anchor = xb + 6, "start"
            pic.text(x, y + HIGH - 5, words, anchor=anchor, size=12)
    # The time axis, from the dump's first time.
    y = top + len(wires) * ROW + 2
    pic.add(f'<path d="M{LEFT},{y}H{WIDTH - RIGHT}" stroke="#555" stroke-width="1"/>')
    step = tick_step(end - start, room)
    t = -(-(start - first) // step) * step
    while first + t <= end:
        x = x_of(first + t)
        pic.add(f'<path d="M{x:.1f},{y}v5" stroke="#555" stroke-width="1"/>')
        pic.text(x, y + 18, tick_text(t, step), anchor="middle", size=11, fill="#555")
        t += step
    return y + 30


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--title", default="")
    ap.add_argument("--wire", action="append", default=[], metavar="NAME=LABEL")
    ap.add_argument("--zoom", nargs=2, type=float, metavar=("FROM_US", "TO_US"))
    ap.add_argument("vcd")
    ap.add_argument("svg")
    a = ap.parse_args()

    names, changes, first, last = read_vcd(a.vcd)
    by_name = {n: c for c, n in names.items()}
    if a.wire:
        wires = []
        for w in a.wire:
            name, _, label = w.partition("=")
            if name not in by_name:
                fail(f"{a.vcd}: no wire {name}")
            wires.append((by_name[name], label or name))
    else:
        wires = [(c, n) for c, n in names.items()]

    pic = Picture()
    top = 10
    if a.title:
        pic.text(WIDTH / 2, 26, a.title, anchor="middle", size=16, weight="bold")
        top = 40
    window = None
    if a.zoom:
        window = (first + int(a.zoom[0] * 1000), first + int(a.zoom[1] * 1000))
    top = panel(pic, top, f"The whole dump, {span_text(last - first)}", wires, changes, first, first, last, window)
    if window:
        top = panel(
            pic,
            top + 10,
            f"{tick_text(window[0] - first)} to {tick_text(window[1] - first)}, drawn wider",
            wires,
            changes,
            first,
            window[0],
            window[1],
        )
    height = top + 10
    with open(a.svg, "w", encoding="utf-8") as out:
        out.write(
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
            f'viewBox="0 0 {WIDTH} {height}" font-family="{FONT}">\n'
            f'<rect width="{WIDTH}" height="{height}" fill="#fff"/>\n'
        )
        out.write("\n".join(pic.parts))
        out.write("\n</svg>\n")


if __name__ == "__main__":
    main()
