#!/usr/bin/env python3
"""Prints the benchmark's table from the runner's result files.

    report.py BENCH_DIR

Reads BENCH_DIR/results/{large,small,build,cached,cached-start,pack,python,
python-nobytecode,python-times,portable}.tsv (lines: round, case, wall_ns,
maxrss_kib, user_us, system_us; rounds below zero are warm-up and left out)
and BENCH_DIR/results/sizes.tsv (name, bytes). Each ratio is computed per
round, between cases that ran in the same round. A figure is "met" only when
the whole 95% confidence interval of its median (from the order statistics of
the rounds, distribution-free) lies at or below the target, "MISSED" only
when it lies wholly above, and "unresolved" when the interval holds the
target: the rounds cannot tell, and more of them (or a quieter machine) are
needed. Exits 1 when a target is missed.
"""

import math

import os
import statistics
import sys


def read_rounds(path):
    """{round: {case: (wall_s, maxrss_kib, cpu_s)}} for the measured rounds."""
    rounds = {}
    if not os.path.exists(path):
        return rounds
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 6:
                continue
            r, case, wall, rss, user, system = fields
            r = int(r)
            if r < 0:
                continue
            rounds.setdefault(r, {})[case] = (int(wall) / 1e9, int(rss), (int(user) + int(system)) / 1e6)
    return rounds


def median_of(rounds, case, field):
    values = [cases[case][field] for cases in rounds.values() if case in cases]
    return statistics.median(values) if values else None


def median_interval(values):
    """The 95% confidence interval of the median of values: the order
    statistics around the middle rank that hold it with that probability
    (normal approximation of the binomial); the whole range below 6 values."""
    ordered = sorted(values)
    n = len(ordered)
    if n < 6:
        return ordered[0], ordered[-1]
    half_width = 1.96 * math.sqrt(n) / 2
    low = max(0, math.floor(n / 2 - half_width) - 1)
    high = min(n - 1, math.ceil(n / 2 + half_width))
    return ordered[low], ordered[high]


def summary(values):
    """(median, min, max, n, interval of the median) of values."""
    return (statistics.median(values), min(values), max(values), len(values), median_interval(values))


def verdict(interval, limit):
    """True (met), False (missed) or "unresolved" for a figure whose median
    lies in interval, against an upper limit."""
    low, high = interval
    if high <= limit:
        return True
    if low > limit:
        return False
    return "unresolved"


def median_ratio(rounds, top, bottom, field):
    values = [c[top][field] / c[bottom][field] for c in rounds.values() if top in c and bottom in c and c[bottom][field] > 0]
    return summary(values) if values else None


def seconds(value):
    if value is None:
        return "-"
    return f"{value * 1000:.2f} ms" if value < 1 else f"{value:.3f} s"


def main():
    bench_dir = sys.argv[1]
    results = os.path.join(bench_dir, "results")
    large = read_rounds(os.path.join(results, "large.tsv"))
    small = read_rounds(os.path.join(results, "small.tsv"))
    build = read_rounds(os.path.join(results, "build.tsv"))
    cached = read_rounds(os.path.join(results, "cached.tsv"))
    cached_start = read_rounds(os.path.join(results, "cached-start.tsv"))
    pack = read_rounds(os.path.join(results, "pack.tsv"))
    python = read_rounds(os.path.join(results, "python.tsv"))
    python_nobytecode = read_rounds(os.path.join(results, "python-nobytecode.tsv"))
    python_times = read_rounds(os.path.join(results, "python-times.tsv"))
    portable = read_rounds(os.path.join(results, "portable.tsv"))
    sizes = {}
    sizes_path = os.path.join(results, "sizes.tsv")
    if os.path.exists(sizes_path):
        with open(sizes_path) as f:
            for line in f:
                name, value = line.split()
                sizes[name] = int(value)

    rows = []  # (figure, left, right, ratio text, target text, met or None)

    def ratio_row(figure, rounds, top, bottom, field, limit, show):
        r = median_ratio(rounds, top, bottom, field)
        left = show(median_of(rounds, top, field))
        right = show(median_of(rounds, bottom, field))
        target = "-" if limit is None else f"<= {limit:.2f}"
        if r is None and limit is None:
            return  # a comparison that was not asked for (no baseline)
        if r is None:
            rows.append((figure, left, right, "not measured", target, None))
            return
        median, low, high, n, interval = r
        text = f"{median:.3f}  [{low:.3f}-{high:.3f}, n={n}; median in {interval[0]:.3f}-{interval[1]:.3f}]"
        rows.append((figure, left, right, text, target, None if limit is None else verdict(interval, limit)))

    ratio_row("large: launcher / floor on huge pages", large, "launcher", "floor-huge-pages", 0, 1.05, seconds)
    ratio_row("large: launcher / floor (zstd -d + rm) (info)", large, "launcher", "floor", 0, None, seconds)
    ratio_row("large: launcher / tar route", large, "launcher", "tar-route", 0, 0.75, seconds)
    ratio_row("large: the block's digest / launcher", large, "digest", "launcher", 0, 0.02, seconds)
    ratio_row("large: launcher / baseline's launcher (info)", large, "launcher", "launcher-baseline", 0, None, seconds)
    # The block cut into frames (pack's default for it), decoded on 1, 2, 4
    # and all cores, against the single-thread floor and zstd's own
    # two-thread pipeline (its default, asynchronous writes).
    for cores in ("1", "2", "4", "all"):
        ratio_row(f"large, frames on {cores} core(s) / one-thread floor" + ("" if cores == "all" else " (info)"), large,
                  "frames-" + cores, "floor-one-thread", 0, 0.30 if cores == "all" else None, seconds)
        ratio_row(f"large, frames on {cores} core(s) / zstd's pipeline (info)", large, "frames-" + cores, "floor", 0,
                  None, seconds)
    ratio_row("large: one frame / one-thread floor", large, "launcher", "floor-one-thread", 0, 0.85, seconds)
    ratio_row("peak RSS: frames on all cores / zstd -d", large, "frames-all", "floor", 1, 2.0,
              lambda kib: "-" if kib is None else f"{kib / 1024:.1f} MiB")
    ratio_row("small: launcher / static floor", small, "launcher", "floor", 0, 1.10, seconds)
    ratio_row("small: launcher / direct run (info)", small, "launcher", "direct", 0, None, seconds)
    ratio_row("small: launcher / baseline's launcher (info)", small, "launcher", "launcher-baseline", 0, None, seconds)
    ratio_row("peak RSS: launcher / zstd -d", large, "launcher", "floor", 1, 1.05, lambda kib: "-" if kib is None else f"{kib / 1024:.1f} MiB")
    ratio_row("build wall: morvax build / cp of the block (info)", build, "morvax-build", "cp", 0, None, seconds)
    ratio_row("cached, later launches / cached floor", cached_start, "cached-again", "cached-floor", 0, 1.3, seconds)
    ratio_row("cached, later launches / baseline's (info)", cached_start, "cached-again", "cached-again-baseline", 0, None, seconds)
    ratio_row("cached, later launches / per-launch launcher", cached, "cached-again", "per-launch", 0, 0.01, seconds)
    ratio_row("cached, first launch / per-launch launcher", cached, "cached-first", "per-launch", 0, 1.05, seconds)
    ratio_row("pack wall: morvax pack / tar|zstd", pack, "morvax-pack", "tar-zstd", 0, 1.00, seconds)
    for label, rounds in (("python", python), ("python, PYTHONDONTWRITEBYTECODE=1", python_nobytecode)):
        if not rounds:
            continue
        ratio_row(f"{label}: per launch / makeself --zstd", rounds, "per-launch", "makeself", 0, 0.8, seconds)
        # A mounting launcher's way: squashfuse of a squashfs image of the
        # same tree, the script run from the mount, the mount taken down.
        ratio_row(f"{label}: per launch, frames 4 / squashfuse mount", rounds, "per-launch-frames-4", "squashfuse", 0, 0.8,
                  seconds)
        ratio_row(f"{label}: per launch (default) / squashfuse mount (info)", rounds, "per-launch", "squashfuse", 0, None,
                  seconds)
        ratio_row(f"{label}: the mount point's mkdir and rmdir / squashfuse mount (info)", rounds, "mount-point",
                  "squashfuse", 0, None, seconds)
        # What writing the tree costs without decoding it: cp -a of the
        # unpacked tree, the script run from the copy, rm -rf.
        ratio_row(f"{label}: copy route (cp -a, run, rm -rf) / squashfuse mount (info)", rounds, "copy-route",
                  "squashfuse", 0, None, seconds)
        ratio_row(f"{label}: per launch, frames 4 / copy route (info)", rounds, "per-launch-frames-4", "copy-route", 0, None,
                  seconds)
        ratio_row(f"{label}: per launch, frames 4 / default (info)", rounds, "per-launch-frames-4", "per-launch", 0, None,
                  seconds)
        ratio_row(f"{label}: cached, later / direct run", rounds, "cached-later", "direct", 0, 1.1, seconds)
        ratio_row(f"{label}: per launch / direct run (info)", rounds, "per-launch", "direct", 0, None, seconds)
    # The times table: what giving every file its time adds to a launch (the
    # per-round difference of two launchers that differ only in it), against
    # the whole per-launch start of the Python application.
    differences = [c["exit0-times"][0] - c["exit0-no-times"][0] for c in python_times.values()
                   if "exit0-times" in c and "exit0-no-times" in c]
    per_launch = median_of(python, "per-launch", 0)
    if differences and per_launch:
        # A cost whose interval holds both zero and the target is not
        # resolved: a negative median says nothing of the cost.
        cost, low, high, n, interval = summary([d / per_launch for d in differences])
        files = sizes.get("python_tree_files", 0)
        rows.append((f"python: times of {files:,} files / per-launch start", seconds(cost * per_launch), seconds(per_launch),
                     f"{cost:.4f}  [{low:.3f}-{high:.3f}, n={n}; median in {interval[0]:.4f}-{interval[1]:.4f}]",
                     "<= 0.02", verdict(interval, 0.02)))

    if portable:
        ratio_row("portable jq: per launch / direct run (info)", portable, "per-launch", "direct", 0, None, seconds)
        ratio_row("portable jq: cached / direct run (info)", portable, "cached", "direct", 0, None, seconds)
        ratio_row("portable jq: per launch / jq alone in a launcher (info)", portable, "per-launch", "plain", 0, None, seconds)
    if "portable_jq_launcher" in sizes and "plain_jq_launcher" in sizes:
        extra = sizes["portable_jq_launcher"] - sizes["plain_jq_launcher"]
        rows.append(("portable jq: size of the collected libraries (info)", f"{sizes['portable_jq_launcher']:,} B",
                     f"{sizes['plain_jq_launcher']:,} B", f"+{extra:,} B", "-", None))
    if "morvax_frame" in sizes and "tar_zstd_frame" in sizes:
        ratio = sizes["morvax_frame"] / sizes["tar_zstd_frame"]
        rows.append(("pack size: morvax frame / tar.zst", f"{sizes['morvax_frame']:,} B", f"{sizes['tar_zstd_frame']:,} B", f"{ratio:.4f}", "<= 1.01", ratio <= 1.01))
    if "morvax_frames" in sizes and "morvax_frame" in sizes:
        ratio = sizes["morvax_frames"] / sizes["morvax_frame"]
        rows.append(("pack size: frames (auto) / one frame", f"{sizes['morvax_frames']:,} B", f"{sizes['morvax_frame']:,} B", f"{ratio:.4f}", "<= 1.03", ratio <= 1.03))
    if "python_payload" in sizes and "python_payload_frames_4" in sizes:
        ratio = sizes["python_payload_frames_4"] / sizes["python_payload"]
        rows.append((f"python: payload in 4 frames / default (auto: {sizes.get('python_auto_frame_count', 0)}) (info)", f"{sizes['python_payload_frames_4']:,} B",
                     f"{sizes['python_payload']:,} B", f"{ratio:.4f}", "-", None))
    if "python_squashfs" in sizes and "python_payload" in sizes:
        ratio = sizes["python_squashfs"] / sizes["python_payload"]
        rows.append(("python: squashfs image / default payload (info)", f"{sizes['python_squashfs']:,} B",
                     f"{sizes['python_payload']:,} B", f"{ratio:.4f}", "-", None))
    # Frames on real shared libraries: the default (auto) and 4 frames
    # against one, each payload less its header and trailer.
    if "libraries_frames_1" in sizes:
        one = sizes["libraries_frames_1"]
        tree = f"{sizes.get('libraries_count', 0):,} libraries, {sizes.get('libraries_bytes', 0) / 1e6:.1f} MB"
        for frames, limit in (("auto", 1.03), ("4", None)):
            name = f"libraries_frames_{frames}"
            if name not in sizes:
                continue
            ratio = sizes[name] / one
            shown_frames = f"auto: {sizes.get('libraries_auto_frame_count', 0)}" if frames == "auto" else frames
            rows.append((f"size of {tree}: {shown_frames} frames / one" + ("" if limit else " (info)"), f"{sizes[name]:,} B",
                         f"{one:,} B", f"{ratio:.4f}", "-" if limit is None else f"<= {limit:.2f}",
                         None if limit is None else ratio <= limit))
    if "stripped_empty_launcher" in sizes:
        size = sizes["stripped_empty_launcher"]
        rows.append(("stripped launcher, empty payload", f"{size:,} B", "", f"{size / 1024:.1f} KiB", "<= 256 KiB", size <= 256 * 1024))
    if "stripped_empty_launcher_aarch64" in sizes:
        size = sizes["stripped_empty_launcher_aarch64"]
        rows.append(("stripped aarch64 launcher, empty payload", f"{size:,} B", "", f"{size / 1024:.1f} KiB", "<= 256 KiB", size <= 256 * 1024))
    if "empty_launcher_aarch64" in sizes:
        size = sizes["empty_launcher_aarch64"]
        rows.append(("aarch64 launcher as built, empty payload", f"{size:,} B", "", f"{size / 1024:.1f} KiB", "-", None))

    headers = ("figure", "morvax (median)", "against (median)", "ratio: median [min-max]", "target", "")
    def shown(ok):
        if ok is None:
            return "-"
        if ok == "unresolved":
            return "unresolved"
        return "met" if ok else "MISSED"

    table = [headers] + [(a, b, c, d, e, shown(ok)) for a, b, c, d, e, ok in rows]
    widths = [max(len(row[i]) for row in table) for i in range(len(headers))]
    for i, row in enumerate(table):
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
        if i == 0:
            print("  ".join("-" * width for width in widths))

    details = []
    python_cases = ("per-launch", "per-launch-frames-4", "makeself", "squashfuse", "mount-point", "copy-route", "direct", "cached-later")
    for label, rounds, cases in (("large", large, ("launcher", "launcher-baseline", "digest", "floor", "floor-huge-pages", "floor-one-thread", "frames-1", "frames-2", "frames-4", "frames-all", "tar-route")), ("small", small, ("launcher", "launcher-baseline", "floor", "direct")), ("build", build, ("morvax-build", "cp")), ("cached", cached, ("per-launch", "cached-first", "cached-again")), ("start", cached_start, ("cached-again", "cached-again-baseline", "cached-floor")), ("pack", pack, ("morvax-pack", "tar-zstd")), ("python", python, python_cases), ("py-nbc", python_nobytecode, python_cases), ("times", python_times, ("exit0-times", "exit0-no-times")), ("jq", portable, ("per-launch", "cached", "plain", "direct"))):
        for case in cases:
            wall = median_of(rounds, case, 0)
            if wall is None:
                continue
            details.append(f"  {label:6} {case:19} wall {seconds(wall):>11}   cpu {seconds(median_of(rounds, case, 2)):>11}   peak RSS {median_of(rounds, case, 1) / 1024:8.1f} MiB")
    if details:
        print()
        print("medians per command (wall = elapsed; cpu = user + system of the command and its children):")
        print("\n".join(details))
    return 0 if all(ok is not False for *_, ok in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
