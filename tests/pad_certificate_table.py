#!/usr/bin/env python3
"""Appends bytes to a signed image's certificate table, as anyone who can change the file can.

The table, its length fields and the image checksum lie outside what the signature hashes: the
bytes go behind the table's last entry, the security directory's size and that entry's own
length are raised by their count, and the checksum is computed anew, so that the file still
verifies.
"""
import argparse
import struct
import sys
from pathlib import Path

SECURITY_ENTRY = 4  # IMAGE_DIRECTORY_ENTRY_SECURITY


def directories_at(image: bytes) -> int:
    """The file offset of the image's data directories."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    magic = struct.unpack_from("<H", image, pe + 24)[0]
    return pe + 24 + (112 if magic == 0x20B else 96)


def checksum(image: bytes, field: int) -> int:
    """The image checksum: 16-bit words summed with their carries, the field itself as zero."""
    data = image[:field] + b"\0\0\0\0" + image[field + 4:]
    if len(data) % 2:
        data += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total & 0xFFFF) + len(image)


def pad(image: bytes, extra: bytes) -> bytes:
    """The image with extra at the end of its certificate table, which must end the file."""
    entry = directories_at(image) + 8 * SECURITY_ENTRY
    offset, length = struct.unpack_from("<II", image, entry)
    if offset == 0 or offset + length != len(image):
        raise ValueError("no certificate table at the end of the file")
    # The last WIN_CERTIFICATE entry: the entries follow each other, each aligned to 8 bytes.
    last = offset
    while True:
        size = struct.unpack_from("<I", image, last)[0]
        following = last + (size + 7) // 8 * 8
        if size == 0 or following >= offset + length:
            break
        last = following
    # The verifier checks that the entries' lengths, each rounded up to 8, add up to the table's.
    extra += b"\0" * (-len(extra) % 8)
    out = bytearray(image + extra)
    struct.pack_into("<I", out, entry + 4, length + len(extra))
    struct.pack_into("<I", out, last, len(out) - last)
    field = struct.unpack_from("<I", image, 0x3C)[0] + 24 + 64  # CheckSum, either kind
    struct.pack_into("<I", out, field, checksum(bytes(out), field))
    return bytes(out)


def main() -> int:
    """Writes OUT from IN with the bytes of EXTRA added to its table."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input", type=Path)
    parser.add_argument("output", type=Path)
    parser.add_argument("extra", type=Path, help="a file holding the bytes to add")
    args = parser.parse_args()
    try:
        args.output.write_bytes(pad(args.input.read_bytes(), args.extra.read_bytes()))
    except (OSError, ValueError, struct.error) as error:
        print(f"pad_certificate_table: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
