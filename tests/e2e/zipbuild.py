"""ZIP archives written byte by byte, so a test can give the agent exactly the
entries it wants: any name, stored, deflate or zstd data, Unix modes and
symbolic-link entries (Python's zipfile writes no zstd entries)."""

import struct
import subprocess
import zlib

STORED, DEFLATE, ZSTD = 0, 8, 93


def _compress(method: int, data: bytes) -> bytes:
    if method == STORED:
        return data
    if method == DEFLATE:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == ZSTD:
        return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, stdout=subprocess.PIPE,
                              check=True).stdout
    raise ValueError(method)


def build_zip(entries) -> bytes:
    """entries: (name, data, method=STORED, mode=0o100644) tuples; a mode of
    0o120777 makes a symbolic-link entry whose data is the link's target.
    A text name is written as UTF-8 with the UTF-8 flag; a bytes name as
    given, without the flag (a reader takes it for CP437)."""
    out = bytearray()
    central = bytearray()
    for e in entries:
        name, data = e[0], e[1]
        if isinstance(name, bytes):
            raw_name, flags = name, 0
        else:
            raw_name, flags = name.encode(), 0x0800
        method = e[2] if len(e) > 2 else STORED
        mode = e[3] if len(e) > 3 else (0o40755 if raw_name.endswith(b"/") else 0o100644)
        if isinstance(data, str):
            data = data.encode()
        comp = _compress(method, data)
        crc = zlib.crc32(data) & 0xFFFFFFFF
        version = 63 if method == ZSTD else 20
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, method, 0, 0x21, crc,
                           len(comp), len(data), len(raw_name), 0) + raw_name + comp
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0300 | version, version, flags,
                               method, 0, 0x21, crc, len(comp), len(data), len(raw_name), 0, 0, 0,
                               0, (mode << 16) & 0xFFFFFFFF, offset) + raw_name
    cd_offset = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                       cd_offset, 0)
    return bytes(out)


def zeros_zip(entries) -> bytes:
    """Deflate entries of zero bytes, (name, size) pairs: a few KiB per
    hundred MiB that they unpack to. Sizes are declared truly."""
    out = bytearray()
    central = bytearray()
    chunk = bytes(1 << 20)
    for name, size in entries:
        raw_name = name.encode()
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        parts = []
        crc = 0
        left = size
        while left > 0:
            piece = chunk[:min(left, len(chunk))]
            parts.append(c.compress(piece))
            crc = zlib.crc32(piece, crc)
            left -= len(piece)
        parts.append(c.flush())
        comp = b"".join(parts)
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0x0800, DEFLATE, 0, 0x21, crc & 0xFFFFFFFF,
                           len(comp), size, len(raw_name), 0) + raw_name + comp
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314, 20, 0x0800, DEFLATE, 0, 0x21,
                               crc & 0xFFFFFFFF, len(comp), size, len(raw_name), 0, 0, 0, 0,
                               (0o100644 << 16) & 0xFFFFFFFF, offset) + raw_name
    cd_offset = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                       cd_offset, 0)
    return bytes(out)
