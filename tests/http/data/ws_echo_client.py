# A WebSocket client of python3-websockets against the server core's echo endpoint:
# text (with characters outside ASCII), binary messages around the 16-bit length form,
# a fragmented message, a message the server pushes by session id, ping and close.
# Prints "OK" when every echo matched, else the first mismatch; the exit code says the same.
import asyncio
import os
import sys

import websockets


async def main(port):
    url = "ws://127.0.0.1:%d/echo?sid=py" % port
    async with websockets.connect(url, max_size=None, compression=None, close_timeout=5) as ws:
        text = "hello \u4e2d\u6587"
        await ws.send(text)
        got = await ws.recv()
        if got != text:
            return "text: %r" % got
        for n in (125, 126, 65535, 65536, 70000):
            data = os.urandom(n)
            await ws.send(data)
            got = await ws.recv()
            if got != data:
                return "binary %d: %d bytes back" % (n, len(got))
        await ws.send(["frag-", "ments ", "joined"])
        got = await ws.recv()
        if got != "frag-ments joined":
            return "fragments: %r" % got
        await ws.send([b"\x01" * 40000, b"\x02" * 40000])
        got = await ws.recv()
        if got != b"\x01" * 40000 + b"\x02" * 40000:
            return "binary fragments: %d bytes back" % len(got)
        await ws.send("push")
        got = await ws.recv()
        if got != "pushed to py":
            return "push: %r" % got
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 10)
    return "OK"


if __name__ == "__main__":
    result = asyncio.run(main(int(sys.argv[1])))
    print(result)
    sys.exit(0 if result == "OK" else 1)
