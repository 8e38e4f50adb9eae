// Reference server for the broadcast benchmark: the same fan-out as the service's, on `ws`.
// Every client message must be one JSON string; it goes to every client (the sender included)
// as JSON.stringify(text) + "\n". Anything else ends that client's connection.
// Usage: node node_broadcast_server.js [port]   (0 or absent: a free port; the port is printed)
'use strict';
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2] || 0);
const wss = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });

wss.on('connection', (socket) => {
  socket.on('message', (data) => {
    let text;
    try {
      text = JSON.parse(data.toString());
    } catch {
      socket.terminate();
      return;
    }
    if (text === null) text = '';
    if (typeof text !== 'string') {
      socket.terminate();
      return;
    }
    const wire = JSON.stringify(text) + '\n';
    for (const client of wss.clients) {
      if (client.readyState === client.OPEN) client.send(wire);
    }
  });
  socket.on('error', () => socket.terminate());
});

wss.on('listening', () => {
  process.stdout.write(`listening ${wss.address().port}\n`);
});

for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
