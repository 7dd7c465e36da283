// A local HTTPS update service for the tests.
// Usage: node update_service.mjs <cert.pem> <key.pem> <routes.json> <requests.log>
// Prints "listening <port> <pid> <http port> <second port>" once it accepts connections: the
// same routes are also served in clear text on the http port, for tests of what the client
// refuses, and over HTTPS on the second port, for a test that must make a TLS connection that
// no earlier one of its process can have left a session to resume.
// Routes are read from routes.json on every request, so a test can change them between
// requests. A route is found by the full request target, else by its path, and says:
//   status, headers, body (text) or bodyFile, chunked (send the body in pieces),
//   stallAfter (send the head and this many body bytes, then nothing more).
// Every request is appended to requests.log as one JSON line before it is answered.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const [certPath, keyPath, routesPath, logPath] = process.argv.slice(2);

function answer(req, res) {
  fs.appendFileSync(logPath, JSON.stringify({ url: req.url, headers: req.headers }) + '\n');
  const routes = JSON.parse(fs.readFileSync(routesPath, 'utf8'));
  const route = routes[req.url] ?? routes[req.url.split('?')[0]];
  if (!route) {
    res.writeHead(404, { 'Content-Length': 0 });
    res.end();
    return;
  }
  const body = route.bodyFile
    ? fs.readFileSync(route.bodyFile)
    : Buffer.from(route.body ?? '', 'utf8');
  const headers = { ...(route.headers ?? {}) };
  if (route.stallAfter !== undefined) {
    res.writeHead(route.status ?? 200, headers);
    res.write(body.subarray(0, route.stallAfter));
    return;  // never ends: the client must give up on its own
  }
  if (route.chunked) {
    headers['Transfer-Encoding'] = 'chunked';
  } else if (!('Content-Length' in headers)) {
    headers['Content-Length'] = body.length;
  }
  res.writeHead(route.status ?? 200, headers);
  if (route.chunked) {
    const piece = Math.max(1, Math.ceil(body.length / 4));
    for (let at = 0; at < body.length; at += piece) {
      res.write(body.subarray(at, at + piece));
    }
  }
  res.end(route.chunked ? undefined : body);
}

const server = https.createServer(
  { cert: fs.readFileSync(certPath), key: fs.readFileSync(keyPath) },
  answer,
);
const plain = http.createServer(answer);
const second = https.createServer(
  { cert: fs.readFileSync(certPath), key: fs.readFileSync(keyPath) },
  answer,
);
for (const each of [server, plain, second]) {
  each.keepAliveTimeout = 1000;
}
server.listen(0, '127.0.0.1', () => {
  plain.listen(0, '127.0.0.1', () => {
    second.listen(0, '127.0.0.1', () => {
      const ports =
        `${server.address().port} ${process.pid} ${plain.address().port} ${second.address().port}`;
      process.stdout.write(`listening ${ports}\n`);
    });
  });
});
