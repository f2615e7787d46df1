# A scripted WebSocket file-transfer server for the transfer clients' tests, on Debian's
# python3 with python3-websockets, bound to 127.0.0.1 (the library refuses unmasked client
# frames). One server serves a whole test program: each test names its run and script in
# the request headers "x-run" and "x-script" (a JSON object), and runs keep their state
# (connections, bytes received) apart. It prints its port, then one JSON line
# per thing it saw, each with the run's "id": {"t":"conn"}, {"t":"text","msg":...},
# {"t":"block","conn":n,...}, {"t":"bad",...} for a block the sink refuses, {"t":"done","size":n,
# "sha256":...} when an upload ends.
#
# Script keys (all optional):
#   key            the credential to accept ("ws_auth" "key" and the request's "key" header)
#   refuse_auth    answer every "ws_auth" with "ret":0
#   session        the session id given (default 7)
#   query_ret      "upload_query_ret" members for the first query (default exists 0);
#                  "no_answer" leaves the query unanswered; later queries get "exists":1
#                  with "pos" the bytes received in order so far
#   after_auth     a text sent right after the first "ws_auth_ret"
#   at_block       {"n": k, "send": {...}}: after the k-th data block of the first
#                  connection the object is sent; after an "upload_fail" that connection's
#                  later blocks are dropped, as a server whose store failed would
#   close_at_block {"n": k, "how": "frame" | "drop"}: after the k-th data block of the first
#                  connection that connection ends, with a close frame or by dropping the
#                  TCP connection without one
#   finished       members added to "upload_finished"
#   extract_ret    the "ret" a plain GET of "/extract/..." is answered with (default 1); such
#                  a GET names its run by its "token" header and is printed as
#                  {"t":"extract","path":...,"token":...,"area":...}
#   sink           the file received blocks are written into (at P1)
#   download       {"file": path, "bad": true, "fail_first": true, "fail_always": true,
#                  "stall": true, "close_after": k}: serves this file; with "bad" an
#                  out-of-range P1, an oversize data_len and a wrong magic come before the
#                  data; with "fail_first" the first "download_start" gets "download_fail"
#                  instead, with "fail_always" every one; with "stall" no data is sent; with
#                  "close_after" the first connection ends with a close frame after k blocks
# Texts the client sends that the server acts on besides the protocol: {"cmd":"say",
# "msg":{...}} has the server send that object; a "task_op" with "op":"abort" is answered
# with the same operation.
import asyncio
import hashlib
import http
import json
import os
import struct

import websockets

MAGIC = 0x0988FB05
runs = {}


def out(run, obj):
    obj["id"] = run
    print(json.dumps(obj, separators=(",", ":")), flush=True)


def block(sess, cmd, p1, data, data_len=None):
    n = len(data) if data_len is None else data_len
    return struct.pack("<IIBBHq", MAGIC, sess, cmd, 0, n, p1) + data


async def serve_download(ws, script, sess, start, conn):
    d = script["download"]
    with open(d["file"], "rb") as f:
        data = f.read()
    if d.get("bad"):
        await ws.send(block(sess, 22, len(data), b"x" * 10))           # past the end
        await ws.send(block(sess, 22, 0, b"y" * 10, data_len=5000))    # claims more than it holds
        await ws.send(block(sess, 22, -1, b"z" * 10))                  # before the start
        await ws.send(struct.pack("<IIBBHq", 0x12345678, sess, 22, 0, 10, 0) + b"w" * 10)
    pos = start
    sent = 0
    while pos < len(data):
        piece = data[pos:pos + 65000]
        await ws.send(block(sess, 22, pos, piece))
        pos += len(piece)
        sent += 1
        if sent == d.get("close_after") and conn == 1:
            await ws.close()
            return


async def handler(ws, path=None):
    run = ws.request_headers.get("x-run", "0")
    if run not in runs:
        runs[run] = {"conns": 0, "got": 0, "sha": hashlib.sha256(), "blocks": 0,
                     "script": json.loads(ws.request_headers.get("x-script", "{}"))}
    try:
        await session(ws, run, runs[run])
    except websockets.ConnectionClosed:
        pass  # the client closes without a close frame when it restarts


async def session(ws, run, state):
    script = state["script"]
    state["conns"] += 1
    conn = state["conns"]
    state["current"] = conn
    out(run, {"t": "conn", "n": conn, "key_header": ws.request_headers.get("key", "")})
    sess = int(script.get("session", 7))
    queries = 0
    failed = False
    async for msg in ws:
        if isinstance(msg, bytes):
            if conn != state["current"]:
                continue  # a connection the client has left behind: its last blocks are stale
            if len(msg) < 20:
                out(run, {"t": "bad", "why": "short"})
                continue
            flag, s, cmd, key, n, p1 = struct.unpack("<IIBBHq", msg[:20])
            payload = msg[20:]
            rec = {"t": "block", "conn": conn, "cmd": cmd, "sess": s, "key": key, "len": n, "p1": p1, "size": len(msg)}
            if cmd != 12:
                rec["json"] = payload.decode("utf-8", "replace")
            out(run, rec)
            if failed:
                continue
            if flag != MAGIC or s != sess or key != 0 or n != len(payload) or n > 65200:
                out(run, {"t": "bad", "why": "head"})
                continue
            if cmd == 12:
                if p1 != state["got"]:
                    out(run, {"t": "bad", "why": "p1", "want": state["got"], "p1": p1})
                    continue
                if "sink" in script:
                    with open(script["sink"], "r+b" if os.path.exists(script["sink"]) else "wb") as f:
                        f.seek(p1)
                        f.write(payload)
                state["sha"].update(payload)
                state["got"] += n
                state["blocks"] += 1
                at = script.get("at_block")
                if at and conn == 1 and state["blocks"] == at["n"]:
                    await ws.send(json.dumps(at["send"]))
                    failed = at["send"].get("cmd") == "upload_fail"
                cut = script.get("close_at_block")
                if cut and conn == 1 and state["blocks"] == cut["n"]:
                    state["current"] = 0  # whatever the client still sends on it is stale
                    if cut["how"] == "drop":
                        ws.transport.abort()
                    else:
                        await ws.close()
                    return
            elif cmd == 13:
                out(run, {"t": "done", "size": state["got"], "sha256": state["sha"].hexdigest()})
                fin = {"cmd": "upload_finished"}
                fin.update(script.get("finished", {}))
                await ws.send(json.dumps(fin))
            continue
        out(run, {"t": "text", "msg": msg})
        m = json.loads(msg)
        cmd = m.get("cmd")
        if cmd == "ws_auth":
            ok = not script.get("refuse_auth") and m.get("key") == script.get("key", m.get("key"))
            ok = ok and ws.request_headers.get("key", "") == m.get("key")
            await ws.send(json.dumps({"cmd": "ws_auth_ret", "ret": 1 if ok else 0}))
            if ok and "after_auth" in script and conn == 1:
                await ws.send(json.dumps(script["after_auth"]))
        elif cmd == "upload_query":
            queries += 1
            q = script.get("query_ret", {})
            if q == "no_answer":
                continue
            ret = {"cmd": "upload_query_ret", "session_id": sess}
            if conn == 1 and queries == 1:
                ret.update(q)
                if q.get("exists"):
                    state["got"] = int(q.get("pos", 0))
            else:
                ret.update({"exists": 1, "pos": state["got"]})
            await ws.send(json.dumps(ret))
        elif cmd == "download_query":
            size = len(open(script["download"]["file"], "rb").read())
            await ws.send(json.dumps({"cmd": "download_query_ret", "exists": 1, "ready": 1,
                                      "session_id": sess, "pos": m.get("file_pos", 0), "sum": size}))
        elif cmd == "download_start" and (script["download"].get("fail_always") or
                                          (script["download"].get("fail_first") and conn == 1)):
            await ws.send(json.dumps({"cmd": "download_fail"}))
        elif cmd == "download_start" and script["download"].get("stall"):
            pass
        elif cmd == "download_start":
            await serve_download(ws, script, sess, int(m.get("pos", 0)), conn)
        elif cmd == "say":
            await ws.send(json.dumps(m["msg"]))
        elif cmd == "task_op" and m.get("op") == "abort":
            await ws.send(json.dumps({"cmd": "task_op", "op": "abort"}))
        elif cmd == "download_finished":
            await ws.send(json.dumps({"cmd": "download_finished", "session_id": sess}))


async def plain_request(path, headers):
    # The extraction of an uploaded container: a plain GET, not a WebSocket.
    if not path.startswith("/extract/"):
        return None
    run = headers.get("token", "0")
    out(run, {"t": "extract", "path": path, "token": headers.get("token", ""), "area": headers.get("area", "")})
    script = runs.get(run, {}).get("script", {})
    body = json.dumps({"ret": script.get("extract_ret", 1)}).encode()
    return (http.HTTPStatus.OK, [("Content-Type", "application/json"), ("Content-Length", str(len(body)))], body)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, ping_interval=None,
                                process_request=plain_request) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
