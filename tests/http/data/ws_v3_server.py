# A python3-websockets server for the polled client's WebSocket tests: prints its port,
# echoes text and binary messages, and acts on a few commands. Debian's python3.
import asyncio

import websockets


async def handler(ws, path=None):
    async for msg in ws:
        if msg == "ping-me":
            waiter = await ws.ping(b"pp-payload")
            await asyncio.wait_for(waiter, 20)
            await ws.send("pong-ok")
        elif msg == "pong-me":
            await ws.pong(b"unasked")  # a Pong nobody asked for, then a message
            await ws.send("after-pong")
        elif msg == "frag":
            await ws.send(["fr", "ag", "ments"])
        elif msg == "close-me":
            await ws.close()
        else:
            await ws.send(msg)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, ping_interval=None) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
