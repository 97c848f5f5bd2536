#!/usr/bin/env python3
"""Turns the scale benchmark's measurements into its markdown report.

Usage: report.py RESULTS JOB_SIZE HEADER

RESULTS holds tab-separated lines:
  run    KIND SIZE WALL_S USER_S SYS_S PEAK_RSS_KB
  stall  SIZE RSS_KB OPEN_FDS
JOB_SIZE is job_size's output line; HEADER is copied to the top.
"""

import sys

def mib(kb):
    return kb / 1024


def main():
    results, job_size, header = sys.argv[1], sys.argv[2], sys.argv[3]
    runs, stalls = [], []
    with open(results) as f:
        for line in f:
            p = line.split()
            if p[0] == "run":
                runs.append((p[1], int(p[2]), float(p[3]), float(p[4]), float(p[5]), int(p[6])))
            else:
                stalls.append((int(p[1]), int(p[2]), int(p[3])))
    js = dict(kv.split("=") for kv in job_size.split())
    out = [header, ""]

    verdicts = []
    if runs:
        out += ["### Whole runs", "",
                "| jobs | kind | wall s | CPU s | peak RSS MiB | CPU µs/job | jobs/s "
                "| marginal CPU µs/job | RSS growth B/job |",
                "|---|---|---|---|---|---|---|---|---|"]
        for kind in dict.fromkeys(r[0] for r in runs):
            rows = sorted((r for r in runs if r[0] == kind), key=lambda r: r[1])
            prev = None
            marginals = []
            for _, n, wall, user, sys_, rss in rows:
                cpu = user + sys_
                marginal = growth = ""
                if prev is not None:
                    marginals.append((cpu - prev[2]) * 1e6 / (n - prev[0]))
                    marginal = f"{marginals[-1]:.1f}"
                    growth = f"{(rss - prev[1]) * 1024 / (n - prev[0]):.0f}"
                out.append(f"| {n} | {kind} | {wall:.1f} | {cpu:.1f} | {mib(rss):.1f} | "
                           f"{cpu * 1e6 / n:.1f} | {n / wall:.0f} | {marginal} | {growth} |")
                prev = (n, rss, cpu)
            if len(rows) > 1:
                lo, hi = rows[0], rows[-1]
                ratio = ((hi[3] + hi[4]) / hi[1]) / ((lo[3] + lo[4]) / lo[1])
                verdicts.append(
                    f"- {kind}: CPU per job at {hi[1]} jobs is {ratio:.2f}× that at {lo[1]} "
                    f"jobs (1.00 is linear); wall per job {(hi[2] / hi[1]) / (lo[2] / lo[1]):.2f}×.")
            if len(marginals) > 1:
                verdicts.append(
                    f"- {kind}: marginal CPU per added job "
                    + ", then ".join(f"{m:.1f}" for m in marginals)
                    + " µs between successive sizes (equal values are linear; the fixed start-up "
                    "cost, TLS handshakes included, weighs on the per-job figure of small runs).")
            if len(rows) > 2:
                slopes = [(b[5] - a[5]) * 1024 / (b[1] - a[1]) for a, b in zip(rows, rows[1:])]
                verdicts.append(
                    f"- {kind}: peak RSS grows by " + ", then ".join(f"{s:.0f}" for s in slopes)
                    + " bytes per added job between successive sizes (equal slopes are linear).")
        out.append("")

    if stalls:
        stalls.sort()
        out += ["### Pending jobs (server never answers)", "",
                "| jobs | RSS MiB | open fds | RSS growth B/job |", "|---|---|---|---|"]
        prev = None
        for n, rss, fds in stalls:
            growth = "" if prev is None else f"{(rss - prev[1]) * 1024 / (n - prev[0]):.0f}"
            out.append(f"| {n} | {mib(rss):.1f} | {fds} | {growth} |")
            prev = (n, rss)
        out.append("")
        if len(stalls) > 1:
            (n0, r0, _), (n1, r1, _) = stalls[0], stalls[-1]
            per_job = (r1 - r0) * 1024 / (n1 - n0)
            fields = int(js["fields"])
            beyond = per_job - fields
            verdicts.append(
                f"- Pending job: {per_job:.0f} bytes of RSS each (slope {n0} → {n1} jobs), "
                f"{beyond:.0f} beyond its {fields} bytes of manifest fields (filing date and accession text); "
                f"target ≤ 200: {'met' if beyond <= 200 else 'NOT met'}.")
    verdicts.append(
        f"- Estimate from the type: sizeof(Job) = {js['sizeof_job']} bytes (two strings of 32, "
        f"two optional<uint64_t> of 16, one optional<string> of 40), plus the heap blocks of its "
        f"texts, {js['heap']} bytes: the 10-byte date stays in the string's 15-byte in-object "
        f"buffer, the 20-byte accession gets a capacity of {js['accession_capacity']} (assigned "
        f"into an empty string, which grows to at least twice 15), a "
        f"{int(js['accession_capacity']) + 1}-byte request that glibc serves with a "
        f"{js['heap']}-byte chunk. Together {int(js['sizeof_job']) + int(js['heap'])} bytes per "
        f"job, {js['overhead']} beyond its {js['fields']} bytes of fields.")
    out += ["### Linearity and memory per job", ""] + verdicts
    print("\n".join(out))


if __name__ == "__main__":
    main()
