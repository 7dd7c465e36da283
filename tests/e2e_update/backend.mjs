// Test backend for the update run. It serves a page on a free loopback port and announces it,
// appends what it sees to the file named by E2E_BACKEND_LOG (its start with the version and
// folders it was given, every line on its input, the pending update's file in the data folder
// when an update is ready, its end), and asks for the installation once, when it is told that
// the version in E2E_INSTALL (default 1.6.0) is ready. It ends on "quit" or at the end of its
// input. With E2E_TIMES set it appends "<pid> start <epoch ms>" there as it starts.
// E2E_INSTALL=none: it never asks by itself. E2E_NO_READY=<version>: the backend of that version
// never gives its ready line. E2E_COMMANDS: a folder whose files it takes (in name order,
// removing each; names beginning with "." are not yet written) and writes to its output line
// by line, logging "out <line>": the run's way to have it ask for a check or an install.
// E2E_HELD=<version>: the page of that version's backend asks for an image, a font and a
// script under /held/, whose requests it never answers: it logs "held <path>" as each comes,
// and "let go <path>" when the web view closes the connection.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';

const logFile = process.env.E2E_BACKEND_LOG;
const log = (text) => fs.appendFileSync(logFile, `${process.pid} ${text}\n`);

log(`start ${process.env.QEL_VERSION} ${process.env.QEL_APP_DIR} ${process.ppid}`);
if (process.env.E2E_TIMES) {
  fs.appendFileSync(process.env.E2E_TIMES, `${process.pid} start ${Date.now()}\n`);
}
const wanted = `update-ready ${process.env.E2E_INSTALL || '1.6.0'}`;

const holds = process.env.E2E_HELD === process.env.QEL_VERSION;
const heldParts =
  '<style>@font-face { font-family: held; src: url(/held/font.woff2); } ' +
  'body { font-family: held; }</style><img src="/held/image.png"><script src="/held/script.js"></script>';
const held = [];
const server = http.createServer((req, res) => {
  if (req.url.startsWith('/held/')) {
    log(`held ${req.url}`);
    held.push(res);
    req.socket.on('close', () => log(`let go ${req.url}`));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  const parts = holds ? heldParts : '';
  res.end(`<!doctype html><title>backend ${process.env.QEL_VERSION}</title><p>running${parts}`);
});
server.listen(0, '127.0.0.1', () => {
  if (process.env.E2E_NO_READY === process.env.QEL_VERSION) {
    log('no ready line');
    return;
  }
  process.stdout.write(`QEL_READY http://127.0.0.1:${server.address().port}/\n`);
});

const commands = process.env.E2E_COMMANDS;
if (commands) {
  setInterval(() => {
    for (const name of fs.readdirSync(commands).filter((n) => !n.startsWith('.')).sort()) {
      // Taken by renaming, so that of two backends (one ending, one starting) one alone has it.
      const file = path.join(commands, `.${process.pid}-${name}`);
      try {
        fs.renameSync(path.join(commands, name), file);
      } catch {
        continue;
      }
      const text = fs.readFileSync(file, 'utf8');
      fs.unlinkSync(file);
      for (const line of text.split('\n').filter((l) => l !== '')) {
        log(`out ${line}`);
        process.stdout.write(`${line}\n`);
      }
    }
  }, 100).unref();
}

let asked = false;
const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  log(`in ${line}`);
  if (line.startsWith('update-ready ')) {
    const file = path.join(process.env.QEL_DATA_DIR, 'pending-update.json');
    try {
      // What a backend shows of it; where the download is kept is the shell's own business.
      const { version, pub_date, notes } = JSON.parse(fs.readFileSync(file, 'utf8'));
      const mode = (fs.statSync(file).mode & 0o777).toString(8);
      log(`pending ${mode} ${JSON.stringify({ version, pub_date, notes })}`);
    } catch (error) {
      log(`pending none: ${error.code ?? error.message}`);
    }
  }
  if (line === wanted && !asked) {
    asked = true;
    process.stdout.write('QEL_UPDATE_INSTALL\n');
  } else if (line === 'quit') {
    log('end');
    process.exit(0);
  }
});
input.on('close', () => {
  log('eof');
  process.exit(0);
});
