#!/usr/bin/env python3
"""Replays strace logs of runs and checks that what each event names was
durable before the event was printed.

Usage: durability_trace.py FORM TRACE STDOUT [TRACE STDOUT ...]
  FORM    "plain" (documents as files) or "tar" (documents in batches)
  TRACE   written by `strace -f -y -qq -s 8 -o TRACE -e trace=CALLS`, CALLS
          the ones the test lists
  STDOUT  the run's standard output

Several runs into one output directory, one after the other, are replayed
as one history: what an earlier run left unsynced stays so for the next.

Durability follows the POSIX rule. A write's bytes survive a power cut once
a sync of the file (fsync, fdatasync) or of the file system (syncfs) was
entered after the write returned, and has returned. A name (a file created,
a rename's target, a directory made) survives once a sync of its directory
(fsync) or of the file system was entered after the call that made it
returned, and has returned. One file system is assumed.

Order is the log's: a call is entered at its line, or at its
"<unfinished ...>" line, and has returned at its line, or at its
"<... resumed>" line.

Checks:
- every rename onto a name that does not start with "." finds every write
  to the file durable; in the tar form the file has a header written;
- tar form: every header write (512 bytes) finds the data of its entry (the
  write 512 bytes past it) durable;
- every "complete" event, when its write to fd 1 is entered, names durable
  output. Plain form: each path is a file whose writes are durable, and every
  name made by the run on the way to it (the file's, new directories') is
  durable. Tar form: events come in the order of the entries' data writes
  (one document per filing); event k names the batch that holds entry k,
  whose header write is durable, and so is every name on the way to the
  batch.

Prints each violation and a summary line; exits 1 on a violation.
"""

import json
import os
import re
import sys

WHOLE = re.compile(r"^(\d+) +(\w+)\((.*)\) += (.*)$")
UNFINISHED = re.compile(r"^(\d+) +(\w+)\((.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+) +<\.\.\. (\w+) resumed>(.*)\) += (.*)$")
FD = re.compile(r"^(-?\d+|AT_FDCWD)(?:<(.*)>)?(?:\(deleted\))?$")
HEADER = 512


def split_args(text):
    """Top-level comma-separated arguments of a call."""
    args, depth, quoted, escaped, start = [], 0, False, False, 0
    for i, c in enumerate(text):
        if quoted:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "[{(<":
            depth += 1
        elif c in "]})>":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
    args.append(text[start:].strip())
    return args


def unquote(arg):
    assert arg.startswith('"') and arg.endswith('"'), arg
    return arg[1:-1].encode("latin-1").decode("unicode_escape")


class File:
    def __init__(self, path):
        self.path = path
        self.writes = []  # return positions
        self.synced = -1  # entry position of the latest returned sync
        # Tar form: [header offset, return position of the header write,
        # index in `writes` of the data write] of each entry.
        self.entries = []


class Replay:
    def __init__(self, form):
        self.form = form
        self.files = {}  # path -> File
        self.made = {}  # name -> return position of the call that made it
        self.dir_synced = {}  # directory -> entry position of its latest sync
        self.fs_synced = -1
        self.violations = []
        self.counts = {"events": 0, "renames": 0, "headers": 0}
        self.runs = []  # (first position, trace file name) of each run

    def start_run(self, pos, trace_name, stdout):
        """Begins, at `pos`, the trace of a run that printed `stdout`."""
        self.runs.append((pos, trace_name))
        self.cwd = None
        self.entries = []  # tar form: (File, entry) in data-write order
        # Events by the offset of their first byte on fd 1.
        self.events, offset = {}, 0
        for line in stdout.splitlines(keepends=True):
            self.events[offset] = json.loads(line)
            offset += len(line.encode())
        self.stdout_size = offset
        self.out_offset = 0
        self.complete_seen = 0

    def end_run(self):
        if self.out_offset != self.stdout_size:
            self.violations.append(
                "%s: the trace wrote %d bytes to fd 1, standard output has %d"
                % (self.runs[-1][1], self.out_offset, self.stdout_size))

    def fail(self, pos, message):
        first, name = next(r for r in reversed(self.runs) if r[0] <= pos)
        self.violations.append("%s:%d: %s" % (name, pos - first + 1, message))

    # Paths

    def resolve(self, path, base=None):
        if not os.path.isabs(path):
            base = base or self.cwd
            if base is None:
                raise ValueError("relative path %r before the cwd is known" %
                                 path)
            path = os.path.join(base, path)
        return os.path.normpath(path)

    def fd_path(self, arg):
        m = FD.match(arg)
        if not m:
            raise ValueError("not a descriptor: %r" % arg)
        if m.group(1) == "AT_FDCWD" and m.group(2):
            self.cwd = m.group(2)
        return m.group(2)

    def file(self, path):
        if path not in self.files:
            self.files[path] = File(path)
        return self.files[path]

    # Durability

    def data_durable(self, file, returned):
        return returned < max(file.synced, self.fs_synced)

    def all_durable(self, file):
        return all(self.data_durable(file, w) for w in file.writes)

    def unsynced_names(self, path):
        """The names on the way to `path` that were made and not yet made
        durable."""
        pending = []
        while path != os.path.dirname(path):
            made = self.made.get(path)
            parent = os.path.dirname(path)
            if made is not None and made >= max(self.dir_synced.get(parent, -1),
                                                self.fs_synced):
                pending.append(path)
            path = parent
        return pending

    # Calls

    def on_entry(self, pos, name, args):
        """Checks made when a call is entered."""
        if name in ("rename", "renameat", "renameat2"):
            src, dst = self.rename_paths(name, args)
            if os.path.basename(dst).startswith("."):
                return
            self.counts["renames"] += 1
            file = self.files.get(src)
            if file and not self.all_durable(file):
                self.fail(pos, "%s renamed over %s before its data was synced"
                          % (src, dst))
            if self.form == "tar" and file and not any(
                    e[1] is not None for e in file.entries):
                self.fail(pos, "%s named %s without an entry" % (src, dst))
        elif name in ("pwritev", "pwrite64") and self.form == "tar":
            path = self.fd_path(args[0])
            size, offset = self.write_span(name, args)
            if size == HEADER and path in self.files:
                self.counts["headers"] += 1
                file = self.files[path]
                entry = next((e for e in file.entries if e[0] == offset), None)
                data = file.writes[entry[2]] if entry else None
                if data is None or not self.data_durable(file, data):
                    self.fail(pos, "header at %d of %s written before its "
                              "data was synced" % (offset, path))
        elif name == "write" and args[0].startswith("1<"):
            self.on_event(pos)

    def on_event(self, pos):
        event = self.events.get(self.out_offset)
        if event is None or event.get("type") != "complete":
            return
        self.counts["events"] += 1
        k = self.complete_seen
        self.complete_seen += 1
        for path in event["paths"]:
            path = self.resolve(path)
            if self.form == "plain":
                file = self.files.get(path)
                if file is None:
                    self.fail(pos, "event names %s, never written" % path)
                    continue
                if not self.all_durable(file):
                    self.fail(pos, "event names %s before its data was "
                              "synced" % path)
            else:
                if k >= len(self.entries):
                    self.fail(pos, "event %d names %s, but only %d entries "
                              "were written" % (k + 1, path, len(self.entries)))
                    continue
                file, entry = self.entries[k]
                if file.path != path:
                    self.fail(pos, "event %d names %s, its entry is in %s" %
                              (k + 1, path, file.path))
                if entry[1] is None or not self.data_durable(file, entry[1]):
                    self.fail(pos, "event %d names %s before the header of "
                              "its entry was written and synced" % (k + 1,
                                                                   path))
            for name in self.unsynced_names(path):
                self.fail(pos, "event names %s before the name %s was synced"
                          % (path, name))

    def on_return(self, pos, entered, name, args, result):
        """Effects of a call that returned `result` (None when unknown)."""
        ok = result is not None and result >= 0
        if name == "write" and args[0].startswith("1<"):
            if ok:
                self.out_offset += result
            return
        if not ok:
            return
        if name in ("pwritev", "pwrite64", "write", "ftruncate"):
            path = self.fd_path(args[0])
            if not path or not path.startswith("/"):
                return  # sockets, pipes, event descriptors
            file = self.file(path)
            file.writes.append(pos)
            if self.form == "tar" and name != "ftruncate" and name != "write":
                size, offset = self.write_span(name, args)
                if size == HEADER:
                    for e in file.entries:
                        if e[0] == offset:
                            e[1] = pos
                elif offset >= HEADER:
                    entry = [offset - HEADER, None, len(file.writes) - 1]
                    file.entries.append(entry)
                    self.entries.append((file, entry))
        elif name in ("fsync", "fdatasync"):
            path = self.fd_path(args[0])
            if path in self.files:
                self.files[path].synced = max(self.files[path].synced, entered)
            self.dir_synced[path] = max(self.dir_synced.get(path, -1), entered)
        elif name in ("syncfs", "sync"):
            self.fs_synced = max(self.fs_synced, entered)
        elif name in ("openat", "open", "creat"):
            if name == "openat":
                base, path, flags = self.fd_path(args[0]), args[1], args[2]
            else:
                base, path = None, args[0]
                flags = "O_CREAT" if name == "creat" else args[1]
            if "O_CREAT" in flags:
                path = self.resolve(unquote(path), base)
                if path not in self.files:
                    self.files[path] = File(path)
                    self.made[path] = pos
        elif name in ("mkdir", "mkdirat"):
            base = self.fd_path(args[0]) if name == "mkdirat" else None
            path = self.resolve(unquote(args[1 if base else 0]), base)
            self.made[path] = pos
        elif name in ("rename", "renameat", "renameat2"):
            src, dst = self.rename_paths(name, args)
            file = self.files.pop(src, None)
            self.files.pop(dst, None)
            if file:
                file.path = dst
                self.files[dst] = file
            self.made.pop(src, None)
            self.made[dst] = pos
        elif name in ("unlink", "unlinkat"):
            if name == "unlink":
                path = self.resolve(unquote(args[0]))
            else:
                path = self.resolve(unquote(args[1]), self.fd_path(args[0]))
            self.files.pop(path, None)
            self.made.pop(path, None)

    def rename_paths(self, name, args):
        if name == "rename":
            return self.resolve(unquote(args[0])), self.resolve(unquote(args[1]))
        return (self.resolve(unquote(args[1]), self.fd_path(args[0])),
                self.resolve(unquote(args[3]), self.fd_path(args[2])))

    @staticmethod
    def write_span(name, args):
        """(bytes asked for, offset) of a positioned write."""
        if name == "pwrite64":
            return int(args[2]), int(args[3])
        if args[1].endswith(", ...]"):
            raise ValueError("iovec array cut short: raise strace's -s")
        sizes = re.findall(r"iov_len=(\d+)", args[1])
        return sum(int(s) for s in sizes), int(args[3])


def parse_result(text):
    m = re.match(r"-?\d+", text)
    return int(m.group(0)) if m else None


def main(form, *runs):
    replay = Replay(form)
    pos = 0  # position in the history of all runs
    for trace_path, stdout_path in zip(runs[::2], runs[1::2]):
        with open(stdout_path, encoding="utf-8") as f:
            replay.start_run(pos, os.path.basename(trace_path), f.read())
        with open(trace_path, encoding="latin-1") as f:
            lines = f.read().splitlines()
        pending = {}  # tid -> (entry position, call name, argument text)
        for line in lines:
            m = WHOLE.match(line)
            if m and not line.endswith("<unfinished ...>"):
                tid, name, args, result = m.groups()
                args = split_args(args)
                replay.on_entry(pos, name, args)
                replay.on_return(pos, pos, name, args, parse_result(result))
            elif m := UNFINISHED.match(line):
                tid, name, args = m.groups()
                pending[tid] = (pos, name, args)
                replay.on_entry(pos, name, split_args(args))
            elif m := RESUMED.match(line):
                tid, name, rest, result = m.groups()
                entered, name, args = pending.pop(tid)
                replay.on_return(pos, entered, name, split_args(args + rest),
                                 parse_result(result))
            pos += 1
        replay.end_run()
    for v in replay.violations:
        print(v)
    print("checked %(events)d events, %(renames)d renames, %(headers)d "
          "headers" % replay.counts)
    return 1 if replay.violations else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
