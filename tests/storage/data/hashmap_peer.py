#!/usr/bin/python3
"""An independent reader and writer of the key-value map's file, for the tests.

  hashmap_peer.py read FILE SEED MULT    lists the live records, the later record of a key
                                          winning, and the deleted ones
  hashmap_peer.py write FILE SEED MULT   writes a file with garbage, duplicates, deleted
                                          and integer-keyed records, and lists what a
                                          reader must find in it

Lines: "S <key hex> <value hex> <integer value> <expiry>", "I <integer key> <value hex>
<integer value> <expiry>", "F <offset> <capacity>" (deleted records), sorted. SEED and MULT
are the scrambler's two words in hex.
"""
import struct
import sys

import xxhash

HEAD_SPACE = 131072
TAG_STR, TAG_INT = 0xFCAA, 0xFCAB
HEAD = struct.Struct("<HHIBBiiq10x")


def mask_of(length, bucket, seed, mult):
    m32 = 0xFFFFFFFF
    h = (seed + (length * mult)) & m32
    h ^= (bucket * 0x85EBCA77) & m32
    h ^= h >> 15
    h = (h * 0x2C1B3C6D) & m32
    h ^= h >> 12
    h = (h * 0x297A2D39) & m32
    h ^= h >> 15
    return h


def scramble(data, bucket, seed, mult):
    m = mask_of(len(data), bucket, seed, mult).to_bytes(4, "little")
    return bytes(b ^ m[i & 3] for i, b in enumerate(data))


def bucket_of(key):
    return xxhash.xxh32(key, seed=99).intdigest() & 0xFFFF


def read(path, seed, mult):
    data = open(path, "rb").read()
    live_s, live_i, free = {}, {}, []
    p = HEAD_SPACE
    while len(data) - p >= HEAD.size:
        tag, bucket, ikey, klen, deleted, cap, vlen, expiry = HEAD.unpack_from(data, p)
        end = p + HEAD.size + klen + 8 + cap
        if (tag not in (TAG_STR, TAG_INT) or deleted > 1 or cap < 0 or vlen < 0 or vlen > cap
                or vlen > 10000000 or end > len(data) or (tag == TAG_INT and bucket != 0)):
            p += 1
            continue
        kp = p + HEAD.size
        key = scramble(data[kp:kp + klen], bucket, seed, mult) if tag == TAG_STR else b""
        if tag == TAG_STR and key and bucket_of(key) != bucket:
            p += 1
            continue
        (ival,) = struct.unpack_from("<q", data, kp + klen)
        vp = kp + klen + 8
        if deleted:
            free.append((p, cap))
        else:
            value = scramble(data[vp:vp + vlen], bucket, seed, mult)
            if tag == TAG_STR and key:
                live_s[key] = (value, ival, expiry)
            elif tag == TAG_INT and ikey:
                live_i[ikey] = (value, ival, expiry)
        p = end
    return live_s, live_i, free


def record(seed, mult, key=b"", value=b"", ikey=0, ival=0, expiry=0, deleted=0, spare=64):
    tag = TAG_INT if ikey else TAG_STR
    bucket = 0 if ikey else bucket_of(key)
    head = HEAD.pack(tag, bucket, ikey, len(key), deleted, len(value) + spare, len(value), expiry)
    return (head + scramble(key, bucket, seed, mult) + struct.pack("<q", ival)
            + scramble(value, bucket, seed, mult) + bytes(spare))


def write(path, seed, mult):
    r = lambda **kw: record(seed, mult, **kw)
    body = b"".join([
        r(key=b"alpha", value=b"first"),
        b"\x00garbage\xaa\xfc\xab\xfc" * 3,
        r(key=b"beta", value=bytes(range(256)), ival=-5, expiry=4102444800000),
        r(key=b"gone", value=b"x", deleted=1),
        r(ikey=70000, value=b"int-keyed", ival=99),
        r(key=b"alpha", value=b"second", spare=0),
        b"\xaa\xfc" + b"\xff" * 40,  # a tag with a negative capacity
        r(key="\u4e2d".encode("utf-8"), value=b"wide"),
        r(key=b"tail", value=b"t"),
    ])
    with open(path, "wb") as f:
        f.write(bytes(HEAD_SPACE) + body)
    return read(path, seed, mult)


def main():
    cmd, path, seed, mult = sys.argv[1], sys.argv[2], int(sys.argv[3], 16), int(sys.argv[4], 16)
    live_s, live_i, free = (read if cmd == "read" else write)(path, seed, mult)
    lines = [f"S {k.hex()} {v.hex()} {iv} {e}" for k, (v, iv, e) in live_s.items()]
    lines += [f"I {k} {v.hex()} {iv} {e}" for k, (v, iv, e) in live_i.items()]
    lines += [f"F {p} {c}" for p, c in free]
    print("\n".join(sorted(lines)))


if __name__ == "__main__":
    main()
