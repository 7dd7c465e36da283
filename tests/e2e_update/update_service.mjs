// A local HTTPS update service: announces one version with a package and its signature, and
// answers 204 to a client that already runs it. Every request is appended to a log file.
//   node update_service.mjs <port> <cert> <key> <package> <signature file> <version> <log>
// Prints "listening" once it accepts connections.
import fs from 'node:fs';
import https from 'node:https';

const [port, cert, key, pkg, sigFile, version, logFile] = process.argv.slice(2);
const signature = fs.readFileSync(sigFile).toString('base64');

const server = https.createServer(
  { cert: fs.readFileSync(cert), key: fs.readFileSync(key) },
  (req, res) => {
    fs.appendFileSync(logFile, `${req.method} ${req.url}\n`);
    const url = new URL(req.url, `https://127.0.0.1:${port}`);
    if (url.pathname === '/api/desktop/update') {
      if (url.searchParams.get('current') === version) {
        res.writeHead(204);
        res.end();
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(
        JSON.stringify({
          version,
          notes: 'test release',
          pub_date: '2026-12-01T12:00:00Z',
          url: `https://127.0.0.1:${port}/pkg.tgz`,
          signature,
        }),
      );
    } else if (url.pathname === '/pkg.tgz') {
      const body = fs.readFileSync(pkg);
      res.writeHead(200, {
        'content-type': 'application/octet-stream',
        'content-length': body.length,
      });
      res.end(body);
    } else {
      res.writeHead(404);
      res.end();
    }
  },
);
server.on('error', (error) => {
  console.error(`update service: ${error.message}`);
  process.exit(1);
});
server.listen(Number(port), '127.0.0.1', () => console.log('listening'));
