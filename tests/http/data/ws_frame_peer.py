#!/usr/bin/python3
# A WebSocket frame echo over TCP on 127.0.0.1, with python3-websockets' own frame parser
# and writer. Prints the port it listens on, then serves connections one after another.
# The first byte of a connection names the role of the other end: "M" (it sends masked
# frames, as a client does: they are parsed as a server would and echoed unmasked) or "U"
# (it sends unmasked frames: parsed as a client would and echoed masked). Each frame is
# echoed once parsed; a close frame is echoed and ends the connection. A frame the parser
# refuses ends the connection without an answer, the reason on stderr.
import socket
import sys

from websockets.exceptions import ProtocolError
from websockets.frames import Frame, Opcode


def serve(conn):
    def read_exact(n):
        buf = bytearray()
        while len(buf) < n:
            chunk = conn.recv(min(n - len(buf), 1 << 20))
            if not chunk:
                raise EOFError("connection closed")
            buf += chunk
        return bytes(buf)
        yield  # a generator that never waits: the socket blocks instead

    role = conn.recv(1)
    if role not in (b"M", b"U"):
        return
    masked = role == b"M"
    while True:
        parser = Frame.parse(read_exact, mask=masked, max_size=None)
        try:
            next(parser)
        except StopIteration as done:
            frame = done.value
        except (EOFError, ConnectionError):
            return
        except ProtocolError as e:
            print("refused:", e, file=sys.stderr, flush=True)
            return
        conn.sendall(frame.serialize(mask=not masked))
        if frame.opcode == Opcode.CLOSE:
            return


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    print(srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        with conn:
            serve(conn)


if __name__ == "__main__":
    main()
