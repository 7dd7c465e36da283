// A local HTTPS update service for the tests.
// Usage: node update_service.mjs <cert.pem> <key.pem> <routes.json> <requests.log>
// Prints "listening <port> <pid> <http port> <second port>" once it accepts connections: the
// same routes are also served in clear text on the http port, for tests of what the client
// refuses, and over HTTPS on the second port, for a test that must make a TLS connection that
// no earlier one of its process can have left a session to resume.
// Routes are read from routes.json on every request, so a test can change them between
// requests. A route is found by the full request target, else by its path, and says:
//   status, headers, body (text) or bodyFile, chunked (send the body in pieces),
//   stallAfter (send the head and this many body bytes, then nothing more),
//   ranges (answer "Range: bytes=<first>-" with 206, or 416 past the end, unless an If-Range
//     names another validator than the route's ETag or Last-Modified header: then the whole),
//   cutAt (send the body up to this byte of the whole file, then drop the connection),
//   sequence (a list of route fields that override the route's for its first, second, ...
//     request: e.g. two 503s before the body, or cuts at two places).
// The requests of a route are counted from when requests.log was last emptied.
// Every request is appended to requests.log as one JSON line before it is answered, and the
// body bytes each answer sent to requests.log.served as "<target> <bytes>".
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const [certPath, keyPath, routesPath, logPath] = process.argv.slice(2);

const counts = new Map();

function served(req, bytes) {
  fs.appendFileSync(`${logPath}.served`, `${req.url} ${bytes}\n`);
}

// The part of `whole` that a ranged route sends, with its status and headers.
function ranged(req, route, whole, headers) {
  headers['Accept-Ranges'] = 'bytes';
  const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
  const ifRange = req.headers['if-range'];
  const validators = [headers.ETag, headers['Last-Modified']].filter((v) => v !== undefined);
  if (!range || (ifRange !== undefined && !validators.includes(ifRange))) {
    return { status: route.status ?? 200, start: 0, body: whole };
  }
  const start = Number(range[1]);
  if (start >= whole.length) {
    headers['Content-Range'] = `bytes */${whole.length}`;
    return { status: 416, start, body: Buffer.alloc(0) };
  }
  headers['Content-Range'] = `bytes ${start}-${whole.length - 1}/${whole.length}`;
  return { status: 206, start, body: whole.subarray(start) };
}

function answer(req, res) {
  if ((fs.statSync(logPath, { throwIfNoEntry: false })?.size ?? 0) === 0) {
    counts.clear();
  }
  fs.appendFileSync(logPath, JSON.stringify({ url: req.url, headers: req.headers }) + '\n');
  const routes = JSON.parse(fs.readFileSync(routesPath, 'utf8'));
  const key = routes[req.url] ? req.url : req.url.split('?')[0];
  let route = routes[key];
  if (!route) {
    res.writeHead(404, { 'Content-Length': 0 });
    res.end();
    return;
  }
  const count = counts.get(key) ?? 0;
  counts.set(key, count + 1);
  if (route.sequence && count < route.sequence.length) {
    route = { ...route, ...route.sequence[count] };
  }
  const whole = route.bodyFile
    ? fs.readFileSync(route.bodyFile)
    : Buffer.from(route.body ?? '', 'utf8');
  const headers = { ...(route.headers ?? {}) };
  const part = route.ranges
    ? ranged(req, route, whole, headers)
    : { status: route.status ?? 200, start: 0, body: whole };
  const body = part.body;
  if (route.stallAfter !== undefined) {
    res.writeHead(part.status, headers);
    const sent = body.subarray(0, route.stallAfter);
    served(req, sent.length);
    res.write(sent);
    return;  // never ends: the client must give up on its own
  }
  if (route.cutAt !== undefined) {
    headers['Content-Length'] = body.length;
    res.writeHead(part.status, headers);
    const sent = body.subarray(0, Math.max(0, route.cutAt - part.start));
    served(req, sent.length);
    res.write(sent, () => res.socket?.destroy());
    return;
  }
  served(req, body.length);
  if (route.chunked) {
    headers['Transfer-Encoding'] = 'chunked';
  } else if (!('Content-Length' in headers)) {
    headers['Content-Length'] = body.length;
  }
  res.writeHead(part.status, headers);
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
