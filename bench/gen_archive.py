#!/usr/bin/env python3
"""Writes a deterministic filing archive for bench/run.sh.

Usage: gen_archive.py DIR SEED GROUP=COUNT...

Each group gets COUNT filings (sgml-small: COUNT objects of at most 64 KiB),
so that a group of large objects need not be as long as one of small ones;
objects no group asks for are not written. Groups left out get none.

DIR/root is what the web server serves:
  DATE/ACCESSION.sgml.zst                      SGML text, one zstd frame
  DATE/ACCESSION.tar                           metadata.json, then 5-30 zstd members
  sec-filings/xbrl/DATE/ACCESSION.json.zst     XBRL facts, zstd JSON
DIR/manifests/GROUP.jsonl                      one manifest per benchmark group
DIR/targets/GROUP.tsv                          per request: path under root, first
                                               byte, last byte (or -), output path
DIR/sizes/GROUP.tsv                            per filing: bytes fetched, bytes
                                               stored decompressed, stored as fetched,
                                               documents
Groups: sgml, sgml-small (the SGML objects of at most 64 KiB), range, metadata,
submission, xbrl.

Compressing every object separately would take minutes, so a limited pool of
distinct blobs is compressed once (zstd CLI, level 3, two processes) and the
objects are copies of pool blobs; sizes are heavy-tailed because the pool's
sizes are quantiles of a log-normal law.
"""

import bisect
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys

SMALL_OBJECT = 64 * 1024
DATES = [f"2024-01-{d:02d}" for d in range(2, 32)]
FORMS = ["10-K", "10-Q", "8-K", "S-1", "DEF 14A", "4", "6-K", "20-F"]


class Text:
    """Word-level text with Zipf-distributed words, fast enough in pure Python:
    two random bytes pick one word from a 65536-entry table."""

    def __init__(self, rng):
        syll = ["al", "be", "con", "de", "ex", "fi", "ge", "in", "ment", "ly",
                "pro", "re", "sta", "tion", "ter", "un", "ver", "com", "port",
                "ance", "ing", "ed", "or", "ar", "ic", "ous", "ure", "at"]
        words = sorted({"".join(rng.choice(syll) for _ in range(rng.randint(1, 4)))
                        for _ in range(12000)})
        rng.shuffle(words)
        weights = [1.0 / (i + 1) ** 1.05 for i in range(len(words))]
        cum = []
        total = 0.0
        for w in weights:
            total += w
            cum.append(total)
        self.table = [words[min(bisect.bisect_left(cum, (k + 0.5) / 65536 * total),
                                len(words) - 1)] for k in range(65536)]
        self.rng = rng

    def word_list(self, n):
        idx = memoryview(self.rng.randbytes(2 * n)).cast("H")
        table = self.table
        return [table[i] for i in idx]

    def words(self, n):
        return " ".join(self.word_list(n))

    def numbers(self, n):
        r = self.rng.randbytes(4 * n)
        return [f"{v % 10 ** (2 + v % 8):,}" for v in memoryview(r).cast("I")]


class Stream:
    """Words and numbers drawn in bulk and handed out in slices: one Python
    call per paragraph or table row instead of one per word."""

    def __init__(self, t, n):
        self.rng = t.rng
        self.w = t.word_list(n)
        self.n = t.numbers(n // 4 + 64)
        self.wi = self.ni = 0

    def words(self, lo, hi):
        k = lo + int(self.rng.random() * (hi - lo + 1))
        i = self.wi
        self.wi = (i + k) % (len(self.w) - hi)
        return " ".join(self.w[i:i + k])

    def numbers(self, lo, hi):
        k = lo + int(self.rng.random() * (hi - lo + 1))
        i = self.ni
        self.ni = (i + k) % (len(self.n) - hi)
        return self.n[i:i + k]


def html_body(t, rng, target):
    s = Stream(t, target // 7 + 256)
    out = []
    size = 0
    styles = ['style="font-family:Times New Roman;font-size:10pt;margin:0pt"',
              'style="font-family:Arial;font-size:9pt;text-align:justify"',
              'style="margin-top:6pt;margin-bottom:0pt;text-indent:24pt"']
    while size < target:
        if rng.random() < 0.3:
            rows = []
            for _ in range(4 + int(rng.random() * 13)):
                cells = "".join([f'<td style="padding:0 4pt;text-align:right">{v}</td>'
                                 for v in s.numbers(2, 6)])
                rows.append(f'<tr><td style="padding-left:8pt">{s.words(2, 8)}</td>{cells}</tr>')
            chunk = ('<table style="border-collapse:collapse;width:100%">\n'
                     + "\n".join(rows) + "\n</table>\n")
        else:
            chunk = f"<p {styles[int(rng.random() * 3)]}>{s.words(30, 200)}.</p>\n"
        out.append(chunk)
        size += len(chunk)
    return "".join(out)


SGML_TAIL = "</body></html>\n</TEXT>\n</DOCUMENT>\n</SEC-DOCUMENT>\n"


def sgml_head(t, rng):
    """The SGML header and the opening of the one HTML document; the body
    and SGML_TAIL follow."""
    form = rng.choice(FORMS)
    return (f"<SEC-DOCUMENT>\n<SEC-HEADER>\nCONFORMED SUBMISSION TYPE:\t{form}\n"
            f"PUBLIC DOCUMENT COUNT:\t\t{rng.randint(1, 90)}\nFILER:\n\n\tCOMPANY DATA:\t\n"
            f"\t\tCOMPANY CONFORMED NAME:\t\t\t{t.words(3).upper()}\n</SEC-HEADER>\n"
            f"<DOCUMENT>\n<TYPE>{form}\n<SEQUENCE>1\n<FILENAME>main.htm\n<TEXT>\n<html><body>\n")


def sgml_text(t, rng, target):
    head = sgml_head(t, rng)
    return head + html_body(t, rng, target) + SGML_TAIL


def xml_text(t, target):
    n = target // 110 + 64
    w = t.word_list(3 * n)
    facts = [f'<us-gaap:{w[3 * k].capitalize()}{w[3 * k + 1].capitalize()} '
             f'contextRef="c-{v[-3:]}" unitRef="usd" decimals="-3">{v}'
             f"</us-gaap:{w[3 * k].capitalize()}{w[3 * k + 1].capitalize()}>\n"
             for k, v in enumerate(t.numbers(n))]
    return '<?xml version="1.0" encoding="utf-8"?>\n<xbrli:xbrl>\n' + "".join(facts) + "</xbrli:xbrl>\n"


def facts_json(t, target):
    n = target // 150 + 16
    w = t.word_list(2 * n)
    month = t.numbers(n)
    facts = [f'{{"concept":"us-gaap:{w[2 * k]}{w[2 * k + 1].capitalize()}","value":"{v}",'
             f'"unit":"USD","period":"2023-{int(month[k][-1]) % 9 + 1:02d}-01/2023-12-31",'
             f'"context":"c-{v[-3:]}","decimals":-3}}'
             for k, v in enumerate(t.numbers(n))]
    return '{"facts":[' + ",\n".join(facts) + '],"dei":{"entity":"' + t.words(3) + '"}}\n'


def quantile_sizes(rng, n, median, sigma, low, high, reach_cap):
    """n sizes at evenly spaced quantiles of a clipped log-normal law; with
    reach_cap the largest is the cap, so that the tail reaches it."""
    normal = statistics.NormalDist()
    sizes = [int(min(high, max(low, median * math.exp(sigma * normal.inv_cdf((i + 0.5) / n)))))
             for i in range(n)]
    if reach_cap:
        sizes[-1] = high
    rng.shuffle(sizes)
    return sizes


def compress_pool(tmp, raw):
    """Compresses each raw text with the zstd CLI, two processes at a time;
    returns the compressed bytes in the same order."""
    names = []
    for i, data in enumerate(raw):
        name = os.path.join(tmp, f"{i:05d}")
        with open(name, "wb") as f:
            f.write(data)
        names.append(name)
    half = (len(names) + 1) // 2
    procs = [subprocess.Popen(["zstd", "-q", "-3", "--rm", "--", *part])
             for part in (names[:half], names[half:]) if part]
    for p in procs:
        if p.wait() != 0:
            sys.exit("zstd failed")
    out = []
    for name in names:
        with open(name + ".zst", "rb") as f:
            out.append(f.read())
    return out


def tar_header(name, size):
    """A POSIX ustar header of a regular file."""
    h = bytearray(512)

    def put(off, text):
        b = text.encode()
        h[off:off + len(b)] = b
    put(0, name)
    put(100, "0000644\0")
    put(108, "0000000\0")
    put(116, "0000000\0")
    put(124, f"{size:011o}\0")
    put(136, f"{1704153600:011o}\0")
    put(148, " " * 8)
    put(156, "0")
    put(257, "ustar\x0000")
    put(265, "root")
    put(297, "root")
    put(148, f"{sum(h):06o}\0 ")
    return bytes(h)


def pad(n):
    return (512 - n % 512) % 512


def main():
    out, seed = sys.argv[1], int(sys.argv[2])
    groups = ["sgml", "sgml-small", "range", "metadata", "submission", "xbrl"]
    want = dict.fromkeys(groups, 0)
    for arg in sys.argv[3:]:
        g, _, n = arg.partition("=")
        if g not in want or not n.isdigit():
            sys.exit(f"gen_archive.py: bad GROUP=COUNT {arg!r}")
        want[g] = int(n)
    rng = random.Random(seed)
    t = Text(rng)
    tmp = out + ".pool"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)

    # Pools. Raw sizes are the compressed targets times the ratio that zstd -3
    # reaches on each kind of text (measured on this generator).
    n_sgml, n_member, n_xbrl = 320, 640, 256
    sgml_sizes = quantile_sizes(rng, n_sgml, 22_000, 1.4, 5_000, 5_000_000, True)
    member_sizes = quantile_sizes(rng, n_member, 4_000, 1.4, 300, 2_000_000, False)
    xbrl_sizes = quantile_sizes(rng, n_xbrl, 14_000, 1.2, 2_000, 3_000_000, False)
    raw = [sgml_text(t, rng, int(s * 4.3)).encode() for s in sgml_sizes]
    member_kind = []
    for s in member_sizes:
        r = rng.random()
        if r < 0.70:
            member_kind.append("htm")
            raw.append(("<html><body>\n" + html_body(t, rng, int(s * 4.3)) + "</body></html>\n").encode())
        elif r < 0.85:
            member_kind.append("xml")
            raw.append(xml_text(t, int(s * 5.5)).encode())
        elif r < 0.95:
            member_kind.append("jpg")
            raw.append(rng.randbytes(s))
        else:
            member_kind.append("txt")
            raw.append(t.words(int(s * 3.6) // 7).encode())
    raw += [facts_json(t, int(s * 6.0)).encode() for s in xbrl_sizes]
    raw_len = [len(r) for r in raw]
    blobs = compress_pool(tmp, raw)
    del raw
    sgml_pool = list(zip(blobs[:n_sgml], raw_len[:n_sgml]))
    member_pool = list(zip(blobs[n_sgml:n_sgml + n_member], raw_len[n_sgml:n_sgml + n_member],
                           member_kind))
    xbrl_pool = list(zip(blobs[n_sgml + n_member:], raw_len[n_sgml + n_member:]))

    os.makedirs(os.path.join(out, "manifests"))
    os.makedirs(os.path.join(out, "targets"))
    os.makedirs(os.path.join(out, "sizes"))
    man = {g: open(os.path.join(out, "manifests", g + ".jsonl"), "w") for g in groups}
    tgt = {g: open(os.path.join(out, "targets", g + ".tsv"), "w") for g in groups}
    siz = {g: open(os.path.join(out, "sizes", g + ".tsv"), "w") for g in groups}
    root = os.path.join(out, "root")

    have = dict.fromkeys(groups, 0)

    def take(g):
        """Counts one filing into g when g still wants one."""
        if have[g] >= want[g]:
            return False
        have[g] += 1
        return True

    span = max(want.values()) or 1
    i = -1
    while any(have[g] < want[g] for g in groups):
        i += 1
        date = DATES[min(len(DATES) - 1, i * len(DATES) // span)]
        cik = 1_000_000 + rng.randrange(900_000)
        acc = f"{cik:010d}-24-{i + 1:06d}"
        key = {"filingDate": date, "accession": acc}
        line = json.dumps(key, separators=(",", ":")) + "\n"
        ddir = os.path.join(root, date)
        os.makedirs(ddir, exist_ok=True)

        blob, rlen = rng.choice(sgml_pool)
        rel = f"{date}/{acc}.sgml.zst"
        into = [g for g in ("sgml", "sgml-small")
                if (g == "sgml" or len(blob) <= SMALL_OBJECT) and take(g)]
        if into:
            with open(os.path.join(root, rel), "wb") as f:
                f.write(blob)
        for g in into:
            man[g].write(line)
            tgt[g].write(f"{rel}\t-\t-\t{date}/{acc}.sgml.zst\n")
            siz[g].write(f"{len(blob)}\t{rlen}\t{len(blob)}\t1\n")

        if take("xbrl"):
            blob, rlen = rng.choice(xbrl_pool)
            rel = f"sec-filings/xbrl/{date}/{acc}.json.zst"
            os.makedirs(os.path.join(root, "sec-filings/xbrl", date), exist_ok=True)
            with open(os.path.join(root, rel), "wb") as f:
                f.write(blob)
            man["xbrl"].write(line)
            tgt["xbrl"].write(f"{rel}\t-\t-\t{date}/{acc}.json.zst\n")
            siz["xbrl"].write(f"{len(blob)}\t{rlen}\t{len(blob)}\t1\n")

        into = [g for g in ("submission", "metadata", "range") if take(g)]
        if not into:
            continue
        # Tar archive: metadata.json first, then the members.
        picks = rng.sample(range(n_member), rng.randint(5, 30))
        docs = [(f"{k + 1:04d}.{member_pool[p][2]}.zst", p) for k, p in enumerate(picks)]
        meta = json.dumps({
            "accession": acc, "filingDate": date, "cik": f"{cik:010d}",
            "formType": rng.choice(FORMS), "companyName": t.words(3).upper(),
            "documents": [{"name": n, "sequence": k + 1, "size": len(member_pool[p][0]),
                           "description": t.words(rng.randint(2, 6))}
                          for k, (n, p) in enumerate(docs)],
        }, indent=1).encode()
        parts = [tar_header("metadata.json", len(meta)), meta, bytes(pad(len(meta)))]
        offset = 512 + len(meta) + pad(len(meta))
        spans = []
        for name, p in docs:
            blob = member_pool[p][0]
            parts += [tar_header(name, len(blob)), blob, bytes(pad(len(blob)))]
            spans.append((offset + 512, len(blob), name, p))
            offset += 512 + len(blob) + pad(len(blob))
        parts.append(bytes(1024))
        rel = f"{date}/{acc}.tar"
        tar_bytes = b"".join(parts)
        with open(os.path.join(root, rel), "wb") as f:
            f.write(tar_bytes)

        if "submission" in into:
            man["submission"].write(line)
            tgt["submission"].write(f"{rel}\t-\t-\t{date}/{acc}.tar\n")
            raw_total = len(meta) + sum(member_pool[p][1] for _, p in docs)
            kept_total = len(meta) + sum(len(member_pool[p][0]) for _, p in docs)
            siz["submission"].write(
                f"{len(tar_bytes)}\t{raw_total}\t{kept_total}\t{len(docs) + 1}\n")

        if "metadata" in into:
            man["metadata"].write(line)
            tgt["metadata"].write(f"{rel}\t0\t511\t{date}/{acc}.head\n")
            tgt["metadata"].write(f"{rel}\t512\t{511 + len(meta)}\t{date}/{acc}/metadata.json\n")
            siz["metadata"].write(f"{512 + len(meta)}\t{len(meta)}\t{len(meta)}\t1\n")

        start, size, name, p = rng.choice(spans)
        if "range" in into:
            man["range"].write(json.dumps({**key, "start": start, "end": start + size,
                                           "filename": name}, separators=(",", ":")) + "\n")
            tgt["range"].write(f"{rel}\t{start}\t{start + size - 1}\t{date}/{acc}/{name}\n")
            siz["range"].write(f"{size}\t{member_pool[p][1]}\t{size}\t1\n")

    for files in (man, tgt, siz):
        for f in files.values():
            f.close()
    shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
