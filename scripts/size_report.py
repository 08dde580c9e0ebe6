#!/usr/bin/env python3
"""size_report.py MAP [MAP...]: where the bytes of a Windows image go.

Reads the GNU ld link map that the Windows builds write beside each image
(unpack7z.dll.map, setup-stub.exe.map) and prints, per image:
  - the bytes per room: each folder of src/, setup/, and what is linked in
    from the C++ runtime (libstdc++), libgcc, winpthread, the MinGW C runtime
    and the import libraries, split into code, data and unwind tables;
  - the largest symbols;
  - every object taken from libstdc++, libgcc and winpthread, largest first.

Only sections that are stored in the file count (not .bss), before the
image's own section alignment and the relocations, so the rooms add up to a
little less than the stripped file. The map names global symbols only: a
file-local function counts with the global one before it, and code before
a section's first global symbol under the object's name in parentheses.
"""
import os
import re
import sys
from collections import defaultdict

TOP_SYMBOLS = 25

# Output section -> column.
COLUMNS = {
    ".text": "code",
    ".data": "data", ".rdata": "data", ".CRT": "data", ".tls": "data",
    ".eh_frame": "unwind", ".pdata": "unwind", ".xdata": "unwind",
    ".idata": "imports", ".edata": "imports", ".rsrc": "data",
}

INPUT_SECTION = re.compile(r"^ (\S+)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.*))?$")
CONTINUATION = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
SYMBOL = re.compile(r"^\s+0x([0-9a-f]+)\s{2,}(\S.*)$")
OUTPUT_SECTION = re.compile(r"^(\.\S+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+")


def room_of(path):
    """The room a linked file belongs to."""
    match = re.search(r"/(src/[^/]+)/", path)
    if match:
        return match.group(1)
    if "/setup/" in path:
        return "setup"
    archive = os.path.basename(path.split("(")[0])
    if archive.startswith("libstdc++"):
        return "libstdc++"
    if archive.startswith("libgcc"):
        return "libgcc"
    if archive.startswith(("libwinpthread", "libpthread")):
        return "winpthread"
    if archive in ("libmingw32.a", "libmingwex.a", "libmsvcrt.a", "libmoldname.a") or \
            archive.endswith(".o"):
        return "mingw crt"
    if archive.endswith(".a"):
        return "import libs"
    return "other"


def object_of(path):
    """libstdc++.a(eh_personality.o) -> libstdc++.a(eh_personality.o), paths cut."""
    if "(" in path:
        archive, member = path.split("(", 1)
        return os.path.basename(archive) + "(" + member
    return path


def parse(map_path):
    """Yields (column, room, object, size, [(address, symbol)], start) per input section."""
    with open(map_path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    try:
        first = lines.index("Linker script and memory map")
    except ValueError:
        sys.exit(f"{map_path}: not a GNU ld map")
    column = None
    pending = None  # an input section whose name stood alone on its line
    current = None
    for line in lines[first + 1:]:
        out = OUTPUT_SECTION.match(line)
        if out:
            if current:
                yield current
                current = None
            name = out.group(1)
            column = COLUMNS.get(name.split("$")[0])
            pending = None
            continue
        if column is None:
            continue
        if line.startswith(" *"):  # fill, or the script's own patterns
            continue
        section = INPUT_SECTION.match(line)
        if section and not line.startswith("  "):
            if current:
                yield current
                current = None
            if section.group(2) is None:
                pending = section.group(1)
                continue
            start, size, path = int(section.group(2), 16), int(section.group(3), 16), section.group(4)
            current = [column, room_of(path), object_of(path), size, [], start]
            pending = None
            continue
        if pending:
            cont = CONTINUATION.match(line)
            if cont:
                if current:
                    yield current
                start, size, path = int(cont.group(1), 16), int(cont.group(2), 16), cont.group(3)
                current = [column, room_of(path), object_of(path), size, [], start]
                pending = None
                continue
        symbol = SYMBOL.match(line)
        if symbol and current and not symbol.group(2).startswith("0x"):
            current[4].append((int(symbol.group(1), 16), symbol.group(2)))
    if current:
        yield current


def kib(n):
    return f"{n / 1024:7.1f}"


def report(map_path):
    image = map_path[:-4] if map_path.endswith(".map") else map_path
    rooms = defaultdict(lambda: defaultdict(int))
    objects = defaultdict(int)
    symbols = defaultdict(int)
    for column, room, obj, size, syms, start in parse(map_path):
        if size == 0:
            continue
        rooms[room][column] += size
        if room in ("libstdc++", "libgcc", "winpthread"):
            objects[(room, obj)] += size
        if column != "code":
            continue
        # A symbol runs to the next one in its section, the last to the section's end.
        syms = sorted(s for s in syms if start <= s[0] < start + size)
        if not syms:
            symbols[(f"({obj})", room)] += size
            continue
        if syms[0][0] > start:
            syms.insert(0, (start, f"({obj})"))
        for i, (address, name) in enumerate(syms):
            end = syms[i + 1][0] if i + 1 < len(syms) else start + size
            symbols[(name, room)] += end - address

    file_size = os.path.getsize(image) if os.path.exists(image) else None
    title = os.path.basename(image)
    if file_size is not None:
        title += f": {file_size} bytes ({file_size / 1024:.1f} KiB) stripped"
    print(f"## {title}\n")
    cols = ["code", "data", "unwind", "imports"]
    print(f"| {'room':<14} | " + " | ".join(f"{c:>7}" for c in cols) + f" | {'KiB':>7} |")
    print("|" + "-" * 16 + "|" + "|".join("-" * 9 for _ in cols) + "|" + "-" * 9 + "|")
    totals = defaultdict(int)
    order = sorted(rooms, key=lambda r: -sum(rooms[r].values()))
    for room in order:
        for c in cols:
            totals[c] += rooms[room][c]
        print(f"| {room:<14} | " + " | ".join(kib(rooms[room][c]) for c in cols) +
              f" | {kib(sum(rooms[room].values()))} |")
    print(f"| {'all':<14} | " + " | ".join(kib(totals[c]) for c in cols) +
          f" | {kib(sum(totals.values()))} |")

    print(f"\nlargest symbols (code, bytes):")
    for (name, room), size in sorted(symbols.items(), key=lambda kv: -kv[1])[:TOP_SYMBOLS]:
        print(f"  {size:7d}  {room:<12} {name[:110]}")

    print("\nfrom the C++ runtime, libgcc and winpthread (bytes, all sections):")
    if not objects:
        print("  nothing")
    for (room, obj), size in sorted(objects.items(), key=lambda kv: -kv[1]):
        print(f"  {size:7d}  {room:<11} {obj}")
    print()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for path in sys.argv[1:]:
        report(path)


if __name__ == "__main__":
    main()
