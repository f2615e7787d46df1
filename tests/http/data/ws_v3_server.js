// A node ws server for the polled client's WebSocket tests: prints its port, echoes text
// and binary messages, and acts on the same commands as ws_v3_server.py.
const WebSocket = require('ws');

const wss = new WebSocket.Server({ host: '127.0.0.1', port: 0 }, () => {
  console.log(wss.address().port);
});
wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? null : data.toString();
    if (text === 'ping-me') {
      ws.once('pong', (p) => ws.send(p.toString() === 'pp-payload' ? 'pong-ok' : 'pong-bad'));
      ws.ping('pp-payload');
    } else if (text === 'pong-me') {
      ws.pong('unasked');  // a Pong nobody asked for, then a message
      ws.send('after-pong');
    } else if (text === 'frag') {
      ws.send('fr', { fin: false });
      ws.send('ag', { fin: false });
      ws.send('ments', { fin: true });
    } else if (text === 'close-me') {
      ws.close();
    } else {
      ws.send(data, { binary: isBinary });
    }
  });
});
