#!/usr/bin/env python3
"""Reads a program's version resource with wrestool (icoutils) and checks it.

    version_resource.py PROGRAM.exe VERSION DESCRIPTION

The resource is parsed as Windows lays it out: nested blocks of (length,
value length, type, UTF-16 key, padding to 32 bits, value, children).
"""
import struct
import subprocess
import sys


def aligned(offset):
    return (offset + 3) & ~3


def parse_block(data, offset):
    """One block at `offset`: (key, value bytes, value is text, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    at = offset + 6
    key_end = at
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at:key_end].decode("utf-16-le")
    at = aligned(key_end + 2)
    size = value_length * 2 if kind == 1 else value_length
    value = data[at:at + size]
    at = aligned(at + size)
    children = []
    while at < end:
        child = parse_block(data, at)
        children.append(child)
        at = aligned(at + child[4])
    return key, value, kind == 1, children, length


def strings(root):
    """The StringFileInfo values of every language table."""
    out = {}
    for key, _, _, tables, _ in root[3]:
        if key != "StringFileInfo":
            continue
        for _, _, _, entries, _ in tables:
            for name, value, _, _, _ in entries:
                out[name] = value.decode("utf-16-le").rstrip("\0")
    return out


def main():
    program, version, description = sys.argv[1:4]
    name = program.replace("\\", "/").rsplit("/", 1)[-1]
    raw = subprocess.run(["wrestool", "--raw", "-x", "-t", "16", program],
                         check=True, capture_output=True).stdout
    if not raw:
        print(f"{name}: no version resource", file=sys.stderr)
        return 1
    root = parse_block(raw, 0)
    failures = []
    if root[0] != "VS_VERSION_INFO":
        failures.append(f"root block {root[0]!r}")
    # VS_FIXEDFILEINFO: signature, struct version, file version MS and LS.
    signature, _, ms, ls = struct.unpack_from("<IIII", root[1])
    numbers = [int(n) for n in version.split(".")] + [0]
    if signature != 0xFEEF04BD or [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF] != numbers[:4]:
        failures.append(f"fixed file version {ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}")
    expected = {
        "ProductName": "Velquin Backup",
        "ProductVersion": version,
        "FileVersion": version,
        "CompanyName": "Velquin",
        "FileDescription": description,
        "OriginalFilename": name,
    }
    found = strings(root)
    for key, want in expected.items():
        if found.get(key) != want:
            failures.append(f"{key}: {found.get(key)!r}, expected {want!r}")
    for failure in failures:
        print(f"{name}: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
