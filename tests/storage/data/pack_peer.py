#!/usr/bin/python3
"""An independent writer and checker of UI pack files.

  pack_peer.py write <pack> <name>=<source file>[=z] ...
      Writes a pack of the given entries in order; "=z" stores the entry as chunks of
      literal-only compressed pieces (a valid stream that uses no matches).
  pack_peer.py read <pack>
      Checks the header, the index, every head and the layout of the stored bytes, and
      prints one line per entry: hex(name) type size orig_size; then "ok <count>".
      Any fault is printed as "bad: ..." and the exit code is 1.
"""
import os
import struct
import sys

import xxhash

HEAD_SPACE = 1024
INDEX_END = 262144
REC = 140
PIECE = 32720


def char_len(name: bytes, i: int) -> int:
    """The length of the code page 936 character at name[i] (GB18030 four-byte forms too)."""
    c = name[i]
    if c < 0x81 or c == 0xFF or i + 1 >= len(name):
        return 1
    c2 = name[i + 1]
    if 0x30 <= c2 <= 0x39:
        if i + 3 < len(name) and 0x81 <= name[i + 2] <= 0xFE and 0x30 <= name[i + 3] <= 0x39:
            return 4
        return 1
    return 2 if 0x40 <= c2 <= 0xFE and c2 != 0x7F else 1


def normalise(name: bytes) -> bytes:
    """ASCII letters lowered and backslashes made slashes, character by character."""
    out = bytearray()
    i = 0
    while i < len(name):
        n = char_len(name, i)
        if n == 1:
            c = name[i]
            if 0x41 <= c <= 0x5A:
                c += 0x20
            if c == 0x5C:
                c = 0x2F
            out.append(c)
        else:
            out += name[i:i + n]
        i += n
    if not out.startswith(b"/"):
        out[0:0] = b"/"
    return bytes(out[:118])


def literal_stream(piece: bytes) -> bytes:
    n = len(piece)
    out = bytearray(struct.pack("<H", n))
    for i in range(0, n, 32):
        out += struct.pack("<I", 0)
        out += piece[i:i + 32]
    return bytes(out)


def write(pack, specs):
    index = bytearray()
    body = bytearray()
    for spec in specs:
        parts = spec.split("=")
        name, src = os.fsencode(parts[0]), parts[1]
        compress = len(parts) > 2 and parts[2] == "z"
        data = open(src, "rb").read()
        name = normalise(name)
        h = xxhash.xxh32(name, seed=0).intdigest()
        head_pos = INDEX_END + len(body)
        if compress:
            stored = bytearray()
            for i in range(0, len(data), PIECE):
                s = literal_stream(data[i:i + PIECE])
                stored += struct.pack("<H", len(s)) + s
            ftype = 11
        else:
            stored = data
            ftype = 0
        head = struct.pack("<I120sIIBBI2s", h, name, head_pos + REC, len(stored), ftype, 0, len(data), b"\0\0")
        assert len(head) == REC
        index += struct.pack("<III", h, head_pos, 0)
        body += head + stored
    header = bytearray(INDEX_END)
    header[0:7] = b"PKDBF\x04\x00"
    header[7:11] = struct.pack("<I", HEAD_SPACE + len(index))
    header[HEAD_SPACE:HEAD_SPACE + len(index)] = index
    with open(pack, "wb") as f:
        f.write(bytes(header) + bytes(body))


def read(pack):
    f = open(pack, "rb").read()
    bad = []
    if len(f) < INDEX_END:
        print("bad: shorter than the index region")
        return 1
    if f[0:7] != b"PKDBF\x04\x00":
        bad.append("magic")
    end = struct.unpack_from("<I", f, 7)[0]
    if end < HEAD_SPACE or end > INDEX_END or (end - HEAD_SPACE) % 12:
        print("bad: index end %d" % end)
        return 1
    if any(f[11:HEAD_SPACE]):
        bad.append("header not zero")
    if any(f[end:INDEX_END]):
        bad.append("index region not zero past its end")
    expect_head = INDEX_END
    count = 0
    for off in range(HEAD_SPACE, end, 12):
        h, pos, reserved = struct.unpack_from("<III", f, off)
        if reserved:
            bad.append("reserved word at %d" % off)
        if pos != expect_head:
            bad.append("head %d not where the last entry ended (%d)" % (pos, expect_head))
        hid, name, start, size, ftype, deleted, orig, unuse = struct.unpack_from("<I120sIIBBI2s", f, pos)
        nul = name.find(b"\0")
        raw = name[:nul] if nul >= 0 else name
        if nul < 0 or nul > 118 or any(name[nul:]):
            bad.append("name field of head %d" % pos)
        if not raw.startswith(b"/") or raw != normalise(raw):
            bad.append("name %r not normalised" % raw)
        if hid != h or h != xxhash.xxh32(raw, seed=0).intdigest():
            bad.append("hash of %r" % raw)
        if start != pos + REC or deleted or unuse != b"\0\0":
            bad.append("head fields of %r" % raw)
        if start + size > len(f):
            bad.append("stored bytes of %r past the end" % raw)
        if ftype == 0 and size != orig:
            bad.append("plain %r: size %d orig %d" % (raw, size, orig))
        elif ftype == 11:
            p, left, total = start, size, 0
            while left > 0:
                (n,) = struct.unpack_from("<H", f, p)
                (plain,) = struct.unpack_from("<H", f, p + 2)
                if plain & 0x8000:
                    plain = (plain & 0x7FFF) + (struct.unpack_from("<H", f, p + 4)[0] << 15)
                if plain > PIECE:
                    bad.append("%r: piece of %d bytes" % (raw, plain))
                total += plain
                p += 2 + n
                left -= 2 + n
            if left != 0 or total != orig:
                bad.append("%r: chunks do not add up (%d, %d of %d)" % (raw, left, total, orig))
        elif ftype not in (0, 11):
            bad.append("%r: type %d" % (raw, ftype))
        print("%s %d %d %d" % (raw.hex(), ftype, size, orig))
        expect_head = start + size
        count += 1
    if expect_head != len(f):
        bad.append("file ends at %d, entries at %d" % (len(f), expect_head))
    for b in bad:
        print("bad: " + b)
    if bad:
        return 1
    print("ok %d" % count)
    return 0


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3:])
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "read":
        return read(sys.argv[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
