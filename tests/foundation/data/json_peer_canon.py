#!/usr/bin/env python3
"""Reads each JSON file named on the command line with python's json module and prints
"name<TAB>dump", where dump is the canonical form that yq_json_v2_peers_test writes for
our own trees. Two rules of our document model are applied to python's tree first: a null
is never stored (array elements and members holding null disappear), and keys that differ
only in ASCII letter case are one member (the last value and spelling win). A file python
rejects prints "name<TAB>error".
"""
import json
import sys


def fold(key):
    return "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in key)


def model(v):
    if isinstance(v, list):
        return [model(x) for x in v if x is not None]
    if isinstance(v, tuple):  # object pairs
        members = []
        for k, x in v:
            members = [(a, b) for a, b in members if fold(a) != fold(k)]
            if x is not None:
                members.append((k, model(x)))
        return dict(members)
    return v


def raw(s):
    return s.encode("utf-8", "surrogatepass")


def dump(v):
    if v is None:
        return "n"
    if v is True:
        return "t"
    if v is False:
        return "f"
    if isinstance(v, int):
        return "i%d" % v
    if isinstance(v, float):
        return "d%.17g" % v
    if isinstance(v, str):
        return "s" + raw(v).hex()
    if isinstance(v, list):
        return "[" + ",".join(dump(x) for x in v) + "]"
    items = sorted(v.items(), key=lambda kv: raw(kv[0]))
    return "{" + ",".join(raw(k).hex() + ":" + dump(x) for k, x in items) + "}"


def main():
    for path in sys.argv[1:]:
        name = path.rsplit("/", 1)[-1]
        try:
            with open(path, "rb") as f:
                text = f.read().decode("utf-8")
            tree = json.loads(text, object_pairs_hook=tuple)
            print("%s\t%s" % (name, dump(model(tree))))
        except (ValueError, UnicodeDecodeError):
            print("%s\terror" % name)


main()
