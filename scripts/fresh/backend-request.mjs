// Talks to the demo backend of a running shell as its page does, from outside the window.
//   node backend-request.mjs <shell pid> version   prints the version that the page shows
//   node backend-request.mjs <shell pid> install   does what the page's "Install and restart"
//                                                  button does: POST /install
// The backend is the shell's child process that runs the bundle's node; its port is the one
// it listens on, found through /proc (the backend names it only to the shell).
import fs from 'node:fs';

const [shellPid, verb] = process.argv.slice(2);

function fail(message) {
  console.error(`backend-request: ${message}`);
  process.exit(1);
}

// The pids whose parent is `parent` (the field after the command name in /proc/<pid>/stat).
function childrenOf(parent) {
  return fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).filter((pid) => {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1] === parent;
    } catch {
      return false;
    }
  });
}

// The loopback TCP port on which <pid> listens, or null.
function listeningPort(pid) {
  const sockets = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const match = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (match) sockets.add(match[1]);
    } catch {
      // Closed while it was read.
    }
  }
  for (const line of fs.readFileSync(`/proc/${pid}/net/tcp`, 'utf8').split('\n').slice(1)) {
    const fields = line.trim().split(/\s+/);
    // local address, state 0A (listening), inode
    if (fields.length > 9 && fields[3] === '0A' && sockets.has(fields[9])) {
      return parseInt(fields[1].split(':')[1], 16);
    }
  }
  return null;
}

const exe = fs.readlinkSync(`/proc/${shellPid}/exe`);
const node = exe.replace(/qel-ai-desktop$/, 'node');
const backend = childrenOf(shellPid).find((pid) => {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`) === node;
  } catch {
    return false;
  }
});
if (!backend) fail(`no backend on ${node} under the shell ${shellPid}`);
const port = listeningPort(backend);
if (!port) fail(`the backend ${backend} listens on no port`);
const origin = `http://127.0.0.1:${port}`;

if (verb === 'version') {
  const page = await (await fetch(`${origin}/`)).text();
  const version = /<dd id="version">([^<]*)<\/dd>/.exec(page);
  if (!version) fail('the page shows no version');
  console.log(version[1]);
} else if (verb === 'install') {
  const response = await fetch(`${origin}/install`, { method: 'POST' });
  if (response.status !== 204) fail(`POST /install answered ${response.status}`);
} else {
  fail(`unknown verb ${verb}`);
}
