#!/usr/bin/env python3
"""Writes the scale benchmark's archive and manifests.

Usage: make_jobs.py ROOT WORK COUNT

  ROOT/<date>/<accession>.sgml.zst  COUNT names, hard links to copies of
                                    WORK/tiny.sgml.zst (a file takes at most
                                    65000 links on ext4)
  WORK/tiny.jsonl                   COUNT jobs naming those objects
  WORK/404.jsonl                    COUNT jobs naming objects that do not exist
Dates spread the names over directories of 1000; every line is the plain
object form with a 10-byte date and a 20-byte accession. Smaller runs take
the first lines of these manifests.
"""

import os
import shutil
import sys

LINKS_PER_COPY = 60000


def main():
    root, work, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    tiny = os.path.join(work, "tiny.sgml.zst")
    with open(os.path.join(work, "tiny.jsonl"), "w") as ok, \
            open(os.path.join(work, "404.jsonl"), "w") as missing:
        for i in range(count):
            day = i // 1000
            date = f"{2000 + day // 336}-{1 + day % 336 // 28:02d}-{1 + day % 28:02d}"
            if i % 1000 == 0:
                os.makedirs(os.path.join(root, date), exist_ok=True)
            acc = f"{1 + i // 1000000:010d}-24-{i % 1000000:06d}"
            copy = f"{tiny}.{i // LINKS_PER_COPY}"
            if i % LINKS_PER_COPY == 0:
                shutil.copyfile(tiny, copy)
            os.link(copy, os.path.join(root, date, acc + ".sgml.zst"))
            ok.write(f'{{"filingDate":"{date}","accession":"{acc}"}}\n')
            missing.write(f'{{"filingDate":"{date}","accession":"{acc[:-1]}x"}}\n')


if __name__ == "__main__":
    main()
