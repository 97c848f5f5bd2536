#!/usr/bin/env python3
"""Turns the runs of bench/run.sh into RESULTS.md and results.png.

Usage: report.py --results TSV [--syncs TSV] --data DIR --out DIR
                 --command TEXT --elapsed S --cores N --build DIR
                 --scratch DIR [--disk-scratch DIR]
                 --load-start "L1 L5 L15" --load-end "L1 L5 L15"

DIR (--data) holds sizes/GROUP.tsv of every group in the results. The run
column of the results is the round: the goal ratios pair the runs of one
round and are given as the median over rounds with the range beside it.
--syncs holds the sync calls counted in one more run of each configuration
of the durable groups.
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
    "startup": "sgml mode, one filing of one small object (start-up cost)",
    "durable-disk": "sgml mode, the first sgml-small filings, durable or not, output on a disk",
    "durable-tmpfs": "sgml mode, the first sgml-small filings, durable or not, output on tmpfs",
}
DURABLE_GROUPS = ("durable-disk", "durable-tmpfs")
PEER_TEXT = {
    "curl": "curl --parallel into files (download only); for startup, one plain curl "
            "fetch into a file",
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


def mount_of(path):
    """The file system holding path: type, device and options."""
    path = os.path.realpath(path)
    best = None
    with open("/proc/self/mounts") as f:
        for line in f:
            dev, point, kind, opts = line.split()[:4]
            if (path == point or path.startswith(point.rstrip("/") + "/")) and (
                    best is None or len(point) >= len(best[1])):
                best = (dev, point, kind, opts)
    return f"{best[2]} on {best[0]} at {best[1]} ({best[3]})" if best else "?"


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
        ("Output file system", mount_of(args.scratch)),
        ("Output file system of durable-disk",
         mount_of(args.disk_scratch) if args.disk_scratch else "–"),
        ("Load average (1, 5, 15 min) at the start of the runs", args.load_start),
        ("Load average (1, 5, 15 min) at the end of the runs", args.load_end),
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
        self.wall_min = min(float(r["wall"]) for r in good)
        self.wall_max = max(float(r["wall"]) for r in good)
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


def spread(values):
    """Median and range of per-round values, or None when there are none."""
    if not values:
        return None
    return statistics.median(values), min(values), max(values), len(values)


def fmt_spread(sp, digits=2):
    if sp is None:
        return "–", "–"
    m, lo, hi, _ = sp
    return fmt(m, digits), f"{fmt(lo, digits)}–{fmt(hi, digits)}"


def main():
    ap = argparse.ArgumentParser()
    for opt in ("results", "data", "out", "command", "elapsed", "cores", "build", "scratch",
                "load-start", "load-end"):
        ap.add_argument("--" + opt, required=True)
    ap.add_argument("--syncs")
    ap.add_argument("--disk-scratch")
    args = ap.parse_args()
    cores = int(args.cores)
    rows = read_tsv(args.results)
    groups = list(dict.fromkeys(r["group"] for r in rows))

    by = {}
    rounds = {}  # (config key, round) -> the run, when valid
    for r in rows:
        key = (r["group"], r["tool"], r["decompress"], r["cap"], int(r["workers"]))
        by.setdefault(key, []).append(r)
        if r["valid"] == "1":
            rounds[key + (int(r["run"]),)] = r
    # The local ceilings run at the cores, with no concurrency of their own.
    workers_of = {g: sorted({k[4] for k in by if k[0] == g and not k[1].startswith("zstd-")})
                  for g in groups}

    def per_round(ka, kbs, f):
        """f(run of ka, runs of kbs...) for every round where all of them
        have a valid run: the runs of one round are neighbours in time."""
        vals = []
        for (*key, rnd), ra in rounds.items():
            if tuple(key) != ka:
                continue
            rbs = [rounds.get(kb + (rnd,)) for kb in kbs]
            if all(rbs):
                vals.append(f(ra, *rbs))
        return spread(vals)

    cpu_of = lambda r: float(r["user"]) + float(r["sys"])
    wall_of = lambda r: float(r["wall"])
    rss_of = lambda r: int(r["rss_kb"]) * 1024

    info = {}
    for g in groups:
        s = sizes(args.data, g)
        fetched = [x[0] for x in s]
        info[g] = {
            "n": len(s), "fetched": sum(fetched), "decomp": sum(x[1] for x in s),
            "kept": sum(x[2] for x in s), "docs": sum(x[3] for x in s),
            "sizes": sorted(fetched), "rows": s,
            "rounds": max(int(r["run"]) for r in rows if r["group"] == g),
        }
    # Compressed bytes the local ceilings read: for submission the members
    # (the kept bytes, which count metadata.json too, under 1 %), the
    # fetched objects elsewhere.
    stats = {}
    for key, rs in by.items():
        g, tool = key[0], key[1]
        i = info[g]
        fetched = i["fetched"]
        if g == "submission" and tool in ("zstd-null", "zstd-files"):
            fetched = i["kept"]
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
      "(build, generation when not cached, every run, this report). Load average "
      f"(1, 5, 15 min) {args.load_start} at the start of the runs, {args.load_end} at "
      "the end.\n")
    w("Runs of one group go in rounds: each round runs every configuration of the group "
      "once, in the same order (A B C … A B C …); each run fetches every filing of the "
      "group into a fresh output directory. A goal ratio is computed per round (the runs of "
      "one round paired) and given as the median over rounds with the range (min–max) "
      "beside it; a verdict judges the median. Per-configuration figures are medians over "
      "the valid runs. The archive is served by nginx over TLS (HTTP/1.1, keep-alive) on "
      "loopback and is in the page cache (read once before each group): figures are warm. "
      f"Output goes to `{args.scratch}` (tmpfs)"
      + (f", that of durable-disk to `{args.disk_scratch}` (a disk); before each run the "
         "output's file system is synced (untimed), so that no run writes back what an "
         "earlier one left" if args.disk_scratch else "") + ".\n")

    goals(out, info, stats, per_round, est, workers_of, cores, cpu_of, wall_of, rss_of)
    durability(out, args, info, stats, per_round, wall_of)
    large_objects(out, args)

    w("## Machine\n")
    w("| | |\n|---|---|")
    for k, v in machine(args):
        w(f"| {k} | {v} |")
    w("")

    w("## Data set\n")
    w("Generated by `bench/gen_archive.py` (deterministic from the seed): SGML-like HTML "
      "text, XBRL-like XML and JSON, and incompressible \"images\", compressed with "
      "`zstd -3`. Each group has its own count of filings (its fastest run lasts about a "
      "second or more); *rounds* is how many times its configurations ran (configurations "
      "whose runs last several seconds may run fewer). Sizes in bytes; *fetched* is what "
      "crosses the network (compressed), *decompressed* what DECOMPRESS true stores.\n")
    w("| group | what | filings | rounds | documents | fetched MB | decompressed MB | ratio | "
      "min | p50 | p90 | p99 | max |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for g in groups:
        i = info[g]
        s = i["sizes"]
        q = lambda p: s[min(len(s) - 1, int(p * len(s)))]
        w(f"| {g} | {GROUP_TEXT.get(g, g)} | {i['n']} | {i['rounds']} | {i['docs']} | "
          f"{i['fetched'] / MB:.1f} | {i['decomp'] / MB:.1f} | "
          f"{i['decomp'] / max(1, i['fetched']):.2f} | {s[0]} | {q(.5)} | "
          f"{q(.9)} | {q(.99)} | {s[-1]} |")
    w("")
    w("## Tools\n")
    w(f"- **ours**: `archive-downloader MODE MANIFEST OUT W {cores} DECOMPRESS CAP`; "
      "cap `none` is plain files, a number is tar batches of at most that many bytes. "
      "Events are durable (the default, `VELMARIK_FSYNC` unset).")
    w("- **ours-nosync**: ours with `VELMARIK_FSYNC=false`: the same group commits, "
      "without a sync.")
    w("- **ours-nosync+sync**: ours-nosync, then `sync -f` of its output, both timed.")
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
      "**RSS**: peak resident set of the largest single process of the tree (wait4, as GNU time; `bench/rusage.c`, which also gives CPU and wall to the microsecond). "
      "**obj/s**: manifest lines (filings) per wall second. **fetched MB/s**: compressed "
      "bytes fetched (or read, for local ceilings) per second, MB = 10^6 bytes. "
      "**written MB/s**: bytes left in the output directory per second (decompressed "
      "where the tool decompresses; the pipelines also keep their downloaded files). "
      "**CPU s/GB**: CPU seconds per GB fetched (read). **in flight**: estimated bodies "
      "held by the program (see Memory).\n")

    w("## Results\n")
    w("Medians over the valid runs of each configuration; *wall range* is the fastest and "
      "slowest valid run.\n")
    for g in groups:
        w(f"### {g}: {GROUP_TEXT.get(g, g)}\n")
        w("| tool | DECOMPRESS | cap | W | valid runs | wall s | wall range s | CPU s | user s | "
          "sys s | peak RSS MB | obj/s | fetched MB/s | written MB/s | CPU s/GB | "
          "server CPU s | in flight MB |")
        w("|" + "---|" * 17)
        keys = sorted((k for k in stats if k[0] == g),
                      key=lambda k: (not k[1].startswith("ours"), k[4], k[3] != "none", k[1],
                                     k[2] != "true"))
        for k in keys:
            s = stats[k]
            tool, d, cap, wk = k[1], k[2], k[3], k[4]
            cells = [f"**{tool}**" if tool.startswith("ours") else tool, d, cap, str(wk), s.runs]
            if s.ok:
                cells += [fmt(s.wall), f"{fmt(s.wall_min)}–{fmt(s.wall_max)}", fmt(s.cpu),
                          fmt(s.user), fmt(s.sys), fmt(s.rss / MIB, 1), fmt(s.objs, 0),
                          fmt(s.mbs, 1), fmt(s.out_mbs, 1), fmt(s.cpu_gb, 2), fmt(s.server),
                          fmt(est(g, d, wk) / MIB, 1) if tool.startswith("ours") else "–"]
            else:
                cells += ["invalid: " + "; ".join(s.notes)[:200]] + ["–"] * 11
            w("| " + " | ".join(cells) + " |")
        w("")

    # Ratios: ours against each peer at the same W, per round.
    w("## Ratios\n")
    w("ours DECOMPRESS true, plain files (cap none), over each peer at the same W, per "
      "round: median [range]. obj/s: above 1 means ours is faster. CPU: ours' CPU seconds "
      "over the peer's for the same filings; below 1 means ours uses less CPU. Against "
      "curl-null (a ceiling) the obj/s ratio says how close ours comes.\n")
    w("| group | peer | W | obj/s | obj/s range | CPU | CPU range | rounds |")
    w("|---|---|---|---|---|---|---|---|")
    for g in groups:
        for x in workers_of[g]:
            a = (g, "ours", "true", "none", x)
            for p in ("curl+zstd", "curl+tar+zstd", "aria2c", "curl-null", "curl", "zstd-files",
                      "zstd-null"):
                b = (g, p, "-", "-", cores if p.startswith("zstd-") else x)
                if a not in stats or b not in stats:
                    continue
                obj = per_round(a, [b], lambda ra, rb: wall_of(rb) / wall_of(ra))
                cpu = per_round(a, [b], lambda ra, rb: cpu_of(ra) / cpu_of(rb))
                if obj is None:
                    continue
                w(f"| {g} | {p} | {x} | " + " | ".join(fmt_spread(obj) + fmt_spread(cpu))
                  + f" | {obj[3]} |")
    w("")
    w("Tar output against plain files (ours DECOMPRESS true, cap "
      f"{next((k[3] for k in stats if k[1] == 'ours' and k[3] != 'none'), '?')} over none), "
      "per round: obj/s ratio, median [range].\n")
    w("| group | W | obj/s | range |")
    w("|---|---|---|---|")
    for g in groups:
        for x in workers_of[g]:
            a = (g, "ours", "true", "none", x)
            t = next((k for k in stats if k[:3] == (g, "ours", "true") and k[3] != "none"
                      and k[4] == x), None)
            if a in stats and t:
                sp = per_round(t, [a], lambda rt, ra: wall_of(ra) / wall_of(rt))
                w(f"| {g} | {x} | " + " | ".join(fmt_spread(sp)) + " |")
    w("")
    invalid = [(k, s) for k, s in stats.items() if s.runs.split("/")[0] != s.runs.split("/")[1]]
    if invalid:
        w("Invalid runs (excluded from the medians and the rounds they belong to):\n")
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
      "sizes together. Goal 2 sets it aside.\n")

    w("## Plot\n")
    w("![goal ratios and objects/s against W](results.png)\n")
    w("`results.png`: first row, the goal-1 ratios per W (objects/s and CPU per object, "
      "ours over curl-null, plain files and tar batches), median over rounds with the "
      "range as error bars, and the goal lines; then per group with more than one W, "
      "objects per second (left) and fetched (compressed) MB per second (right) against "
      "W, for ours and each peer that has a concurrency.\n")
    with open(os.path.join(args.out, "RESULTS.md"), "w") as f:
        f.write("\n".join(out))
    plot(args, groups, stats, workers_of, per_round, wall_of, cpu_of)
    print("\n".join(out[out.index("## Goals\n"):out.index("## Machine\n")]))


def verdict(ok):
    return "**met**" if ok else "**not met**"


def goals(out, info, stats, per_round, est, workers_of, cores, cpu_of, wall_of, rss_of):
    """The Goals section: one table per goal, ratios per round."""
    w = out.append

    def end_table():
        if out[-1].startswith("|---"):  # no row: the group did not run
            del out[-2:]
            w("Not measured: no round has valid runs of both sides.")
        w("")

    w("## Goals\n")
    caps = sorted({k[3] for k in stats if k[:3] == ("sgml-small", "ours", "true")},
                  key=lambda c: c != "none")
    small_w = workers_of.get("sgml-small", [])

    w("### 1. sgml-small, DECOMPRESS true: objects/s ≥ 0.9x and CPU per object ≤ 1.5x "
      "curl-null\n")
    w("ours over curl --parallel to /dev/null at the same W, runs of one round paired "
      "(same filings, so the CPU ratio is the CPU-per-object ratio).\n")
    w("| output | W | ours obj/s | curl-null obj/s | obj/s ratio | range | verdict | "
      "CPU/object ratio | range | verdict | rounds |")
    w("|---|---|---|---|---|---|---|---|---|---|---|")
    n = info.get("sgml-small", {}).get("n", 0)
    for cap in caps:
        for x in small_w:
            a, b = ("sgml-small", "ours", "true", cap, x), ("sgml-small", "curl-null", "-", "-", x)
            if a not in stats or b not in stats:
                continue
            obj = per_round(a, [b], lambda ra, rb: wall_of(rb) / wall_of(ra))
            cpu = per_round(a, [b], lambda ra, rb: cpu_of(ra) / cpu_of(rb))
            if obj is None:
                w(f"| {'plain files' if cap == 'none' else 'tar, cap ' + cap} | {x} | no paired "
                  "valid rounds |" + " – |" * 8)
                continue
            sa, sb = stats[a], stats[b]
            w(f"| {'plain files' if cap == 'none' else 'tar, cap ' + cap} | {x} | "
              f"{fmt(n / sa.wall, 0)} | {fmt(n / sb.wall, 0)} | "
              + " | ".join(fmt_spread(obj)) + f" | {verdict(obj[0] >= 0.9)} | "
              + " | ".join(fmt_spread(cpu)) + f" | {verdict(cpu[0] <= 1.5)} | {obj[3]} |")
    end_table()

    w("### 2. Peak RSS: ours − curl-null ≤ 16 MB, bodies in flight aside\n")
    w("From the goal-1 runs: peak RSS of ours minus that of curl-null in the same round "
      "(MB = MiB here), and the same less the estimated bodies in flight (see Memory), "
      "which the goal sets aside; the verdict judges the latter.\n")
    w("| output | W | ours MB | curl-null MB | ours − curl-null MB | range | in flight MB | "
      "ours − in flight − curl-null MB | range | verdict | rounds |")
    w("|---|---|---|---|---|---|---|---|---|---|---|")
    for cap in caps:
        for x in small_w:
            a, b = ("sgml-small", "ours", "true", cap, x), ("sgml-small", "curl-null", "-", "-", x)
            if a not in stats or b not in stats or not stats[a].ok or not stats[b].ok:
                continue
            held = est("sgml-small", "true", x)
            diff = per_round(a, [b], lambda ra, rb: (rss_of(ra) - rss_of(rb)) / MIB)
            over = per_round(a, [b], lambda ra, rb: (rss_of(ra) - held - rss_of(rb)) / MIB)
            if diff is None:
                continue
            w(f"| {'plain files' if cap == 'none' else 'tar, cap ' + cap} | {x} | "
              f"{fmt(stats[a].rss / MIB, 1)} | {fmt(stats[b].rss / MIB, 1)} | "
              + " | ".join(fmt_spread(diff, 1)) + f" | {fmt(held / MIB, 1)} | "
              + " | ".join(fmt_spread(over, 1)) + f" | {verdict(over[0] <= 16)} | {diff[3]} |")
    end_table()

    w("### 3. submission, DECOMPRESS true, plain files: wall ≤ 1.2x max(curl, zstd-files); "
      "CPU per GB < curl+tar+zstd\n")
    w("Per round: ours' wall over the larger of curl download-only (same W) and the local "
      f"`zstd -d` of the same members into files (`xargs -P {cores}`); ours' CPU over "
      "curl+tar+zstd's for the same archives (so per GB fetched), in the rounds that ran "
      "both.\n")
    w("| W | ours wall s | curl wall s | zstd-files wall s | wall ratio | range | verdict | "
      "rounds | CPU/GB ratio | range | verdict | rounds |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for x in workers_of.get("submission", []):
        a = ("submission", "ours", "true", "none", x)
        c, z = ("submission", "curl", "-", "-", x), ("submission", "zstd-files", "-", "-", cores)
        t = ("submission", "curl+tar+zstd", "-", "-", x)
        if a not in stats or c not in stats or z not in stats:
            continue
        wall = per_round(a, [c, z], lambda ra, rc, rz: wall_of(ra) / max(wall_of(rc), wall_of(rz)))
        cpu = per_round(a, [t], lambda ra, rt: cpu_of(ra) / cpu_of(rt)) if t in stats else None
        if wall is None:
            continue
        cells = [str(x), fmt(stats[a].wall), fmt(stats[c].wall), fmt(stats[z].wall),
                 *fmt_spread(wall), verdict(wall[0] <= 1.2), str(wall[3])]
        cells += [*fmt_spread(cpu), verdict(cpu[0] < 1), str(cpu[3])] if cpu else ["–"] * 4
        w("| " + " | ".join(cells) + " |")
    end_table()

    w("### 4. Start-up: CPU of a one-filing run ≤ 1.5x curl fetching that object\n")
    w("ours in sgml mode with one small object (W 1, DECOMPRESS true, plain files) against "
      "`curl --http1.1 --cacert CA -o FILE URL` (same CA file), user+sys CPU of each, "
      "rounds paired.\n")
    w("| ours CPU ms | curl CPU ms | ours wall ms | curl wall ms | CPU ratio | range | "
      "verdict | rounds |")
    w("|---|---|---|---|---|---|---|---|")
    a, b = ("startup", "ours", "true", "none", 1), ("startup", "curl", "-", "-", 1)
    if a in stats and b in stats and stats[a].ok and stats[b].ok:
        cpu = per_round(a, [b], lambda ra, rb: cpu_of(ra) / max(cpu_of(rb), 0.001))
        if cpu:
            w(f"| {fmt(stats[a].cpu * 1e3, 0)} | {fmt(stats[b].cpu * 1e3, 0)} | "
              f"{fmt(stats[a].wall * 1e3, 0)} | {fmt(stats[b].wall * 1e3, 0)} | "
              + " | ".join(fmt_spread(cpu)) + f" | {verdict(cpu[0] <= 1.5)} | {cpu[3]} |")
    end_table()
    w("CPU and wall come from wait4 to the microsecond (`bench/rusage.c`); the runner "
      "itself is not counted.\n")


def large_objects(out, args):
    """Goal 6, from a run of bench/large_bench.sh of its own: its goal table."""
    page = os.path.join(args.out, "LARGE.md")
    if not os.path.exists(page):
        return
    with open(page) as f:
        lines = f.read().splitlines()
    date = next((l for l in lines if l.startswith("- Date:")), "")
    try:
        start = lines.index("### Goals")
    except ValueError:
        return
    table = []
    for line in lines[start + 1:]:
        if line.startswith("### "):
            break
        table.append(line)
    while table and not table[0]:
        del table[0]
    w = out.append
    w("### 6. Large objects: wall ≤ 1.0x `curl | zstd -d` per object; peak RSS ≤ 64 MB "
      "(one of 1 GiB, W 1), ≤ 256 MB (8 of 256 MiB, W 8)\n")
    w("From a run of `bash bench/large_bench.sh` of its own, whose page is "
      "[LARGE.md](LARGE.md) (method, peers and per-configuration medians there)"
      + (f"; {date[2:].rstrip('.')}" if date else "") + ".\n")
    out.extend(table)
    if out[-1] != "":
        w("")


def durability(out, args, info, stats, per_round, wall_of):
    """Goal 5: what durable events cost in wall time, and the syncs they make."""
    w = out.append
    groups = [g for g in DURABLE_GROUPS if g in info]
    if not groups:
        return
    where = {"durable-disk": "disk", "durable-tmpfs": "tmpfs"}
    output = lambda cap: "plain files" if cap == "none" else "tar, cap " + cap
    goal_of = {("durable-disk", True): 1.10, ("durable-disk", False): 1.05,
               ("durable-tmpfs", True): 1.03, ("durable-tmpfs", False): 1.03}
    w("### 5. Durable events: wall ≤ 1.10x (plain files), ≤ 1.05x (tar) that of "
      "VELMARIK_FSYNC=false at W 64 on a disk; ≤ 1.03x on tmpfs\n")
    w("ours (durable, the default) over ours-nosync (`VELMARIK_FSYNC=false`) on the same "
      "sgml-small filings, DECOMPRESS true, runs of one round paired. The goals are at "
      "W 64; other W are shown without one. The last columns set ours beside "
      "ours-nosync+sync, a run without syncs followed by one `sync -f` of its output: the "
      "same bytes on the disk by the end of the timing, which a run without syncs "
      "leaves to the kernel's writeback after its timer stops.\n")
    w("| output on | output | W | filings | durable wall s | nosync wall s | wall ratio | range | "
      "goal | verdict | rounds | nosync+sync wall s | ratio to nosync+sync | range |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    keys = sorted((k for k in stats if k[0] in groups and k[1] == "ours"),
                  key=lambda k: (groups.index(k[0]), k[3] != "none", k[4]))
    for k in keys:
        g, cap, x = k[0], k[3], k[4]
        b = (g, "ours-nosync") + k[2:]
        if b not in stats or not stats[k].ok or not stats[b].ok:
            continue
        sp = per_round(k, [b], lambda ra, rb: wall_of(ra) / wall_of(rb))
        if sp is None:
            continue
        goal = goal_of[(g, cap == "none")] if x == 64 else None
        c = (g, "ours-nosync+sync") + k[2:]
        then_sync = "– | – | –"
        if c in stats and stats[c].ok:
            sc = per_round(k, [c], lambda ra, rc: wall_of(ra) / wall_of(rc))
            if sc is not None:
                then_sync = f"{fmt(stats[c].wall)} | " + " | ".join(fmt_spread(sc))
        w(f"| {where[g]} | {output(cap)} | {x} | {info[g]['n']} | {fmt(stats[k].wall)} | "
          f"{fmt(stats[b].wall)} | " + " | ".join(fmt_spread(sp)) + " | "
          + (f"≤ {goal:.2f} | {verdict(sp[0] <= goal)}" if goal else "– | no goal")
          + f" | {sp[3]} | {then_sync} |")
    if out[-1].startswith("|---"):
        del out[-2:]
        w("Not measured: no round has valid runs of both sides.")
    w("")
    if not args.syncs or not os.path.exists(args.syncs):
        return
    rows = [r for r in read_tsv(args.syncs) if r["group"] in groups]
    if not rows:
        return
    w("Sync calls, counted in one more run of each configuration (untimed; "
      "`strace -f --seccomp-bpf -c -e trace=syncfs,fdatasync,fsync`, which stops the "
      "program at these calls only). *syncs/s*: all of them over the median wall of the "
      "configuration's timed runs. *documents/sync*: the filings' documents over all "
      "sync calls. *documents/group*: the documents over the groups committed, counted "
      "as the syncfs calls for plain files (one per group, one file system) and half the "
      "fdatasync calls for tar (the data, then the headers, of the one open batch). The "
      "few fsync calls of ours-nosync, if any, are start-up's.\n")
    w("| output on | output | tool | W | syncfs | fdatasync | fsync | syncs | syncs/s | "
      "documents/sync | documents/group | valid |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|")
    rows.sort(key=lambda r: (groups.index(r["group"]), r["cap"] != "none", int(r["workers"]),
                             r["tool"]))
    for r in rows:
        g, cap = r["group"], r["cap"]
        calls = {c: int(r[c]) for c in ("syncfs", "fdatasync", "fsync")}
        total = sum(calls.values())
        s = stats.get((g, r["tool"], r["decompress"], cap, int(r["workers"])))
        docs = info[g]["docs"]
        groups_made = calls["syncfs"] if cap == "none" else calls["fdatasync"] / 2
        w(f"| {where[g]} | {output(cap)} | {r['tool']} | {r['workers']} | {calls['syncfs']} | "
          f"{calls['fdatasync']} | {calls['fsync']} | {total} | "
          f"{fmt(total / s.wall, 0) if s and s.ok else '–'} | "
          f"{fmt(docs / total, 1) if total else '–'} | "
          f"{fmt(docs / groups_made, 1) if groups_made else '–'} | "
          + ("yes" if r["valid"] == "1" else "no: " + r["note"][:200]) + " |")
    w("")


def plot(args, groups, stats, workers_of, per_round, wall_of, cpu_of):
    series = [("ours", "true", "none", "ours DECOMPRESS true"),
              ("ours", "true", "tar", "ours DECOMPRESS true, tar")]
    series += [(p, "-", "-", p) for p in PEER_TEXT if not p.startswith("zstd-")]
    shown = [g for g in groups if len(workers_of[g]) > 1 and g not in DURABLE_GROUPS]
    colours = ["#7b2cbf", "#2a9d8f", "#56b4e9", "#e69f00", "#8b4513", "#0047ab", "#d62728",
               "#000000", "#888888"]
    blocks = []
    ratio_blocks = []
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as f:
        datfile = f.name
        f.write("# goal 1: W, median, min, max of the per-round ratio\n")
        caps = sorted({k[3] for k in stats if k[:3] == ("sgml-small", "ours", "true")},
                      key=lambda c: c != "none")
        for what, fn in (("obj/s", lambda ra, rb: wall_of(rb) / wall_of(ra)),
                         ("CPU/object", lambda ra, rb: cpu_of(ra) / cpu_of(rb))):
            for cap in caps:
                pts = []
                for x in workers_of.get("sgml-small", []):
                    sp = per_round(("sgml-small", "ours", "true", cap, x),
                                   [("sgml-small", "curl-null", "-", "-", x)], fn)
                    if sp:
                        pts.append(f"{x} {sp[0]:.4f} {sp[1]:.4f} {sp[2]:.4f}")
                if pts:
                    f.write("\n".join(pts) + "\n\n\n")
                    ratio_blocks.append((what, "plain files" if cap == "none" else "tar"))
        for g in shown:
            for tool, d, cap, label in series:
                pts = []
                for x in workers_of[g]:
                    key = next((k for k in stats if k[:3] == (g, tool, d) and k[4] == x
                                and (tool != "ours" or (k[3] == "none") == (cap != "tar"))),
                               None)
                    s = stats.get(key)
                    if s and s.ok:
                        pts.append(f"{x} {s.objs:.2f} {s.mbs:.2f}")
                if pts:
                    f.write("\n".join(pts) + "\n\n\n")
                    blocks.append((g, label))
    styles = {label: i + 1 for i, (_, _, _, label) in enumerate(series)}
    rows = len(shown) + (1 if ratio_blocks else 0)
    if not rows:
        os.unlink(datfile)
        return
    gp = [f'set terminal pngcairo size 1400,{360 * rows} font "sans,10"',
          f'set output "{os.path.join(args.out, "results.png")}"',
          f"set multiplot layout {rows},2", "set logscale x 2", "set grid",
          "set xlabel 'MAX_WORKERS / concurrency' noenhanced"]
    small_w = workers_of.get("sgml-small", [])
    if ratio_blocks:
        gp += [f"set xtics ({', '.join(str(x) for x in small_w)})",
               f"set xrange [{small_w[0] / 1.5}:{small_w[-1] * 1.5}]", "unset logscale y",
               "set key below horizontal noenhanced"]
        for what, goal in (("obj/s", 0.9), ("CPU/object", 1.5)):
            idx = [(i, label) for i, (wt, label) in enumerate(ratio_blocks) if wt == what]
            gp.append(f"set title 'goal 1, sgml-small: ours / curl-null, {what} "
                      "(median, range over rounds)' noenhanced")
            gp.append(f"set ylabel '{what} ratio'")
            gp.append("set yrange [0:*]")
            gp.append("plot " + ", ".join(
                [f"'{datfile}' index {i} using 1:2:3:4 with yerrorlines lw 2 "
                 f"lc rgb '{colours[k]}' title '{label}'" for k, (i, label) in enumerate(idx)]
                + [f"{goal} with lines dt 2 lc rgb '#d62728' title 'goal {goal}'"]))
        gp.append("set yrange [*:*]")
    off = len(ratio_blocks)
    gp.append("set logscale y")
    for g in shown:
        ws = workers_of[g]
        gp += [f"set xtics ({', '.join(str(x) for x in ws)})",
               f"set xrange [{ws[0] / 1.5}:{ws[-1] * 1.5}]"]
        for col, what in ((2, "objects/s"), (3, "fetched MB/s")):
            idx = [(off + i, label) for i, (bg, label) in enumerate(blocks) if bg == g]
            # One legend per row, right of the second panel.
            gp.append("unset key; set rmargin 3" if col == 2 else
                      "set key outside right top vertical noenhanced; set rmargin -1")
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
