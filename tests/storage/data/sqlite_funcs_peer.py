#!/usr/bin/python3
"""Expected results of the SQL functions, from Python's own libraries.

Usage: sqlite_funcs_peer.py <clock ms>
Prints one "name<TAB>value" line per case. Local times use the zone offset in force now
(TZ from the environment), as a process does that takes its offset at start.
"""
import base64
import datetime
import hashlib
import sys

clock_ms = int(sys.argv[1])
offset = datetime.datetime.now().astimezone().utcoffset()
zone = datetime.timezone(offset)
epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def local_text(ms):
    t = epoch + datetime.timedelta(milliseconds=ms)
    return t.astimezone(zone).strftime("%Y-%m-%d %H:%M:%S")


def local_ms(text):
    t = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S").replace(tzinfo=zone)
    return (t - epoch) // datetime.timedelta(milliseconds=1)


def local_parts(ms):
    return (epoch + datetime.timedelta(milliseconds=ms)).astimezone(zone)


han = "\u4e2d\u6587\u7f16\u7801"  # four Han characters
out = {
    "offset_ms": int(offset.total_seconds() * 1000),
    "clock": clock_ms,
    "now": local_text(clock_ms),
    "dt_ms": local_ms("2024-01-02 03:04:05"),
    "from0": local_text(0),
    "year0": local_parts(0).year,
    "month_t": local_parts(1704164645123).month,
    "day_t": local_parts(1704164645123).day,
    "hour_t": local_parts(1704164645123).hour,
    "minute_t": local_parts(1704164645123).minute,
    "second_t": local_parts(1704164645123).second,
    "md5_empty": hashlib.md5(b"").hexdigest(),
    "md5_han": hashlib.md5(han.encode("gbk")).hexdigest(),
    "sha1_han": hashlib.sha1(han.encode("gbk")).hexdigest(),
    "sha2_han": hashlib.sha256(han.encode("gbk")).hexdigest(),
    "sha2_abc": hashlib.sha256(b"abc").hexdigest(),
    "b64_abc": base64.b64encode(b"abc").decode(),
    "b64_han_utf8": base64.b64encode(han.encode("utf-8")).decode(),
    "b64_han_gbk": base64.b64encode(han.encode("gbk")).decode(),
}
for k, v in out.items():
    print(f"{k}\t{v}")
