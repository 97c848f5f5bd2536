#!/usr/bin/env python3
"""Writes deterministic SGML-like filings for the download benchmark.

Usage: make_objects.py DIR COUNT SEED MANIFEST

Writes DIR/2024-01-02/<accession>.sgml (uncompressed; the caller compresses
them with the zstd CLI) and MANIFEST, one JSON record per filing. Sizes are
heavy-tailed (log-normal, clipped) so that the compressed objects fall
roughly between 2 and 50 KB with most of them small.
"""

import json
import os
import random
import sys

DATE = "2024-01-02"
# Rough zstd -3 ratio of the text below; the targets are compressed sizes.
RATIO = 3.2


def words(rng, n):
    syllables = ["al", "be", "cor", "da", "en", "fi", "gra", "hu", "in", "jo",
                 "ka", "lu", "mer", "no", "ost", "pa", "qui", "ro", "sel",
                 "tan", "um", "ver", "wi", "xa", "yo", "zet"]
    vocab = ["".join(rng.choice(syllables) for _ in range(rng.randint(1, 4)))
             for _ in range(4000)]
    return vocab[:n]


def body(rng, vocab, target):
    parts = []
    size = 0
    table = 0
    while size < target:
        if rng.random() < 0.15:
            table += 1
            rows = []
            for _ in range(rng.randint(3, 12)):
                cells = "".join(
                    f"<TD>{rng.randint(0, 10**rng.randint(2, 9)):,}</TD>"
                    for _ in range(rng.randint(2, 6)))
                rows.append(f"<TR>{cells}</TR>")
            chunk = f"<TABLE ID=\"t{table}\">\n" + "\n".join(rows) + "\n</TABLE>\n"
        else:
            sentence = " ".join(rng.choice(vocab) for _ in range(rng.randint(40, 160)))
            chunk = f"<P>{sentence.capitalize()}.</P>\n"
        parts.append(chunk)
        size += len(chunk)
    return "".join(parts)


def main():
    root, count, seed, manifest = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    rng = random.Random(seed)
    vocab = words(rng, 4000)
    day = os.path.join(root, DATE)
    os.makedirs(day, exist_ok=True)
    with open(manifest, "w") as man:
        for i in range(1, count + 1):
            accession = f"{1000000000 + i % 977:010d}-24-{i:06d}"
            compressed = min(50_000, max(2_000, rng.lognormvariate(8.8, 0.8)))
            text_size = int(compressed * RATIO)
            head = (f"<FILING>{accession}.txt : 20240102\n"
                    f"<HEADER>\nACCESSION NUMBER:\t{accession}\n"
                    f"CONFORMED SUBMISSION TYPE:\t{rng.choice(['10-K', '10-Q', '8-K', '4', 'S-1'])}\n"
                    f"FILED AS OF DATE:\t20240102\n</HEADER>\n"
                    f"<DOCUMENT>\n<TYPE>MAIN\n<SEQUENCE>1\n<TEXT>\n")
            tail = "</TEXT>\n</DOCUMENT>\n</FILING>\n"
            with open(os.path.join(day, accession + ".sgml"), "w") as f:
                f.write(head + body(rng, vocab, text_size) + tail)
            man.write(json.dumps({"filingDate": DATE, "accession": accession},
                                 separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
