#!/usr/bin/python3
# An rk-http codec of its own and a scripted rk-http server, for the tests of our codec and
# client. It shares no code with the C++ side: only the wire description.
#
#   rkhttp_peer.py CONFIG cases IN OUT   decodes our packets and hellos, writes its own
#                                        (the line format is at run_cases)
#   rkhttp_peer.py CONFIG serve STEPS    one connection on 127.0.0.1, driven by STEPS
#
# CONFIG is JSON {"t0": [8 words], "t1": [8 words], "hx": hello constant}. STEPS is a JSON
# list run in order on the accepted connection ("PORT n" is printed once listening,
# "ACCEPTED" once the client is in):
#   ["hello", first, second]      our hello; second is the value our packets are masked with
#   ["expect_request"]            the client's hello and request: "REQUEST C method url
#                                 header body" (hex, "-" for empty), "BADHELLO x" first when
#                                 its hello does not echo our value
#   ["send", method, body_hex]    one packet
#   ["batch", [[method, body_hex], ...]]  packets in one send
#   ["announce", method, B, hex]  a head announcing B body bytes, then only hex's bytes
#   ["raw", hex]                  bytes as they are
#   ["bytewise"]                  from now on every byte in a send of its own
#   ["wait_signal"]               prints "WAITING", then waits for SIGUSR1
#   ["hold"]                      reads until the client closes: "CLIENT_CLOSED n" (bytes)
#   ["close"]                     closes the connection
# "DONE" when the steps are through.
import json
import os
import signal
import socket
import struct
import sys

METHODS = {"GET": 1, "POST": 2, "HEAD": 3, "PUT": 4, "DELETE": 5,
           "RESP_OK": 101, "RESP_ERR": 102, "RESP_HEADER": 103, "RESP_DATA": 104}
NAMES = {v: k for k, v in METHODS.items()}


def rotl(v, n):
    n %= 32
    return ((v << n) | (v >> (32 - n))) & 0xFFFFFFFF if n else v


class Codec:
    def __init__(self, cfg):
        self.t0 = cfg["t0"]
        self.t1 = cfg["t1"]
        self.hx = cfg["hx"]

    def mask(self, value, data):
        v = value & 0xFFFFFFFF
        t = self.t1 if v & 1 else self.t0
        stream = b"".join(struct.pack("<I", t[i] ^ rotl(v, 4 * i)) for i in range(8))
        tail = (v & 0xFF) ^ (t[(v >> 1) & 7] >> 24)
        whole = len(data) - len(data) % 4
        reps = stream * (whole // 32 + 1)
        head = (int.from_bytes(data[:whole], "little") ^
                int.from_bytes(reps[:whole], "little")).to_bytes(whole, "little")
        return head + bytes(b ^ tail for b in data[whole:])

    @staticmethod
    def find_url(header):
        at = 0
        while True:
            i = header.find(b"_url_=", at)
            if i < 0:
                return -1
            if i == 0 or header[i - 1:i] == b",":
                return i
            at = i + 1

    @staticmethod
    def escape(v):
        return v.replace(b",", b"%2C").replace(b"=", b"%3d")

    @staticmethod
    def unescape(v):
        out = b""
        i = 0
        while i < len(v):
            three = v[i:i + 3].lower()
            if three == b"%2c":
                out += b","
                i += 3
            elif three == b"%3d":
                out += b"="
                i += 3
            else:
                out += v[i:i + 1]
                i += 1
        return out

    def encode(self, value, method, url, header, body):
        if url:
            item = b"_url_=" + self.escape(url)
            i = self.find_url(header)
            if i < 0:
                header = item + b"," + header
            else:
                end = header.find(b",", i)
                header = header[:i] + item + (header[end:] if end >= 0 else b"")
        # "#n" stands for the raw code n, in the table or not.
        code = int(method[1:]) if method.startswith("#") else METHODS.get(method.upper(), 0)
        lengths = struct.pack(">HI", len(header), len(body))
        return (bytes([0xB1, code]) + self.mask(value, lengths) + self.mask(value, header) +
                self.mask(value, body))

    def head_length(self, value, data):
        """Total length once 8 bytes are there, 0 before, -1 for a wrong marker."""
        if len(data) < 8:
            return 0
        if data[0] != 0xB1:
            return -1
        h, b = struct.unpack(">HI", self.mask(value, data[2:8]))
        return 8 + h + b

    def decode(self, value, data):
        total = self.head_length(value, data)
        if total <= 0 or len(data) < total:
            return None
        h = struct.unpack(">H", self.mask(value, data[2:8])[:2])[0]
        header = self.mask(value, data[8:8 + h])
        body = self.mask(value, data[8 + h:total])
        url = b""
        i = self.find_url(header)
        if i >= 0:
            end = header.find(b",", i)
            url = self.unescape(header[i + 6:end if end >= 0 else len(header)]).strip()
            header = header[:i] + (header[end + 1:] if end >= 0 else b"")
        return {"method": NAMES.get(data[1], "NONE" if data[1] == 0 else "?"), "url": url,
                "header": header, "body": body, "length": total}

    def hello(self, first, second):
        digits = os.urandom(5)
        d = [0x30 + x % 10 for x in digits]
        return (bytes([0xC1, 0, 0]) + struct.pack(">I", first ^ self.hx) + bytes([d[0]]) +
                struct.pack(">I", second ^ self.hx) + bytes(d[1:]))

    def hello_decode(self, data):
        if len(data) < 16 or data[0] != 0xC1:
            return None
        return (struct.unpack(">I", data[3:7])[0] ^ self.hx,
                struct.unpack(">I", data[8:12])[0] ^ self.hx)


def unhex(field):
    return b"" if field == "-" else bytes.fromhex(field)


def hexed(data):
    return data.hex() if data else "-"


def run_cases(codec, path_in, path_out):
    """One case a line, our bytes in the last field:
         P key method url header body wire    ->  method url header body length wire
         H first second wire                  ->  first second wire
    Texts in hex, "-" for empty; "?" for what does not decode."""
    out = []
    with open(path_in) as f:
        for line in f:
            c = line.split()
            if not c:
                continue
            if c[0] == "H":
                got = codec.hello_decode(unhex(c[3]))
                mine = codec.hello(int(c[1]), int(c[2]))
                out.append("%s %s %s" % (got[0] if got else "?", got[1] if got else "?", mine.hex()))
                continue
            key = int(c[1])
            d = codec.decode(key, unhex(c[6]))
            mine = codec.encode(key, c[2], unhex(c[3]), unhex(c[4]), unhex(c[5]))
            if d is None:
                out.append("? ? ? ? ? %s" % mine.hex())
            else:
                out.append("%s %s %s %s %d %s" % (d["method"], hexed(d["url"]), hexed(d["header"]),
                                                  hexed(d["body"]), d["length"], mine.hex()))
    with open(path_out, "w") as f:
        f.write("\n".join(out) + "\n")


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve(codec, steps):
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", int(os.environ.get("RKHTTP_PEER_PORT", "0"))))
    srv.listen(4)
    say("PORT %d" % srv.getsockname()[1])
    conn, _ = srv.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    say("ACCEPTED")
    s_value = 0
    bytewise = False

    def send(data):
        if bytewise:
            for i in range(len(data)):
                conn.sendall(data[i:i + 1])
        else:
            conn.sendall(data)

    for step in steps:
        kind = step[0]
        if kind == "hello":
            s_value = step[2]
            send(codec.hello(step[1], step[2]))
        elif kind == "expect_request":
            hello = read_exact(conn, 16)
            got = codec.hello_decode(hello) if hello else None
            if got is None:
                say("NOHELLO")
                return
            if got[0] != s_value:
                say("BADHELLO %d" % got[0])
            c_value = got[1]
            data = b""
            while True:
                total = codec.head_length(c_value, data)
                if total < 0:
                    say("BADPACKET")
                    return
                if total > 0 and len(data) >= total:
                    break
                chunk = conn.recv(65536)
                if not chunk:
                    say("NOREQUEST")
                    return
                data += chunk
            d = codec.decode(c_value, data)
            say("REQUEST %d %s %s %s %s" % (c_value, d["method"], d["url"].hex() or "-",
                                            d["header"].hex() or "-", d["body"].hex() or "-"))
        elif kind == "send":
            send(codec.encode(s_value, step[1], b"", b"", bytes.fromhex(step[2])))
        elif kind == "batch":
            send(b"".join(codec.encode(s_value, m, b"", b"", bytes.fromhex(b)) for m, b in step[1]))
        elif kind == "announce":
            # A head announcing step[2] body bytes, then only the bytes of step[3].
            lengths = struct.pack(">HI", 0, step[2])
            send(bytes([0xB1, METHODS[step[1]]]) + codec.mask(s_value, lengths) +
                 codec.mask(s_value, bytes.fromhex(step[3])))
        elif kind == "raw":
            send(bytes.fromhex(step[1]))
        elif kind == "bytewise":
            bytewise = True
        elif kind == "wait_signal":
            say("WAITING")
            signal.sigwait({signal.SIGUSR1})
        elif kind == "hold":
            # Until the client closes; how many bytes it sent meanwhile.
            total = 0
            while True:
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                total += len(chunk)
            say("CLIENT_CLOSED %d" % total)
        elif kind == "close":
            break
    conn.close()
    say("DONE")


def main():
    codec = Codec(json.loads(sys.argv[1]))
    if sys.argv[2] == "cases":
        run_cases(codec, sys.argv[3], sys.argv[4])
    elif sys.argv[2] == "serve":
        serve(codec, json.loads(sys.argv[3]))


if __name__ == "__main__":
    main()
