#!/usr/bin/env python3
"""Writes one SGML filing of exactly SIZE bytes to standard output, for
bench/large_bench.sh: the header and body of bench/gen_archive.py's filings.

Usage: gen_large.py SIZE SEED

Pure Python writes that text at some 20 MB/s, so a GiB of fresh text would
take a minute: the body is a random sequence of POOL distinct 4 MiB pieces
of text instead. The pieces are longer than the window zstd uses at the
default levels (2 MiB at level 3), so it cannot match one occurrence of a
piece against an earlier one, and the text compresses as fresh text does.
"""

import random
import sys

from gen_archive import SGML_TAIL, Text, html_body, sgml_head

PIECE = 4 << 20
POOL = 16


def main():
    size, seed = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    t = Text(rng)
    head = sgml_head(t, rng).encode()
    tail = SGML_TAIL.encode()
    left = size - len(head) - len(tail)
    if left < 0:
        sys.exit(f"gen_large.py: {size} bytes is less than a filing's header")
    pool = [html_body(t, rng, PIECE).encode() for _ in range(min(POOL, -(-left // PIECE)))]
    out = sys.stdout.buffer
    out.write(head)
    while left > 0:
        piece = rng.choice(pool)[:left]
        out.write(piece)
        left -= len(piece)
    out.write(tail)


if __name__ == "__main__":
    main()
