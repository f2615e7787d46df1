# Scripted HTTP peer for the polled client's tests: prints its port, then answers each
# connection by the request's path. Runs under Debian's python3.
import socket
import sys
import threading
import time


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        part = conn.recv(65536)
        if not part:
            return None, b""
        data += part
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        part = conn.recv(65536)
        if not part:
            break
        rest += part
    return head.decode("latin-1"), rest


def answer(conn, head, body):
    line = head.split("\r\n")[0]
    path = line.split(" ")[1]
    if "/echo" in path:
        text = head.encode("latin-1") + b"\r\n\r\n" + body
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(text) + text)
    elif path == "/len":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
    elif path == "/close":
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nclose-delimited ")
        conn.sendall(b"body")
    elif path == "/extra":
        # 100 bytes announced, 200 sent.
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"a" * 100 + b"b" * 100)
    elif path == "/two-lengths":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello!!")
    elif path == "/resume-extra":
        # The bytes from the requested start of a 5,000-byte file, then 500 that are not.
        data = bytes(i % 251 for i in range(5000))
        start = 0
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "range":
                start = int(value.strip()[6:].split("-")[0])
        conn.sendall(b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-4999/5000\r\n"
                     b"Content-Length: %d\r\n\r\n" % (start, 5000 - start) + data[start:] + b"z" * 500)
    elif path == "/short":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b")
    elif path == "/chunked":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=1\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n")
    elif path == "/404":
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")
    elif path == "/404-split":
        # The error page in two pieces, the second well after the first.
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot ")
        time.sleep(0.3)
        conn.sendall(b"found")
    elif path == "/404-chunked":
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnot \r\n5\r\nfound\r\n0\r\n\r\n")
    elif path == "/404-chunked-cut":
        # The connection ends inside the second chunk.
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnot \r\n20\r\nfou")
    elif path == "/204":
        conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
        return True
    elif path.startswith("/r301"):
        conn.sendall(b"HTTP/1.1 301 Moved\r\nLocation: sub/../echo?a=%20b\r\nContent-Length: 0\r\n\r\n")
    elif path.startswith("/r302"):
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /echo\r\nContent-Length: 0\r\n\r\n")
    elif path.startswith("/r303"):
        conn.sendall(b"HTTP/1.1 303 See Other\r\nLocation: /echo\r\nContent-Length: 0\r\n\r\n")
    elif path.startswith("/r307"):
        conn.sendall(b"HTTP/1.1 307 Temporary\r\nLocation: /echo\r\nContent-Length: 0\r\n\r\n")
    elif path.startswith("/other"):
        port = int(path.split("=")[1])
        loc = "http://127.0.0.1:%d/echo" % port
        conn.sendall(("HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" % loc).encode())
    elif path.startswith("/loop"):
        n = int(path[5:] or "0")
        conn.sendall(("HTTP/1.1 302 Found\r\nLocation: /loop%d\r\nContent-Length: 0\r\n\r\n" % (n + 1)).encode())
    elif path == "/wrong-accept":
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: bm90IHRoZSByaWdodCB2YWx1ZQ==\r\n\r\nplain bytes")
    elif path == "/endless-head":
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + b"X-Pad: " + b"p" * 70000)
        conn.recv(1)
    else:
        conn.sendall(b"HTTP/1.1 500 Unknown\r\nContent-Length: 0\r\n\r\n")
    return True


def serve(conn):
    with conn:
        head, body = read_request(conn)
        if head is not None:
            answer(conn, head, body)
        conn.shutdown(socket.SHUT_WR)
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass


def main():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(128)
    print(s.getsockname()[1], flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
