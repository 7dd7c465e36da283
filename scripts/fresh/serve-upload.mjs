// The update service of the runtime check: the upload folder that `make release` lays out,
// served over HTTPS as a static host serves it.
//   node serve-upload.mjs <port> <cert> <key> <site> <log>
// <site> is a link to the upload folder to serve, followed afresh for each request, so that the
// check moves the service to the next release by pointing the link elsewhere. The manifest,
// api/desktop/update, is served whatever the query; every other file by its path. Each request
// is appended to <log> as "<method> <path> <status> <body bytes>". Prints "listening" once it
// accepts connections on 127.0.0.1.
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const [port, cert, key, site, logFile] = process.argv.slice(2);

function answer(req, res, status, type, body) {
  fs.appendFileSync(logFile, `${req.method} ${req.url} ${status} ${body ? body.length : 0}\n`);
  res.writeHead(status, body ? { 'content-type': type, 'content-length': body.length } : {});
  res.end(body);
}

const server = https.createServer(
  { cert: fs.readFileSync(cert), key: fs.readFileSync(key) },
  (req, res) => {
    const { pathname } = new URL(req.url, 'https://127.0.0.1');
    const root = fs.realpathSync(site);
    const file = path.join(root, decodeURIComponent(pathname));
    if (req.method !== 'GET' || !file.startsWith(root + path.sep)) {
      answer(req, res, 404);
      return;
    }
    let body;
    try {
      body = fs.readFileSync(file);
    } catch {
      answer(req, res, 404);
      return;
    }
    const type = pathname === '/api/desktop/update' ? 'application/json' : 'application/octet-stream';
    answer(req, res, 200, type, body);
  },
);
server.on('error', (error) => {
  console.error(`update service: ${error.message}`);
  process.exit(1);
});
server.listen(Number(port), '127.0.0.1', () => console.log('listening'));
