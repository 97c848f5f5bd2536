#!/usr/bin/env python3
"""Checks one load-test run against its expectations.

Usage: verify.py OUT EVENTS EXPECT TAR_MAX_BYTES

OUT is the output directory exactly as the program was given it, EVENTS its
standard output, EXPECT the expectation file of make_archive.py,
TAR_MAX_BYTES the run's setting ("none": plain files, "dir" below; else the
cap of the tar batches, "tar" below). Checks:
- every event line is compact JSON with sorted keys, "complete" or "error";
- exactly one event per manifest line: each job's accession is met once, as
  "complete" when it was expected to succeed, as "error" (its label, then
  the expected cause) when not;
- dir: each complete event names OUT/<date>/<accession>...; the files under
  OUT are exactly those of the completed jobs, each byte-identical (sha256)
  to the decompressed source;
- tar: batches are batch_000001.tar, batch_000002.tar, ... and nothing else;
  each is a GNU tar sequence of entries (mode 644, mtime 0, magic "ustar  ")
  read with tarfile, of exactly the size the entries make plus the 1024-byte
  end-of-archive, never above CAP with two entries or more, closed only when
  the next entry would not fit; the k-th complete event names the batch of
  the k-th entry, whose name and sha256 are those of its job.
Prints a summary; exits 1 with the first problems found.
"""

import hashlib
import json
import os
import re
import sys
import tarfile

LABEL = re.compile(r"filing_date=(\S*) accession=(\S*): (.*)\Z", re.S)
SHOWN = 10


class Problems:
    def __init__(self):
        self.items = []
        self.count = 0

    def add(self, text):
        self.count += 1
        if len(self.items) < SHOWN:
            self.items.append(text)


def load_expect(path):
    jobs = {}
    by_name = {}
    order = []
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            key = (fields[0], fields[1])
            jobs[key] = fields
            order.append(key)
            if fields[2] == "ok":
                by_name[fields[3]] = key
    if len(jobs) != len(order):
        sys.exit("verify: the expectation file repeats a job")
    return jobs, by_name, order


def read_events(path, problems):
    events = []
    with open(path, "rb") as f:
        for n, raw in enumerate(f, 1):
            if not raw.endswith(b"\n"):
                problems.add(f"event line {n}: no final newline")
            text = raw[:-1].decode("utf-8")
            try:
                ev = json.loads(text)
            except ValueError as e:
                problems.add(f"event line {n}: not JSON ({e}): {text[:200]}")
                continue
            canon = json.dumps(ev, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
            if canon != text:
                problems.add(f"event line {n}: not compact with sorted keys: {text[:200]}")
            events.append((n, ev))
    return events


def sha_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def padded(size):
    return (size + 511) // 512 * 512


def tar_entries(out, cap, problems):
    """Yields (batch path as the program names it, member name, size, sha)
    for every entry of every batch, in order, after checking the batches."""
    names = sorted(os.listdir(out))
    expected = [f"batch_{i:06d}.tar" for i in range(1, len(names) + 1)]
    if names != expected:
        extra = sorted(set(names) - set(expected))
        problems.add(f"tar: output holds {len(names)} entries, not batch_000001.tar.."
                     f"batch_{len(names):06d}.tar; unexpected: {extra[:5]}")
    batches = [n for n in expected if n in names]
    last_written = None  # bytes_written of the previous batch, its end excluded
    for name in batches:
        path = os.path.join(out, name)
        reported = out + ("" if out.endswith("/") else "/") + name
        size = os.path.getsize(path)
        written = 0
        first_entry = None
        count = 0
        with open(path, "rb") as heads, tarfile.open(path, mode="r:") as tf:
            for m in tf:
                heads.seek(m.offset)
                head = heads.read(512)
                if head[257:265] != b"ustar  \x00":
                    problems.add(f"{name}: {m.name}: not a GNU header (magic {head[257:265]!r})")
                if not m.isreg() or m.mode != 0o644 or m.mtime != 0 or m.uid or m.gid:
                    problems.add(f"{name}: {m.name}: type {m.type!r} mode {m.mode:o} "
                                 f"mtime {m.mtime} uid {m.uid} gid {m.gid}")
                if m.offset != written:
                    problems.add(f"{name}: {m.name}: header at {m.offset}, expected {written}")
                data = tf.extractfile(m).read()
                if len(data) != m.size:
                    problems.add(f"{name}: {m.name}: {len(data)} data bytes, header says {m.size}")
                if first_entry is None:
                    first_entry = padded(m.size)
                written += 512 + padded(m.size)
                count += 1
                yield reported, m.name, m.size, hashlib.sha256(data).hexdigest()
        if count == 0:
            problems.add(f"{name}: no entry")
            continue
        if size != written + 1024:
            problems.add(f"{name}: {size} bytes; its entries make {written} + 1024")
        else:
            with open(path, "rb") as f:
                f.seek(written)
                if f.read() != bytes(1024):
                    problems.add(f"{name}: does not end with 1024 zero bytes")
        if count > 1 and size > cap:
            problems.add(f"{name}: {size} bytes with {count} entries, above the cap {cap}")
        # The previous batch was closed because this batch's first entry
        # would not fit in it.
        if last_written is not None and last_written + first_entry + 1536 <= cap:
            problems.add(f"{name}: opened although its first entry fit the previous batch")
        last_written = written


def main():
    out, events_path, expect_path, setting = sys.argv[1:5]
    form = "dir" if setting == "none" else "tar"
    cap = None if form == "dir" else int(setting)
    problems = Problems()
    jobs, by_name, order = load_expect(expect_path)
    events = read_events(events_path, problems)
    seen = {}
    completes = []  # (event line, paths) in order
    errors = 0
    for n, ev in events:
        kind = ev.get("type")
        if kind == "error" and set(ev) == {"message", "type"}:
            m = LABEL.match(ev["message"])
            if not m:
                problems.add(f"event line {n}: error without a job label: {ev['message'][:200]}")
                continue
            key = (m.group(1), m.group(2))
            if key not in jobs:
                problems.add(f"event line {n}: error for a job not in the manifest: {key}")
                continue
            if key in seen:
                problems.add(f"event line {n}: second event for {key} (first on line {seen[key]})")
                continue
            seen[key] = n
            errors += 1
            exp = jobs[key]
            if exp[2] != "error":
                problems.add(f"event line {n}: {key} failed, expected to complete: {ev['message'][:300]}")
            elif exp[3] not in m.group(3):
                problems.add(f"event line {n}: {key} failed without {exp[3]!r}: {ev['message'][:300]}")
        elif kind == "complete" and set(ev) == {"paths", "type"} and isinstance(ev["paths"], list):
            if len(ev["paths"]) != 1:
                problems.add(f"event line {n}: {len(ev['paths'])} paths, expected 1: {ev}")
                continue
            completes.append((n, ev["paths"][0]))
        else:
            problems.add(f"event line {n}: unexpected event {json.dumps(ev)[:200]}")

    stored = 0
    stored_bytes = 0

    def take(n, key, size, digest, where):
        nonlocal stored, stored_bytes
        if key in seen:
            problems.add(f"event line {n}: second event for {key} (first on line {seen[key]})")
            return
        seen[key] = n
        exp = jobs[key]
        if exp[2] != "ok":
            problems.add(f"event line {n}: {key} completed, expected error {exp[3]!r}")
            return
        if int(exp[4]) != size or exp[5] != digest:
            problems.add(f"{where}: {size} bytes sha256 {digest}, expected {exp[4]} bytes {exp[5]}")
        stored += 1
        stored_bytes += size

    prefix = out + ("" if out.endswith("/") else "/")
    if form == "dir":
        files = {}
        for dirpath, _, filenames in os.walk(out):
            for fn in filenames:
                p = os.path.join(dirpath, fn)
                files[os.path.relpath(p, out)] = p
        for n, path in completes:
            name = path[len(prefix):] if path.startswith(prefix) else None
            if name not in by_name:
                problems.add(f"event line {n}: path {path!r} is no expected document")
                continue
            p = files.pop(name, None)
            if p is None:
                problems.add(f"event line {n}: {path} does not exist")
                continue
            take(n, by_name[name], os.path.getsize(p), sha_file(p), path)
        for name in sorted(files)[:SHOWN]:
            problems.add(f"unreported file in the output: {name}")
        if len(files) > SHOWN:
            problems.add(f"... {len(files)} unreported files in all")
        units = f"{stored} files"
    else:
        entries = tar_entries(out, cap, problems)
        batches = set()
        for n, path in completes:
            entry = next(entries, None)
            if entry is None:
                problems.add(f"event line {n}: complete event beyond the last tar entry")
                break
            batch, name, size, digest = entry
            batches.add(batch)
            if path != batch:
                problems.add(f"event line {n}: names {path}, its entry {name} is in {batch}")
            if name not in by_name:
                problems.add(f"{batch}: entry {name!r} is no expected document")
                continue
            take(n, by_name[name], size, digest, f"{batch}:{name}")
        rest = sum(1 for _ in entries)
        if rest:
            problems.add(f"tar: {rest} entries beyond the last complete event")
        units = f"{stored} entries in {len(batches)} batches"

    missing = [k for k in order if k not in seen]
    for key in missing[:SHOWN]:
        problems.add(f"no event for {key} (expected {jobs[key][2]})")
    if len(missing) > SHOWN:
        problems.add(f"... {len(missing)} jobs without an event in all")

    print(f"{form}: {len(order)} jobs, {len(events)} events: {len(completes)} complete, "
          f"{errors} error; {units}, {stored_bytes} bytes checked")
    if problems.count:
        for p in problems.items:
            print(f"MISMATCH: {p}", file=sys.stderr)
        sys.exit(f"verify: {problems.count} problem(s)")


if __name__ == "__main__":
    main()
