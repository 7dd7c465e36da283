// A local HTTPS update service, in one of two forms.
//   node update_service.mjs <port> <cert> <key> <package> <signature file> <version> <log>
//                           [<store folder> <index signature file>]
// announces one version with a package and its signature, and answers 204 to a client that
// already runs it. With a store folder and the index's signature, the announcement names the
// release's index too, and the store's index/, files/ and patches/ are served below /releases/.
//   node update_service.mjs <port> <cert> <key> --site <folder> <log>
// serves the manifests that the release tool wrote into <folder>, read afresh for each request
// so that a manifest written again is served at once: <folder>/manifest.json at
// /api/desktop/update, and <folder>/<channel>/manifest.json at /api/desktop/update/<channel>;
// and the folder's files by name (/pkg.tgz).
// Every answered request is appended to a log file as
// "<method> <url> <status> <body bytes> <request headers as JSON>".
// Prints "listening" once it accepts connections.
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const [port, cert, key, ...rest] = process.argv.slice(2);
const origin = `https://127.0.0.1:${port}`;
const siteMode = rest[0] === '--site';
const logFile = siteMode ? rest[2] : rest[3];

function answer(req, res, status, headers, body) {
  fs.appendFileSync(logFile, `${req.method} ${req.url} ${status} ${body ? body.length : 0} ` +
    `${JSON.stringify(req.headers)}\n`);
  res.writeHead(status, body ? { ...headers, 'content-length': body.length } : headers);
  res.end(body);
}

function sendFile(req, res, file, type) {
  if (fs.existsSync(file)) {
    answer(req, res, 200, { 'content-type': type }, fs.readFileSync(file));
  } else {
    answer(req, res, 404, {});
  }
}

function serveSite(site) {
  return (req, res) => {
    const url = new URL(req.url, origin);
    const channel = /^\/api\/desktop\/update(?:\/([a-z0-9][a-z0-9._-]*))?$/.exec(url.pathname);
    if (channel) {
      sendFile(req, res, path.join(site, channel[1] ?? '', 'manifest.json'), 'application/json');
    } else if (/^\/[\w-][\w.-]*$/.test(url.pathname)) {
      sendFile(req, res, path.join(site, url.pathname.slice(1)), 'application/octet-stream');
    } else {
      answer(req, res, 404, {});
    }
  };
}

function serveOne(pkg, sigFile, version, store, indexSigFile) {
  const signature = fs.readFileSync(sigFile).toString('base64');
  return (req, res) => {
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
      sendFile(req, res, pkg, 'application/octet-stream');
    } else if (store && /^\/releases\/(index|files|patches)\/[0-9a-f.-]+(json|zst)$/.test(url.pathname)) {
      sendFile(req, res, path.join(store, url.pathname.slice('/releases/'.length)),
        'application/octet-stream');
    } else {
      answer(req, res, 404, {});
    }
  };
}

const server = https.createServer(
  { cert: fs.readFileSync(cert), key: fs.readFileSync(key) },
  siteMode ? serveSite(rest[1]) : serveOne(...rest.slice(0, 3), ...rest.slice(4)),
);
server.on('error', (error) => {
  console.error(`update service: ${error.message}`);
  process.exit(1);
});
server.listen(Number(port), '127.0.0.1', () => console.log('listening'));
