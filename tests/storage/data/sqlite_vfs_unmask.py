#!/usr/bin/python3
"""Unmasks a file written through the scrambled SQLite file system.

Usage: sqlite_vfs_unmask.py <masked file> <plain file> <key hex> <constant byte hex>

mask(o) = T[o % 4096] ^ byte (o % 8) of G(o // 4096), where T is the little-endian bytes
of the words mix(seed * 1024 + i), i = 0..511, G(n) = mix((n * 0x100000001B3 + seed) ^
0xD1B54A32D192ED03), seed = key << 8 | constant byte, all arithmetic modulo 2^64.
"""
import struct
import sys

M = (1 << 64) - 1


def mix(z):
    z = (z + 0x9E3779B97F4A7C15) & M
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
    return z ^ (z >> 31)


src, dst, key, const = sys.argv[1], sys.argv[2], int(sys.argv[3], 16), int(sys.argv[4], 16)
seed = (key << 8) | const
table = b"".join(struct.pack("<Q", mix((seed * 1024 + i) & M)) for i in range(512))
data = bytearray(open(src, "rb").read())
for block in range((len(data) + 4095) // 4096):
    g = struct.pack("<Q", mix(((block * 0x100000001B3 + seed) & M) ^ 0xD1B54A32D192ED03))
    base = block * 4096
    for j in range(min(4096, len(data) - base)):
        data[base + j] ^= table[j] ^ g[j & 7]
open(dst, "wb").write(bytes(data))
