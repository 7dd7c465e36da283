// A local HTTPS update service: announces one version with a package and its signature, and
// answers 204 to a client that already runs it. With a store folder and the index's signature,
// the announcement names the release's index too, and the store's index/, files/ and patches/
// are served below /releases/. Every answered request is appended to a log file as
// "<method> <url> <status> <body bytes>".
//   node update_service.mjs <port> <cert> <key> <package> <signature file> <version> <log>
//                           [<store folder> <index signature file>]
// Prints "listening" once it accepts connections.
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const [port, cert, key, pkg, sigFile, version, logFile, store, indexSigFile] =
  process.argv.slice(2);
const signature = fs.readFileSync(sigFile).toString('base64');
const origin = `https://127.0.0.1:${port}`;

function answer(req, res, status, headers, body) {
  fs.appendFileSync(logFile, `${req.method} ${req.url} ${status} ${body ? body.length : 0}\n`);
  res.writeHead(status, body ? { ...headers, 'content-length': body.length } : headers);
  res.end(body);
}

const server = https.createServer(
  { cert: fs.readFileSync(cert), key: fs.readFileSync(key) },
  (req, res) => {
    const url = new URL(req.url, origin);
    if (url.pathname === '/api/desktop/update') {
      if (url.searchParams.get('current') === version) {
        answer(req, res, 204, {});
        return;
      }
      const manifest = {
        version,
        notes: 'test release',
        pub_date: '2026-12-01T12:00:00Z',
        url: `${origin}/pkg.tgz`,
        signature,
        // As qel-ai-release manifest --package states it: the client holds the download to it.
        size: fs.statSync(pkg).size,
      };
      if (store) {
        manifest.index = {
          url: `${origin}/releases/index/${version}.json`,
          signature: fs.readFileSync(indexSigFile).toString('base64'),
        };
      }
      answer(req, res, 200, { 'content-type': 'application/json' },
        Buffer.from(JSON.stringify(manifest)));
    } else if (url.pathname === '/pkg.tgz') {
      const body = fs.readFileSync(pkg);
      answer(req, res, 200, { 'content-type': 'application/octet-stream' }, body);
    } else if (store && /^\/releases\/(index|files|patches)\/[0-9a-f.-]+(json|zst)$/.test(url.pathname)) {
      const file = path.join(store, url.pathname.slice('/releases/'.length));
      if (fs.existsSync(file)) {
        answer(req, res, 200, { 'content-type': 'application/octet-stream' }, fs.readFileSync(file));
      } else {
        answer(req, res, 404, {});
      }
    } else {
      answer(req, res, 404, {});
    }
  },
);
server.on('error', (error) => {
  console.error(`update service: ${error.message}`);
  process.exit(1);
});
server.listen(Number(port), '127.0.0.1', () => console.log('listening'));
