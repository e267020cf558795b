"""The headers of the Windows program in front of a launcher's line: machine, subsystem and the
certificate table that a signature adds."""

from __future__ import annotations

import struct
from typing import BinaryIO, Optional, Tuple

# The PE machine field of each architecture, and the subsystem of a windowed program.
MACHINES = {0x8664: "x64", 0x014C: "x86", 0xAA64: "arm64"}
GUI_SUBSYSTEM = 2
# The PE optional header: where its data directories begin (PE32, PE32+), and the index of the
# security directory, whose entry holds the file position and size of the certificate table.
_DIRECTORIES = {0x10B: 96, 0x20B: 112}
_SECURITY = 4
# An end record's signature: a reader that searches the file's end for one could take one
# planted in the table, which the signature does not cover.
_END_RECORD = b"PK\x05\x06"
# How deep a signature's values may nest before it is taken for no signature: far beyond any
# real one, and a bound on the walk.
_BER_DEPTH = 32


def pe_signature_at(head: bytes) -> Optional[int]:
    """Where the PE signature stands in head, a program's first bytes; None for no program."""
    if len(head) < 0x40 or head[:2] != b"MZ":
        return None
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    return pe if head[pe:pe + 4] == b"PE\0\0" else None


def machine_and_subsystem(head: bytes) -> Optional[Tuple[int, int]]:
    """The machine and subsystem fields of the program whose first bytes head holds, or None."""
    pe = pe_signature_at(head)
    if pe is None or len(head) < pe + 0x5E:
        return None
    return struct.unpack_from("<H", head, pe + 4)[0], struct.unpack_from("<H", head, pe + 0x5C)[0]


def security_directory(file: BinaryIO) -> Optional[Tuple[int, int, int]]:
    """(position of the security directory entry, table position, table size) as the entry
    gives them, for a program that has a certificate table; else None."""
    file.seek(0)
    head = file.read(4096)
    pe = pe_signature_at(head)
    if pe is None or len(head) < pe + 24 + 2:
        return None
    optional = pe + 24
    directories = _DIRECTORIES.get(struct.unpack_from("<H", head, optional)[0])
    if directories is None or len(head) < optional + directories + 8 * (_SECURITY + 1):
        return None
    count = struct.unpack_from("<I", head, optional + directories - 4)[0]
    entry = optional + directories + 8 * _SECURITY
    position, size = struct.unpack_from("<II", head, entry)
    if count <= _SECURITY or size == 0:
        return None
    return entry, position, size


def certificate_table(file: BinaryIO) -> Optional[Tuple[int, int, int]]:
    """(position of the security directory entry, table position, table size) of a signed
    program, else None; the table's position is moved back over the zeros that the signing
    added to align it behind the archive's end record."""
    found = security_directory(file)
    if found is None:
        return None
    entry, position, size = found
    # The end record (22 bytes and its comment) and at most 7 zeros of alignment.
    window = min(position, 22 + 0xFFFF + 7)
    file.seek(position - window)
    before = file.read(window)
    record = before.rfind(_END_RECORD)
    if record >= 0 and record + 22 <= len(before):
        end = record + 22 + struct.unpack_from("<H", before, record + 20)[0]
        padding = len(before) - end
        if 0 <= padding < 8 and not before[end:].strip(b"\0"):
            return entry, position - padding, size + padding
    return entry, position, size


def _value_end(blob: bytes, at: int, depth: int) -> Optional[int]:
    """Where the encoded value at blob[at:] ends, its length definite (DER) or, in BER, written
    as indefinite and closed by an end-of-contents; None where blob does not hold one whole."""
    if depth > _BER_DEPTH or at + 2 > len(blob):
        return None
    head = at + 1
    if blob[at] & 0x1F == 0x1F:  # a tag number in the bytes that follow
        while head < len(blob) and blob[head] & 0x80:
            head += 1
        head += 1
    if head >= len(blob):
        return None
    first, head = blob[head], head + 1
    if first == 0x80:
        if not blob[at] & 0x20:  # only a constructed value may be of indefinite length
            return None
        while blob[head:head + 2] != b"\0\0":
            inner = _value_end(blob, head, depth + 1)
            if inner is None:
                return None
            head = inner
        return head + 2
    if first < 0x80:
        end = head + first
    else:
        count = first & 0x7F
        if not 1 <= count <= 4 or head + count > len(blob):
            return None
        end = head + count + int.from_bytes(blob[head:head + count], "big")
    return end if end <= len(blob) else None


def _der_length(blob: bytes) -> Optional[int]:
    """The length of the signature (a PKCS#7 SEQUENCE) that blob begins with, or None."""
    if len(blob) < 2 or blob[0] != 0x30:
        return None
    return _value_end(blob, 0, 0)


def archive_end(file: BinaryIO, size: int) -> int:
    """Where the archive must end: in front of a certificate table that ends the file (the
    signature covers nothing from there on), else at the file's end."""
    found = security_directory(file)
    if found is not None and 0 < found[1] and found[1] + found[2] == size:
        return found[1]
    return size


def table_findings(file: BinaryIO) -> Tuple[bool, int, bool]:
    """(signed, bytes of the certificate table past its signature blobs and their zero padding,
    whether the table holds an end record's signature): what the signature does not cover."""
    found = security_directory(file)
    if found is None:
        return False, 0, False
    _, position, size = found
    file.seek(position)
    table = file.read(size)
    extra, at = 0, 0
    while at < len(table):
        length = struct.unpack_from("<I", table, at)[0] if at + 8 <= len(table) else 0
        if length < 8 or at + length > len(table):
            extra += len(table) - at  # no entry's header, or one whose length runs past the table
            break
        content = table[at + 8:at + length]
        blob = _der_length(content)
        need = length if blob is None else 8 + blob
        if blob is None and content[:2] == b"\x30\x80":
            need = 8  # a signature of no length that ends where it cannot be found: none counted
        following = min(len(table), at + (length + 7) // 8 * 8)
        gap = table[at + need:following]
        # Entries stand 8-byte aligned: up to 7 zeros after a blob are the format's own.
        allowed = -need % 8
        extra += len(gap) - (0 if gap[:allowed].strip(b"\0") else min(allowed, len(gap)))
        at = following
    return True, extra, _END_RECORD in table
