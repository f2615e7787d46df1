# A raw-socket client for the server core's tests, under Debian's python3: for each case named
# on the command line, on a connection of its own, writes the request bytes in the pieces
# given (each its own segment: no delay, a pause between), reads until the server ends the
# connection and prints "<case>|<status line>|<answers>|<end>".
import socket
import sys
import time


CASES = {
    "pieces": [b"GE", b"T /a HTT", b"P/1.1\r\nHost: x\r", b"\n\r\n"],
    "lf-lf": [b"GET /a HTTP/1.1\nHost: x\n\n"],
    "lower-get": [b"get /a HTTP/1.1\r\n\r\n"],
    "mkcol": [b"MKCOL /a HTTP/1.1\r\nHost: x\r\n\r\n"],
    "trace": [b"TRACE /a HTTP/1.1\r\nHost: x\r\n\r\n"],
    "proppatch": [b"PROPPATCH /p HTTP/1.1\r\nContent-Length: 4\r\n\r\n", b"<a/>"],
    "pipelined": [b"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"],
    "long-head": [b"GET /a HTTP/1.1\r\nX-Long: " + b"a" * (70 * 1024)],
    "upgrade": [b"GET /u HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"],
    "boom": [b"GET /boom HTTP/1.1\r\n\r\n"],  # the test's hook throws for this one
    # A second request after the answer: never answered, the connection goes.
    "second": [b"GET /a HTTP/1.1\r\n\r\n", None, b"GET /b HTTP/1.1\r\n\r\n"],
}


def read_to_end(s):
    out = b""
    while True:
        try:
            part = s.recv(65536)
        except ConnectionResetError:
            return out, "reset"
        if not part:
            return out, "eof"
        out += part


T0 = time.monotonic()


def run(port, case):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    got = b""
    for i, piece in enumerate(CASES[case]):
        if piece is None:
            # Read the answer up to the server's end of output first.
            got, _ = read_to_end(s)
            continue
        if i:
            time.sleep(0.02)
        try:
            s.sendall(piece)
        except OSError:
            break
    more, end = read_to_end(s)
    s.close()
    got += more
    status = got.split(b"\r\n", 1)[0].decode("latin-1") if got else "-"
    print("%s|%s|%d|%s" % (case, status, got.count(b"HTTP/1.1 "), end), flush=True)


for name in sys.argv[2:]:
    run(int(sys.argv[1]), name)
