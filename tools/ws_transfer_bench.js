// File-transfer peers for the WebSocket uploader's benchmark, on Debian's node-ws.
//   node ws_transfer_bench.js sink          -> a transfer server on a free 127.0.0.1 port
//                                              (prints it): authenticates, answers the query
//                                              with session 7, counts the data blocks, answers
//                                              the end block with "upload_finished" (and
//                                              prints the count)
//   node ws_transfer_bench.js client URL FILE -> uploads FILE the way the uploader does
//                                              (blocks of 64,832 bytes while at most 1,024,000
//                                              bytes wait); prints the milliseconds it took
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const MAGIC = 0x0988fb05;
const BLOCK = 64832;
const LIMIT = 1024000;

function block(sess, cmd, p1, data) {
  const b = Buffer.allocUnsafe(20 + data.length);
  b.writeUInt32LE(MAGIC, 0);
  b.writeUInt32LE(sess, 4);
  b.writeUInt8(cmd, 8);
  b.writeUInt8(0, 9);
  b.writeUInt16LE(data.length, 10);
  b.writeBigInt64LE(BigInt(p1), 12);
  data.copy(b, 20);
  return b;
}

const mode = process.argv[2];
if (mode === 'sink') {
  const wss = new WebSocket.Server({ host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: 0 });
  wss.on('connection', (ws) => {
    let got = 0;
    ws.on('message', (data, binary) => {
      if (!binary) {
        const m = JSON.parse(data.toString());
        if (m.cmd === 'ws_auth') ws.send(JSON.stringify({ cmd: 'ws_auth_ret', ret: 1 }));
        if (m.cmd === 'upload_query') {
          ws.send(JSON.stringify({ cmd: 'upload_query_ret', exists: 0, pos: 0, session_id: 7 }));
        }
        return;
      }
      if (data.length < 20 || data.readUInt32LE(0) !== MAGIC) return;
      const cmd = data.readUInt8(8);
      const n = data.readUInt16LE(10);
      if (cmd === 12) {
        if (Number(data.readBigInt64LE(12)) !== got) {
          console.log('out of order');
          process.exit(1);
        }
        got += n;
      }
      if (cmd === 13) {
        console.log(got);
        ws.send(JSON.stringify({ cmd: 'upload_finished', got }));
        got = 0;
      }
    });
  });
  wss.on('listening', () => console.log(wss.address().port));
} else {
  const [url, file] = [process.argv[3], process.argv[4]];
  const fd = fs.openSync(file, 'r');
  const size = fs.fstatSync(fd).size;
  const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 0 });
  let t0 = 0;
  let pos = 0;
  const buf = Buffer.allocUnsafe(BLOCK);
  setTimeout(() => {
    console.log('timeout');
    process.exit(1);
  }, 600000);
  // Sends while at most LIMIT bytes wait, then again once the socket has drained.
  function pump() {
    while (pos < size && ws.bufferedAmount < LIMIT) {
      const n = fs.readSync(fd, buf, 0, Math.min(BLOCK, size - pos), pos);
      ws.send(block(7, 12, pos, buf.subarray(0, n)));
      pos += n;
    }
    if (pos < size) {
      setImmediate(pump);
      return;
    }
    const ok = Buffer.from(JSON.stringify({ cmd: 'upload_ok', file_sum_size: size, file_date: '2026-01-01 00:00:00' }));
    ws.send(block(7, 13, 0, ok));
  }
  ws.on('open', () => {
    t0 = process.hrtime.bigint();
    ws.send(JSON.stringify({ cmd: 'ws_auth', key: 'k' }));
  });
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    if (m.cmd === 'ws_auth_ret') ws.send(JSON.stringify({ cmd: 'upload_query', file_sum_size: size, pos: 0 }));
    if (m.cmd === 'upload_query_ret') {
      const start = Buffer.from(JSON.stringify({ cmd: 'upload_start', file_sum_size: size, pos: 0 }));
      ws.send(block(7, 11, 0, start));
      pump();
    }
    if (m.cmd === 'upload_finished') {
      if (m.got !== size) {
        console.log('short');
        process.exit(1);
      }
      console.log(Number(process.hrtime.bigint() - t0) / 1e6);
      ws.close();
      process.exit(0);
    }
  });
  ws.on('error', () => {
    console.log('error');
    process.exit(1);
  });
}
