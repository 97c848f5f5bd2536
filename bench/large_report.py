#!/usr/bin/env python3
"""Writes bench/LARGE.md from the runs of bench/large_bench.sh (large.tsv).

Usage: large_report.py --results TSV --out MD --command CMD --elapsed S
           --cores N --nginx-workers N --decomp-workers N --scratch DIR
           --build DIR --load-start L --load-end L
"""

import argparse
import csv
import datetime
import statistics

MB = 1e6
# Peak RSS goal of ours by the number of documents fetched at once.
RSS_GOAL_MB = {1: 64, 8: 256}
WALL_GOAL = 1.0  # ours' wall time over stream's, per round
TOOLS = {
    "ours": "archive-downloader sgml, MAX_WORKERS = documents, DECOMPRESS true, plain files",
    "stream": "curl URL | zstd -d > FILE, one pipeline per document",
    "two-step": "curl -o FILE.zst URL, then zstd -d --rm FILE.zst, per document",
}


def fmt(x, digits=2):
    return f"{x:.{digits}f}"


def spread(xs, digits=2):
    """median (min-max) of xs."""
    return f"{fmt(statistics.median(xs), digits)} ({fmt(min(xs), digits)}-{fmt(max(xs), digits)})"


def size_text(n):
    for unit, div in (("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if n >= div and n % div == 0:
            return f"{n // div} {unit}"
    return f"{n} B"


def main():
    ap = argparse.ArgumentParser()
    for name in ("results", "out", "command", "elapsed", "cores", "nginx-workers",
                 "decomp-workers", "scratch", "build", "load-start", "load-end"):
        ap.add_argument("--" + name, required=True)
    a = ap.parse_args()
    with open(a.results) as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    cases = list(dict.fromkeys(r["case"] for r in rows))
    by = {}
    for r in rows:
        by.setdefault((r["case"], r["tool"]), []).append(r)
    good = lambda rs: [r for r in rs if r["valid"] == "1"]
    wall = lambda r: float(r["wall"])
    cpu = lambda r: float(r["user"]) + float(r["sys"])
    rss_mb = lambda r: int(r["rss_kb"]) * 1024 / MB
    largest_mb = lambda r: int(r["largest_kb"]) * 1024 / MB

    out = []
    w = out.append
    w("## Large-object benchmark\n")
    w(f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%dT%H:%MZ}; {a.cores} CPUs; "
      f"load average {a.load_start} at the start, {a.load_end} at the end; "
      f"{int(a.elapsed) // 60} min {int(a.elapsed) % 60} s in all.")
    w(f"- Command: `{a.command}` (build `{a.build}`, RelWithDebInfo).")
    w(f"- Per case, N sgml objects (one zstd frame each, level 3, of a generated SGML filing of "
      f"word-like text; bench/gen_large.py) served by nginx ({a.nginx_workers} workers) over "
      f"HTTPS on loopback from the page cache; each tool fetches all N at once and stores them "
      f"decompressed in {a.scratch}; DECOMP_WORKERS {a.decomp_workers}; VELMARIK_FSYNC=false and "
      f"the default VELMARIK_STREAM_ABOVE; the peers sync nothing either. Configurations "
      f"alternate in rounds; each run's output is checked (one file per document of its size "
      f"and cksum; for ours one complete event per filing) and removed, untimed.")
    w("- **peak RSS**: ours: its one process. A peer: the sum over the documents (fetched at "
      "once) of each document's peak, which is curl's + zstd's for stream (side by side) and "
      "the larger of the two for two-step (one after the other), each process's own peak "
      "(wait4). **largest process**: the peak RSS of the largest single process of the run's "
      "tree, as bench/run.sh reports it. **CPU**: user + system time of the whole tree "
      "(shells and xargs included). MB = 10^6 bytes.\n")
    for t, text in TOOLS.items():
        w(f"- `{t}`: {text}")
    w("")

    w("### Goals\n")
    w("Wall: ours' wall time over stream's in the same round (both valid), median (range) "
      f"over rounds, goal at most {WALL_GOAL}. Peak RSS: ours' largest over its valid rounds.\n")
    w("| case | documents × size | compressed MB | ours / stream wall | goal | verdict | "
      "ours peak RSS MB | goal | verdict |")
    w("|---|---|---|---|---|---|---|---|---|")
    for c in cases:
        ours = {r["round"]: r for r in good(by.get((c, "ours"), []))}
        stream = {r["round"]: r for r in good(by.get((c, "stream"), []))}
        ratios = [wall(ours[k]) / wall(stream[k]) for k in ours if k in stream]
        any_row = by.get((c, "ours"), rows)[0]
        docs = int(any_row["docs"])
        head = (f"| {c} | {docs} × {size_text(int(any_row['doc_bytes']))} | "
                f"{fmt(int(any_row['zst_bytes']) / MB, 1)} | ")
        if ratios:
            med = statistics.median(ratios)
            head += f"{spread(ratios)} | ≤ {WALL_GOAL} | {'met' if med <= WALL_GOAL else 'missed'} | "
        else:
            head += "no valid pair | ≤ 1.0 | — | "
        goal = RSS_GOAL_MB.get(docs)
        if ours:
            peak = max(rss_mb(r) for r in ours.values())
            verdict = "—" if goal is None else ("met" if peak <= goal else "missed")
            head += f"{fmt(peak, 1)} | {'—' if goal is None else f'≤ {goal}'} | {verdict} |"
        else:
            head += "no valid run | — | — |"
        w(head)
    w("")

    w("### Medians per configuration\n")
    w("| case | tool | valid runs | wall s | CPU s | user s | sys s | peak RSS MB | "
      "largest process MB | written MB/s |")
    w("|---|---|---|---|---|---|---|---|---|---|")
    for c in cases:
        for t in TOOLS:
            rs = by.get((c, t), [])
            g = good(rs)
            if not g:
                w(f"| {c} | {t} | 0 of {len(rs)} | — | — | — | — | — | — | — |")
                continue
            med = lambda f: statistics.median(f(r) for r in g)
            written = int(g[0]["docs"]) * int(g[0]["doc_bytes"])
            w(f"| {c} | {t} | {len(g)} of {len(rs)} | {fmt(med(wall))} | {fmt(med(cpu))} | "
              f"{fmt(med(lambda r: float(r['user'])))} | {fmt(med(lambda r: float(r['sys'])))} | "
              f"{fmt(med(rss_mb), 1)} | {fmt(med(largest_mb), 1)} | "
              f"{fmt(written / MB / med(wall), 0)} |")
    bad = [r for r in rows if r["valid"] != "1"]
    if bad:
        w("\n### Invalid runs\n")
        for r in bad:
            w(f"- {r['case']} {r['tool']} round {r['round']}: {r['note']}")
    with open(a.out, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
