// The reference of bench_realtime_sockets: a plain broadcast server on
// Debian's node-ws. GET /api/ws upgrades; a socket that sends
// {"type":"subscribe"} joins the one room. PUT /<name> writes the body to
// a file in DIR and then tells every member {"type":"change",...}.
//   node realtime_reference.js PORT DIR     prints "ready" once it listens
const http = require('http');
const fs = require('fs');
const path = require('path');
const { WebSocketServer } = require('ws');

const [port, dir] = [Number(process.argv[2]), process.argv[3]];
const room = new Set();
const server = http.createServer((req, res) => {
  const name = path.basename(decodeURIComponent(req.url));
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    fs.writeFile(path.join(dir, name), Buffer.concat(chunks), (err) => {
      res.writeHead(err ? 500 : 201).end();
      if (err) return;
      const msg = JSON.stringify({ type: 'change', path: 'Files://bench', action: 'upload', name });
      for (const ws of room) ws.send(msg);
    });
  });
});
const wss = new WebSocketServer({ server, path: '/api/ws', maxPayload: 65536 });
wss.on('connection', (ws) => {
  ws.on('message', (data) => {
    try { if (JSON.parse(data).type === 'subscribe') room.add(ws); } catch (e) { /* ignored */ }
  });
  ws.on('close', () => room.delete(ws));
});
server.listen(port, '127.0.0.1', () => console.log('ready'));
