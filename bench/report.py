#!/usr/bin/env python3
"""Turns the runs of bench/run.sh into RESULTS.md and results.png.

Usage: report.py --results TSV --data DIR --out DIR --command TEXT
                 --elapsed S --cores N --workers "8 64 256" --build DIR
                 --scratch DIR
"""

import argparse
import datetime
import os
import platform
import statistics
import subprocess
import tempfile

MB = 1e6
MIB = 1 << 20
GROUP_TEXT = {
    "sgml-small": "sgml mode, the SGML objects of at most 64 KiB",
    "sgml": "sgml mode, every SGML object",
    "range": "range mode, one tar member per filing by byte range",
    "metadata": "metadata mode, the archive head by two byte ranges",
    "submission": "submission mode, whole tar archives split into documents",
    "xbrl": "xbrl mode, a link from the download-link service, then the object",
}
PEER_TEXT = {
    "curl": "curl --parallel into files (download only)",
    "curl+zstd": "curl into files, then zstd -d over them",
    "curl+tar": "curl into files, then tar -x",
    "curl+tar+zstd": "curl into files, then tar -x, then zstd -d over the members",
    "aria2c": "aria2c -j N into files (download only)",
    "curl-null": "curl --parallel to /dev/null (ceiling)",
    "zstd-null": "zstd -d from local disk to /dev/null (ceiling)",
    "zstd-files": "zstd -d from local disk into files (ceiling)",
}


def read_tsv(path):
    with open(path) as f:
        head = f.readline().rstrip("\n").split("\t")
        return [dict(zip(head, line.rstrip("\n").split("\t"))) for line in f if line.strip()]


def sizes(data, group):
    rows = []
    with open(os.path.join(data, "sizes", group + ".tsv")) as f:
        for line in f:
            rows.append([int(x) for x in line.split()])
    return rows


def biased(values, k):
    """Bytes held by k jobs at once: k times the size-biased mean (a job
    holds its body for a time proportional to its size, so a busy slot holds
    a large object more often than a uniform draw would), never more than the
    k largest values together."""
    total = sum(values)
    if not total or k <= 0:
        return 0
    mean = sum(v * v for v in values) / total
    top = sum(sorted(values, reverse=True)[:k])
    return min(k * mean, top)


def cmd_first_line(args):
    try:
        p = subprocess.run(args, capture_output=True, text=True, timeout=10)
        return (p.stdout or p.stderr).strip().splitlines()[0]
    except (OSError, IndexError, subprocess.TimeoutExpired):
        return "?"


def machine(args):
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) * 1024
    compiler = "?"
    cache = os.path.join(args.build, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            for line in f:
                if line.startswith("CMAKE_CXX_COMPILER:"):
                    compiler = cmd_first_line([line.split("=", 1)[1].strip(), "--version"])
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    compiler += f" ({line.split('=', 1)[1].strip()})"
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return [
        ("CPU", f"{cpu}, {args.cores} cores"),
        ("Memory", f"{mem / 2**30:.1f} GiB"),
        ("Kernel", f"{platform.system()} {platform.release()}"),
        ("Compiler", compiler),
        ("nginx", cmd_first_line(["nginx", "-v"])),
        ("curl", cmd_first_line(["curl", "--version"])),
        ("aria2c", cmd_first_line(["aria2c", "--version"])),
        ("zstd", cmd_first_line(["zstd", "--version"])),
        ("tar", cmd_first_line(["tar", "--version"])),
        ("Python (servers)", platform.python_version()),
        ("Load average when the report was written", load),
    ]


class Stats:
    """Medians over the valid runs of one configuration; fetched is the
    compressed bytes it fetched (or read, for a local ceiling)."""

    def __init__(self, rows, n, fetched):
        good = [r for r in rows if r["valid"] == "1"]
        self.runs = f"{len(good)}/{len(rows)}"
        self.ok = bool(good)
        self.notes = sorted({r["note"] for r in rows if r["valid"] != "1"})
        if not good:
            return
        med = lambda f: statistics.median(f(r) for r in good)
        self.wall = med(lambda r: float(r["wall"]))
        self.cpu = med(lambda r: float(r["user"]) + float(r["sys"]))
        self.user = med(lambda r: float(r["user"]))
        self.sys = med(lambda r: float(r["sys"]))
        self.rss = med(lambda r: int(r["rss_kb"])) * 1024
        self.server = med(lambda r: float(r["server_cpu"]))
        self.stored = med(lambda r: int(r["stored"]))
        self.objs = n / self.wall
        self.mbs = fetched / MB / self.wall
        self.out_mbs = self.stored / MB / self.wall
        self.cpu_gb = self.cpu / (fetched / 1e9) if fetched else float("nan")


def fmt(x, digits=2):
    if x is None or x != x:
        return "–"
    return f"{x:.{digits}f}"


def main():
    ap = argparse.ArgumentParser()
    for opt in ("results", "data", "out", "command", "elapsed", "cores", "workers", "build",
                "scratch"):
        ap.add_argument("--" + opt, required=True)
    args = ap.parse_args()
    cores = int(args.cores)
    workers = [int(w) for w in args.workers.split()]
    rows = read_tsv(args.results)
    groups = list(dict.fromkeys(r["group"] for r in rows))

    by = {}
    for r in rows:
        by.setdefault((r["group"], r["tool"], r["decompress"], r["cap"], int(r["workers"])), []).append(r)

    info = {}
    for g in groups:
        s = sizes(args.data, g)
        fetched = [x[0] for x in s]
        info[g] = {
            "n": len(s), "fetched": sum(fetched), "decomp": sum(x[1] for x in s),
            "kept": sum(x[2] for x in s), "docs": sum(x[3] for x in s),
            "sizes": sorted(fetched), "rows": s,
        }
    # Compressed bytes the local ceilings read: the members without
    # metadata.json for submission, the fetched objects elsewhere.
    meta = sum(x[2] for x in sizes(args.data, "metadata")) if "submission" in info else 0

    stats = {}
    for key, rs in by.items():
        g, tool = key[0], key[1]
        i = info[g]
        fetched = i["fetched"]
        if g == "submission" and tool in ("zstd-null", "zstd-files"):
            fetched = i["kept"] - meta
        stats[key] = Stats(rs, i["n"], fetched)

    def est(g, d, w):
        """Bodies in flight for a program run: W fetched bodies, plus the
        output of the DECOMP_WORKERS pieces of blocking work."""
        i = info[g]
        held = biased([x[0] for x in i["rows"]], w)
        if g == "metadata":
            return held
        col = 1 if d == "true" else 2
        if d == "true" or g == "submission":
            held += biased([x[col] for x in i["rows"]], min(cores, w))
        return held

    out = []
    w = out.append
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    w("# Whole-run benchmark results\n")
    w(f"Made by `{args.command}` on {now}; the whole command took {args.elapsed} s "
      "(build, generation when not cached, every run, this report).\n")
    w("Every figure is the median over the valid runs of a configuration; runs of one "
      "group alternate between configurations (A B C … A B C …). The archive is served "
      "by nginx over TLS (HTTP/1.1, keep-alive) on loopback and is in the page cache "
      "(read once before each group): figures are warm. Output goes to "
      f"`{args.scratch}` (tmpfs).\n")
    w("## Machine\n")
    w("| | |\n|---|---|")
    for k, v in machine(args):
        w(f"| {k} | {v} |")
    w("")

    w("## Data set\n")
    w("Generated by `bench/gen_archive.py` (deterministic from the seed): SGML-like HTML "
      "text, XBRL-like XML and JSON, and incompressible \"images\", compressed with "
      "`zstd -3`. Sizes in bytes; *fetched* is what crosses the network (compressed), "
      "*decompressed* what DECOMPRESS true stores.\n")
    w("| group | what | objects | documents | fetched MB | decompressed MB | ratio | "
      "min | p50 | p90 | p99 | max |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for g in groups:
        i = info[g]
        s = i["sizes"]
        q = lambda p: s[min(len(s) - 1, int(p * len(s)))]
        w(f"| {g} | {GROUP_TEXT.get(g, g)} | {i['n']} | {i['docs']} | {i['fetched'] / MB:.1f} | "
          f"{i['decomp'] / MB:.1f} | {i['decomp'] / max(1, i['fetched']):.2f} | {s[0]} | {q(.5)} | "
          f"{q(.9)} | {q(.99)} | {s[-1]} |")
    w("")

    w("## Tools\n")
    w(f"- **ours**: `archive-downloader MODE MANIFEST OUT W {cores} DECOMPRESS CAP`; "
      "cap `none` is plain files, a number is tar batches of at most that many bytes.")
    for k, v in PEER_TEXT.items():
        w(f"- **{k}**: {v}.")
    w("- Peers run with the same concurrency W: `curl --parallel --parallel-max W --http1.1` "
      "(one `-K` config of url/output pairs; range requests as one operation each); "
      f"`aria2c -j W -x1 -s1` (see run.sh for every option); `zstd -d` and `tar -x` with "
      f"`xargs -P {cores}` (the cores, as DECOMP_WORKERS); tar runs as `tar --no-same-owner "
      "--one-top-level=DIR -xf ARCHIVE`, one process per archive. For xbrl, curl and curl+zstd "
      "first POST every key to the link service and then fetch the answered URLs; "
      "aria2c and curl-null fetch the object URLs directly. aria2c has no run in range "
      "and metadata mode: its input list cannot carry byte ranges. For metadata, curl fetches "
      "both ranges of every filing independently (it cannot chain them), which is an "
      "upper bound for a client that must read the first before asking for the second.")
    w("- **wall**: seconds, start to exit. **CPU**: user+sys seconds of the measured "
      "process tree (servers excluded; their CPU is the *server CPU* column). "
      "**RSS**: peak resident set of the largest single process of the tree (GNU time). "
      "**obj/s**: manifest lines (filings) per wall second. **fetched MB/s**: compressed "
      "bytes fetched (or read, for local ceilings) per second, MB = 10^6 bytes. "
      "**written MB/s**: bytes left in the output directory per second (decompressed "
      "where the tool decompresses; the pipelines also keep their downloaded files). "
      "**CPU s/GB**: CPU seconds per GB fetched (read). **in flight**: estimated bodies "
      "held by the program (see Memory).\n")

    w("## Results\n")
    for g in groups:
        w(f"### {g}: {GROUP_TEXT.get(g, g)}\n")
        w("| tool | DECOMPRESS | cap | W | valid runs | wall s | CPU s | user s | sys s | "
          "peak RSS MB | obj/s | fetched MB/s | written MB/s | CPU s/GB | server CPU s | "
          "in flight MB |")
        w("|" + "---|" * 16)
        keys = sorted((k for k in stats if k[0] == g),
                      key=lambda k: (k[1] != "ours", k[4], k[1], k[2] != "true", k[3] != "none"))
        for k in keys:
            s = stats[k]
            tool, d, cap, wk = k[1], k[2], k[3], k[4]
            cells = [f"**{tool}**" if tool == "ours" else tool, d, cap, str(wk), s.runs]
            if s.ok:
                cells += [fmt(s.wall), fmt(s.cpu), fmt(s.user), fmt(s.sys), fmt(s.rss / MIB, 1),
                          fmt(s.objs, 0), fmt(s.mbs, 1), fmt(s.out_mbs, 1), fmt(s.cpu_gb, 2),
                          fmt(s.server), fmt(est(g, d, wk) / MIB, 1) if tool == "ours" else "–"]
            else:
                cells += ["invalid: " + "; ".join(s.notes)[:200]] + ["–"] * 10
            w("| " + " | ".join(cells) + " |")
        w("")

    # Ratios: ours against each peer at the same W.
    w("## Ratios\n")
    w("ours / peer at the same W, plain-file output (cap none). obj/s: above 1 means "
      "ours is faster. CPU/GB: ours' CPU seconds per GB over the peer's; below 1 means "
      "ours uses less CPU. Against a ceiling the obj/s ratio says how close ours comes.\n")
    pairs = {
        "true": ["curl+zstd", "curl+tar+zstd", "aria2c", "curl-null", "curl"],
        "false": ["curl", "curl+tar", "aria2c", "curl-null"],
    }
    head = ["group", "ours DECOMPRESS", "peer"]
    head += [f"obj/s W={x}" for x in workers] + [f"CPU/GB W={x}" for x in workers]
    w("| " + " | ".join(head) + " |")
    w("|" + "---|" * len(head))
    for g in groups:
        for d in ("true", "false"):
            for p in pairs[d]:
                if not any((g, p, "-", "-", x) in stats for x in workers):
                    continue
                if g == "metadata" and d == "false":
                    continue
                cells = [g, d, p]
                obj, cpu = [], []
                for x in workers:
                    a, b = stats.get((g, "ours", d, "none", x)), stats.get((g, p, "-", "-", x))
                    if a and b and a.ok and b.ok:
                        obj.append(fmt(a.objs / b.objs))
                        cpu.append(fmt(a.cpu / b.cpu))
                    else:
                        obj.append("–")
                        cpu.append("–")
                w("| " + " | ".join(cells + obj + cpu) + " |")
    w("")
    w("Local ceilings (no network, no W): ours' best obj/s over W against the local "
      "decompression of the same files.\n")
    w("| group | ours DECOMPRESS true best obj/s | ceiling | ceiling obj/s | ceiling fetched MB/s | ours / ceiling |")
    w("|---|---|---|---|---|---|")
    for g in groups:
        best = [stats[(g, "ours", "true", "none", x)] for x in workers
                if (g, "ours", "true", "none", x) in stats and stats[(g, "ours", "true", "none", x)].ok]
        if not best:
            continue
        top = max(s.objs for s in best)
        for p in ("zstd-null", "zstd-files"):
            c = stats.get((g, p, "-", "-", cores))
            if c and c.ok:
                w(f"| {g} | {top:.0f} | {p} | {c.objs:.0f} | {c.mbs:.1f} | {top / c.objs:.2f} |")
    w("")
    w("Tar output against plain files (ours, cap "
      f"{next((k[3] for k in stats if k[1] == 'ours' and k[3] != 'none'), '?')} over none): "
      "obj/s ratio.\n")
    w("| group | DECOMPRESS | " + " | ".join(f"W={x}" for x in workers) + " |")
    w("|---|---|" + "---|" * len(workers))
    for g in groups:
        for d in ("true", "false"):
            cells = []
            for x in workers:
                a = stats.get((g, "ours", d, "none", x))
                t = next((s for k, s in stats.items() if k[:3] == (g, "ours", d)
                          and k[3] != "none" and k[4] == x), None)
                cells.append(fmt(t.objs / a.objs) if a and t and a.ok and t.ok else "–")
            w(f"| {g} | {d} | " + " | ".join(cells) + " |")
    w("")

    # Verdicts.
    w("## Verdicts\n")
    verdicts = []

    def verdict(ok, text):
        verdicts.append(("PASS" if ok else "FAIL") + ": " + text)

    for x in workers:
        a = stats.get(("sgml-small", "ours", "true", "none", x))
        for p, need in (("curl+zstd", 1.3), ("curl-null", 0.8)):
            b = stats.get(("sgml-small", p, "-", "-", x))
            if a and b and a.ok and b.ok:
                r = a.objs / b.objs
                verdict(r >= need, f"sgml small objects, DECOMPRESS true, W={x}: ours "
                        f"{a.objs:.0f} obj/s = {r:.2f}x {p} ({b.objs:.0f} obj/s); target >= {need}x")
    for x in workers:
        a = stats.get(("submission", "ours", "true", "none", x))
        b = stats.get(("submission", "curl", "-", "-", x))
        c = stats.get(("submission", "curl+tar+zstd", "-", "-", x))
        if a and b and a.ok and b.ok:
            r = a.wall / b.wall
            verdict(r <= 1.1, f"submission, DECOMPRESS true, W={x}: ours wall {a.wall:.2f} s = "
                    f"{r:.2f}x curl download-only ({b.wall:.2f} s); target <= 1.1x")
        if a and c and a.ok and c.ok:
            verdict(a.cpu_gb <= c.cpu_gb, f"submission, DECOMPRESS true, W={x}: ours "
                    f"{a.cpu_gb:.2f} CPU s/GB vs curl+tar+zstd {c.cpu_gb:.2f}; target <=")
    for g in groups:
        worst = None
        for k, s in stats.items():
            if k[0] != g or k[1] != "ours" or not s.ok:
                continue
            over = s.rss - est(g, k[2], k[4])
            if worst is None or over > worst[0]:
                worst = (over, k, s)
        if worst:
            over, k, s = worst
            verdict(over <= 64 * MIB, f"peak RSS, {g}: worst configuration DECOMPRESS {k[2]} "
                    f"cap {k[3]} W={k[4]}: {s.rss / MIB:.0f} MiB = {est(g, k[2], k[4]) / MIB:.0f} "
                    f"MiB in flight + {over / MIB:.0f} MiB; target <= 64 MiB above")
    for v in verdicts:
        w(f"- {v}")
    w("")
    invalid = [(k, s) for k, s in stats.items() if s.runs.split("/")[0] != s.runs.split("/")[1]]
    if invalid:
        w("Invalid runs (excluded from the medians):\n")
        for k, s in invalid:
            w(f"- {' '.join(map(str, k))}: {s.runs} valid; " + "; ".join(s.notes)[:300])
        w("")

    w("## Memory\n")
    w("*In flight* estimates the bodies the program must hold at once: W fetched bodies, "
      f"plus for DECOMPRESS true (and for submission always, as extraction copies the "
      f"members) the output of the {cores} pieces of blocking work (DECOMP_WORKERS). "
      "Each term is k times the size-biased mean of the sizes (sum of squares over sum: "
      "a job holds its body for a time proportional to its size, so a busy slot holds a "
      "large object more often than a uniform draw would), capped at the k largest "
      "sizes together. The target allows 64 MiB above it.\n")

    w("## Plot\n")
    w("![objects/s and fetched MB/s against W](results.png)\n")
    w("`results.png`: per group, objects per second (left) and fetched (compressed) MB "
      "per second (right) against W, for ours (DECOMPRESS true and false, plain files) "
      "and each peer that has a concurrency.\n")
    with open(os.path.join(args.out, "RESULTS.md"), "w") as f:
        f.write("\n".join(out))
    plot(args, groups, stats, workers)
    print("\n".join(out[out.index("## Verdicts\n"):out.index("## Memory\n")]))


def plot(args, groups, stats, workers):
    series = [("ours", "true", "ours DECOMPRESS true"), ("ours", "false", "ours DECOMPRESS false")]
    series += [(p, "-", p) for p in PEER_TEXT if not p.startswith("zstd-")]
    blocks = []
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as f:
        datfile = f.name
        f.write("# group series W obj/s fetched-MB/s\n")
        for g in groups:
            for tool, d, label in series:
                pts = []
                for x in workers:
                    key = (g, tool, d, "none" if tool == "ours" else "-", x)
                    s = stats.get(key)
                    if s and s.ok:
                        pts.append(f"{x} {s.objs:.2f} {s.mbs:.2f}")
                if pts:
                    f.write(f"# {g} {label}\n" + "\n".join(pts) + "\n\n\n")
                    blocks.append((g, label))
    colours = ["#7b2cbf", "#2a9d8f", "#56b4e9", "#e69f00", "#8b4513", "#0047ab", "#d62728",
               "#000000"]
    styles = {label: i + 1 for i, (_, _, label) in enumerate(series)}
    gp = [f'set terminal pngcairo size 1400,{360 * len(groups)} font "sans,10"',
          f'set output "{os.path.join(args.out, "results.png")}"',
          f"set multiplot layout {len(groups)},2",
          "set logscale x 2", "set logscale y",
          f"set xtics ({', '.join(str(x) for x in workers)})",
          f"set xrange [{workers[0] / 1.5}:{workers[-1] * 1.5}]",
          "set grid", "set xlabel 'MAX_WORKERS / concurrency' noenhanced"]
    for g in groups:
        for col, what in ((2, "objects/s"), (3, "fetched MB/s")):
            idx = [(i, label) for i, (bg, label) in enumerate(blocks) if bg == g]
            # One legend per row, right of the second panel.
            gp.append("unset key; set rmargin 3" if col == 2 else
                      "set key outside right top noenhanced; set rmargin -1")
            gp.append(f"set title '{g}: {what}' noenhanced")
            gp.append(f"set ylabel '{what}'")
            gp.append("plot " + ", ".join(
                f"'{datfile}' index {i} using 1:{col} with linespoints "
                f"lc rgb '{colours[(styles[label] - 1) % len(colours)]}' pt {styles[label]} "
                f"lw {3 if label.startswith('ours') else 1.5} "
                f"dt {2 if label == 'curl-null' else 1} title '{label}'" for i, label in idx))
    gp.append("unset multiplot")
    try:
        subprocess.run(["gnuplot"], input="\n".join(gp), text=True, check=True)
    finally:
        os.unlink(datfile)


if __name__ == "__main__":
    main()
