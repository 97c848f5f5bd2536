"""Lists tar files with Python's tarfile, as a second reader besides GNU tar.

Prints one line per member: name, type flag byte in hex, mode (octal), uid,
gid, mtime, size and the member's bytes in hex, separated by tabs. Given
several files, lists them in turn with an empty line between two files'
members. Any read error exits non-zero.
"""

import sys
import tarfile


def main(paths):
    for i, path in enumerate(paths):
        if i > 0:
            print()
        with tarfile.open(path, mode="r:", errorlevel=2) as archive:
            for member in archive:
                data = (archive.extractfile(member).read()
                        if member.isfile() else b"")
                fields = [member.name, member.type.hex(),
                          format(member.mode, "o"), member.uid, member.gid,
                          member.mtime, member.size, data.hex()]
                print("\t".join(str(f) for f in fields))


if __name__ == "__main__":
    main(sys.argv[1:])
