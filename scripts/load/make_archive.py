#!/usr/bin/env python3
"""Builds the load test's archive, manifests and expectations.

Usage: make_archive.py ROOT WORK N RANGE_N SEED

A pool of a few hundred distinct objects is made once (zstd CLI) under
WORK/pool; every job then gets its own archive name, hard-linked to a pool
object, so N jobs cost N links rather than N objects. Writes:
  ROOT/<date>/<accession>.sgml.zst   sgml objects (some names left missing)
  ROOT/<date>/<accession>.tar        range archives: links to one pack file
  WORK/sgml.jsonl, WORK/range.jsonl  manifests
  WORK/sgml.expect, WORK/range.expect
      one tab-separated line per manifest line:
      date, accession, "ok", stored name, size, sha256
      date, accession, "error", a text the error message must hold
Everything is a function of SEED and the sizes.
"""

import errno
import hashlib
import json
import math
import os
import random
import shutil
import subprocess
import sys

POOL = 300
DATES = 100
MISSING_SHARE = 0.02      # jobs whose object is not in the archive
TRUNCATED_SHARE = 0.005   # zstd objects cut inside a frame
SPECIAL_SHARE = 0.01      # jobs drawing one of the odd objects below
BIG_SHARE = 0.0005        # jobs drawing a 1 or 4 MiB object
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


def text(rng, vocab, size):
    """SGML-like text of exactly `size` bytes that compresses like prose."""
    out = []
    n = 0
    while n < size:
        if rng.random() < 0.1:
            cells = "".join(f"<TD>{rng.randint(0, 10**9):,}</TD>"
                            for _ in range(rng.randint(2, 6)))
            chunk = f"<TR>{cells}</TR>\n"
        else:
            chunk = " ".join(rng.choice(vocab) for _ in range(rng.randint(8, 40))) + "\n"
        out.append(chunk)
        n += len(chunk)
    return "".join(out).encode()[:size]


def zstd(paths, level):
    subprocess.run(["zstd", "-q", "-f", f"-{level}", *paths], check=True)


def make_pool(work, rng):
    """Returns the pool: list of dicts with the object's path and what a job
    fetching it must yield ("ok" with the stored bytes' hash, or "error")."""
    syll = ["al", "be", "cor", "da", "en", "fi", "gra", "hu", "in", "jo", "ka",
            "lu", "mer", "no", "ost", "pa", "qui", "ro", "sel", "tan", "ver"]
    vocab = ["".join(rng.choice(syll) for _ in range(rng.randint(1, 4)))
             for _ in range(3000)]
    pool_dir = os.path.join(work, "pool")
    os.makedirs(pool_dir, exist_ok=True)
    raws = []
    # Log-uniform sizes, 64 B to 128 KiB, then two large ones.
    for i in range(POOL):
        size = int(math.exp(rng.uniform(math.log(64), math.log(128 * 1024))))
        raws.append(text(rng, vocab, size))
    raws.append(text(rng, vocab, 1 << 20))
    raws.append(text(rng, vocab, 4 << 20))
    paths = []
    for i, raw in enumerate(raws):
        p = os.path.join(pool_dir, f"{i:04d}")
        with open(p, "wb") as f:
            f.write(raw)
        paths.append(p)
    # Three levels so that the frames differ in window and block layout.
    for level, group in ((1, paths[0::3]), (3, paths[1::3]), (19, paths[2::3])):
        zstd(group, level)
    pool = []
    for p, raw in zip(paths, raws):
        pool.append({"path": p + ".zst", "raw": raw})

    def add(name, data, raw=None, error=None):
        p = os.path.join(pool_dir, name)
        with open(p, "wb") as f:
            f.write(data)
        return {"path": p, "raw": raw, "error": error}

    def zbytes(i):
        with open(pool[i]["path"], "rb") as f:
            return f.read()

    specials = [
        # Two frames in a row decompress to their outputs concatenated.
        add("multi.zst", zbytes(0) + zbytes(1), raw=raws[0] + raws[1]),
        # A skippable frame between two frames yields nothing. (First, it
        # would hide the zstd magic: the object would be stored as fetched.)
        add("skip.zst", zbytes(2) + b"\x50\x2a\x4d\x18" + (8).to_bytes(4, "little")
            + b"8 bytes!" + zbytes(5), raw=raws[2] + raws[5]),
        # Not zstd: stored as fetched in sgml mode.
        add("plain.txt", raws[3], raw=raws[3]),
        add("empty", b"", raw=b""),
        add("short", b"ab", raw=b"ab"),
    ]
    # Cut inside the last block of the largest frame.
    longest = max(range(POOL), key=lambda i: len(raws[i]))
    truncated = add("truncated.zst", zbytes(longest)[:-7], error="incomplete frame")
    return pool[:POOL], pool[POOL:], specials, truncated


def sha(data):
    return hashlib.sha256(data).hexdigest()


def link(src, dst):
    """Hard-links dst to src, or to a fresh copy of src once src has as many
    links as the file system allows (65000 on ext4)."""
    copy = 0
    target = src
    while True:
        try:
            os.link(target, dst)
            return
        except OSError as e:
            if e.errno != errno.EMLINK:
                raise
        copy += 1
        target = f"{src}.{copy}"
        if not os.path.exists(target):
            shutil.copyfile(src, target)


def record(rng, date, acc, extra=None):
    """One manifest line in one of the accepted shapes."""
    r = rng.random()
    if extra is not None:
        start, end, filename = extra
    else:
        start = end = filename = None
    if r < 0.05:
        line = json.dumps([date, acc, start, end, filename])
    elif r < 0.10:
        obj = {"note": "unknown keys are ignored", "accession": acc,
               "filingDate": date, "start": start, "end": end, "filename": filename}
        line = json.dumps(obj, separators=(",", ":"))
    else:
        obj = {"filingDate": date, "accession": acc}
        if extra is not None:
            obj.update(start=start, end=end, filename=filename)
        line = json.dumps(obj, separators=(",", ":"))
    return line + ("\r\n" if r > 0.97 else "\n")


def main():
    root, work, n, range_n, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), \
        int(sys.argv[4]), int(sys.argv[5])
    rng = random.Random(seed)
    pool, big, specials, truncated = make_pool(work, rng)
    dates = [f"2020-{1 + d // 28:02d}-{1 + d % 28:02d}" for d in range(DATES)]
    for d in dates:
        os.makedirs(os.path.join(root, d), exist_ok=True)

    # sgml jobs
    with open(os.path.join(work, "sgml.jsonl"), "w", newline="") as man, \
            open(os.path.join(work, "sgml.expect"), "w") as exp:
        for i in range(n):
            date = dates[rng.randrange(DATES)]
            acc = f"{1 + i // 1000000:010d}-24-{i % 1000000:06d}"
            obj = os.path.join(root, date, acc + ".sgml.zst")
            r = rng.random()
            man.write(record(rng, date, acc))
            if r < MISSING_SHARE:
                exp.write(f"{date}\t{acc}\terror\t404 Not Found\n")
                continue
            r -= MISSING_SHARE
            if r < TRUNCATED_SHARE:
                link(truncated["path"], obj)
                exp.write(f"{date}\t{acc}\terror\t{truncated['error']}\n")
                continue
            r -= TRUNCATED_SHARE
            if r < SPECIAL_SHARE:
                entry = specials[rng.randrange(len(specials))]
            elif r < SPECIAL_SHARE + BIG_SHARE:
                entry = big[rng.randrange(len(big))]
            else:
                entry = pool[rng.randrange(len(pool))]
            link(entry["path"], obj)
            raw = entry["raw"]
            exp.write(f"{date}\t{acc}\tok\t{date}/{acc}.sgml\t{len(raw)}\t{sha(raw)}\n")

    # range jobs: byte ranges of one pack, the pool's frames back to back,
    # then the plain object (not zstd: fails to decompress).
    pack = os.path.join(work, "pool", "pack.tar")
    spans = []
    with open(pack, "wb") as f:
        for entry in pool + [specials[2]]:
            with open(entry["path"], "rb") as src:
                data = src.read()
            spans.append((f.tell(), f.tell() + len(data), entry["raw"]))
            f.write(data)
        pack_size = f.tell()
    with open(os.path.join(work, "range.jsonl"), "w", newline="") as man, \
            open(os.path.join(work, "range.expect"), "w") as exp:
        for i in range(range_n):
            date = dates[rng.randrange(DATES)]
            acc = f"{500 + i // 1000000:010d}-25-{i % 1000000:06d}"
            r = rng.random()
            k = rng.randrange(len(spans) - 1)
            start, end, raw = spans[k]
            filename = f"docs/{k:04d}.htm.zst"
            if r < MISSING_SHARE:
                man.write(record(rng, date, acc, (start, end, filename)))
                exp.write(f"{date}\t{acc}\terror\texpected HTTP 206, got 404 Not Found\n")
                continue
            link(pack, os.path.join(root, date, acc + ".tar"))
            if r < MISSING_SHARE + 0.005:
                # Past the end: the server answers a shorter range.
                man.write(record(rng, date, acc, (pack_size - 10, pack_size + 90, filename)))
                exp.write(f"{date}\t{acc}\terror\tunexpected Content-Range\n")
            elif r < MISSING_SHARE + 0.01:
                start, end, _ = spans[-1]
                man.write(record(rng, date, acc, (start, end, filename)))
                exp.write(f"{date}\t{acc}\terror\tUnknown frame descriptor\n")
            else:
                man.write(record(rng, date, acc, (start, end, filename)))
                exp.write(f"{date}\t{acc}\tok\t{date}/{acc}/{k:04d}.htm\t{len(raw)}\t{sha(raw)}\n")


if __name__ == "__main__":
    main()
