// WebSocket echo peer for the server core's benchmark, on Debian's node-ws.
//   node ws_echo_bench.js server          -> an echo server on a free 127.0.0.1 port; prints it
//   node ws_echo_bench.js client URL N SIZE -> N echoes of SIZE-byte binary messages, one at a
//                                            time; prints the milliseconds they took, then
//                                            the median and 99th percentile round trip in us
'use strict';
const WebSocket = require('ws');

const mode = process.argv[2];
if (mode === 'server') {
  const wss = new WebSocket.Server({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
  wss.on('connection', (ws) => ws.on('message', (data, binary) => ws.send(data, { binary })));
  wss.on('listening', () => console.log(wss.address().port));
} else {
  const [url, n, size] = [process.argv[3], Number(process.argv[4]), Number(process.argv[5])];
  const payload = Buffer.alloc(size, 7);
  const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 0 });
  let left = n;
  let t0 = 0;
  let sent = 0n;
  const trips = new Float64Array(n);
  // A server that stops answering ends the run instead of hanging it.
  setTimeout(() => {
    console.log('timeout');
    process.exit(1);
  }, 120000);
  ws.on('open', () => {
    t0 = process.hrtime.bigint();
    sent = t0;
    ws.send(payload);
  });
  ws.on('message', (data) => {
    if (data.length !== size) {
      console.log('bad');
      process.exit(1);
    }
    const now = process.hrtime.bigint();
    trips[n - left] = Number(now - sent) / 1e3;
    if (--left === 0) {
      trips.sort();
      const at = (q) => trips[Math.min(n - 1, Math.floor(q * n))];
      console.log(Number(now - t0) / 1e6, at(0.5), at(0.99));
      ws.close();
      process.exit(0);
    }
    sent = process.hrtime.bigint();
    ws.send(payload);
  });
  ws.on('error', () => {
    console.log('error');
    process.exit(1);
  });
}
