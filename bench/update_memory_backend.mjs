// The memory benchmark's backend (bench/update_memory.sh). It serves a page that reports once it
// has been drawn, and appends to the file named by MEMBENCH_LOG "<pid> start <version>",
// "<pid> shown" when the page has reported, "<pid> in <line>" for every line on its input, and
// "<pid> out <line>" for every line it writes. It asks for nothing by itself: the bench puts a
// file in the folder MEMBENCH_COMMANDS whose name is the line to write (QEL_UPDATE_CHECK,
// QEL_UPDATE_INSTALL); the backend takes it, removing it, and writes its name to the shell. So
// the bench decides when each phase of the update begins. It ends on "quit" or at the end of
// its input.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';

const log = (text) => fs.appendFileSync(process.env.MEMBENCH_LOG, `${process.pid} ${text}\n`);
log(`start ${process.env.QEL_VERSION}`);

// Drawn: the frame after the load event has been painted.
const page =
  '<!doctype html><title>memory bench</title><p>waiting for an update' +
  '<script>addEventListener("load", () => requestAnimationFrame(() => ' +
  'requestAnimationFrame(() => fetch("/shown", { method: "POST" }))));</script>';
const server = http.createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/shown') {
    log('shown');
    res.writeHead(204);
    res.end();
    return;
  }
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(page);
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`QEL_READY http://127.0.0.1:${server.address().port}/\n`);
});

const commands = process.env.MEMBENCH_COMMANDS;
setInterval(() => {
  for (const name of fs.readdirSync(commands).filter((n) => !n.startsWith('.'))) {
    try {
      fs.unlinkSync(path.join(commands, name));
    } catch {
      continue;
    }
    log(`out ${name}`);
    process.stdout.write(`${name}\n`);
  }
}, 100).unref();

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  log(`in ${line}`);
  if (line === 'quit') {
    process.exit(0);
  }
}).on('close', () => process.exit(0));
