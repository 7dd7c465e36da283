// The demo backend: a stand-in for the product's backend, laid out as a backend folder is. It
// serves a small interface on a free loopback port, announces it with "QEL_READY <url>", relays
// the shell's notices to the page over server-sent events, and ends on "quit" or at the end of
// its input. It imports a module of its own folder and a package from the folder's
// node_modules, which the build installs from package-lock.json.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import prettyBytes from 'pretty-bytes';
import { sampleModel } from './sample-model.mjs';

const env = process.env;
const VERSION = env.QEL_VERSION ?? 'unknown';
const PLATFORM = env.QEL_PLATFORM ?? 'unknown';
const SITE = env.QEL_SITE ?? '';
// While an update is pending the shell describes it in this file: its version, date and notes.
const PENDING_FILE = env.QEL_DATA_DIR ? path.join(env.QEL_DATA_DIR, 'pending-update.json') : null;

// QEL_PLATFORM names the build ("linux-x64"); the update service's manifest lists packages under
// other names, the platform keys that the updater looks up in this order. Showing both keeps
// makers from putting the build's name into a manifest.
function updatePlatformKeys(platform) {
  const [os, arch] = platform.split('-');
  const target = { linux: 'linux', mac: 'darwin' }[os];
  const updateArch = { x64: 'x86_64' }[arch];
  return target && updateArch ? [`${target}-${updateArch}-app`, `${target}-${updateArch}`] : [];
}
const UPDATE_KEYS = updatePlatformKeys(PLATFORM);

// What the page shows; a page that connects later gets the current state at once.
const state = {
  updateReady: null, updateNotes: null, updateFailed: null, updateProgress: null, updateDeferred: null,
};

// The pending update's date and notes, when the shell's file describes `version`; else null.
function pendingDescription(version) {
  if (!PENDING_FILE) return null;
  try {
    const pending = JSON.parse(fs.readFileSync(PENDING_FILE, 'utf8'));
    if (pending.version !== version) return null;
    return { date: pending.pub_date ?? null, notes: pending.notes ?? null };
  } catch {
    return null;
  }
}
const listeners = new Set();

function sendEvent(res, name, data) {
  res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
}

function broadcast(name, data) {
  for (const res of listeners) sendEvent(res, name, data);
}

const MODEL = sampleModel();

const escapeHtml = (text) =>
  String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function page() {
  const siteLink = SITE
    ? `<a class="site" href="${escapeHtml(SITE)}">${escapeHtml(SITE.replace(/^https?:\/\//, ''))}</a>`
    : '';
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>QEL AI</title>
<style>
  :root { color-scheme: dark; }
  html, body { margin: 0; min-height: 100%; background: #050505; color: #f4f4f5; }
  body {
    font: 15px/1.55 system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif;
    background: radial-gradient(ellipse 60% 50% at 50% 0%, rgba(226, 194, 122, 0.06), transparent 70%), #050505;
  }
  main { max-width: 640px; margin: 0 auto; padding: 56px 24px; display: flex; flex-direction: column; gap: 28px; }
  .brand { display: flex; align-items: center; gap: 12px; }
  .brand svg { width: 40px; height: 40px; }
  h1 { margin: 0; font-size: 1.5rem; font-weight: 700; letter-spacing: -0.04em; }
  .muted { color: #a1a1aa; }
  dl { display: grid; grid-template-columns: max-content 1fr; gap: 6px 18px; margin: 0; }
  dt { color: #a1a1aa; }
  dd { margin: 0; font-variant-numeric: tabular-nums; }
  .banner { display: none; align-items: center; justify-content: space-between; gap: 16px;
    padding: 14px 18px; border: 1px solid rgba(226, 194, 122, 0.45); border-radius: 10px;
    background: rgba(226, 194, 122, 0.08); }
  .banner.shown { display: flex; }
  .banner { flex-wrap: wrap; }
  .banner .notes { order: 1; flex-basis: 100%; margin: 0; white-space: pre-wrap; color: #a1a1aa;
    font-size: 0.9em; max-height: 8em; overflow-y: auto; }
  .notes:empty { display: none; }
  .progress { display: none; flex-direction: column; gap: 8px; }
  .progress.shown { display: flex; }
  progress { width: 100%; height: 8px; accent-color: #e2c27a; }
  .failed { display: none; color: #f0a0a0; }
  .failed.shown { display: block; }
  button { font: inherit; cursor: pointer; border-radius: 8px; padding: 8px 16px;
    border: 1px solid #e2c27a; background: transparent; color: #e2c27a; }
  button.primary { background: #e2c27a; color: #050505; font-weight: 600; }
  button:hover { filter: brightness(1.1); }
  a { color: #e2c27a; text-decoration: none; }
  a:hover { text-decoration: underline; }
  .card { padding: 18px; border-radius: 10px; background: rgba(255, 255, 255, 0.03);
    border: 1px solid rgba(255, 255, 255, 0.08); display: flex; flex-direction: column; gap: 12px; }
</style>
</head>
<body>
<main>
  <div class="brand">
    <svg aria-hidden="true" xmlns="http://www.w3.org/2000/svg" viewBox="70 60 380 390" fill="none" stroke="#e2c27a" stroke-width="30" stroke-linejoin="round" stroke-linecap="round"><path d="M260 255L117 172.5L260 90L403 172.5Z" fill="#e2c27a" fill-opacity=".28" stroke="none"/><path d="M260 90L403 172.5V337.5L260 420L117 337.5V172.5Z"/><path d="M117 172.5L260 255L403 172.5M260 255V420"/><circle cx="260" cy="255" r="34" fill="#e2c27a" stroke="#050505" stroke-width="16"/></svg>
    <h1>QEL AI</h1>
  </div>
  <div id="update" class="banner" role="status">
    <span>Version <strong id="update-version"></strong> is ready to install.<span id="update-date" class="muted"></span></span>
    <p id="update-notes" class="notes"></p>
    <button id="install" class="primary" type="button">Install and restart</button>
  </div>
  <div id="downloading" class="banner progress" role="status">
    <span>Downloading version <strong id="progress-version"></strong>… <span id="progress-text" class="muted"></span></span>
    <progress id="progress-bar" max="1" value="0"></progress>
  </div>
  <div id="deferred" class="banner" role="status">
    <span>Version <strong id="deferred-version"></strong> (<span id="deferred-size"></span>) waits for a connection that is not metered.</span>
    <button id="download-now" type="button">Download now</button>
  </div>
  <p id="failed" class="failed" role="alert">The update could not be installed: <span id="failed-reason"></span></p>
  <section class="card">
    <dl>
      <dt>Version</dt><dd id="version">${escapeHtml(VERSION)}</dd>
      <dt>Build platform</dt><dd id="platform">${escapeHtml(PLATFORM)}</dd>
      <dt>Update platform keys</dt><dd id="update-keys">${UPDATE_KEYS.length ? UPDATE_KEYS.map(escapeHtml).join(', ') : 'none'}</dd>
      <dt>Runtime</dt><dd id="runtime">Node.js ${escapeHtml(process.versions.node)}</dd>
    </dl>
  </section>
  <section class="card">
    <span class="muted">This is the demo backend. The product's backend rigs and animates your models here.</span>
    <div><button id="download" type="button">Download a sample model</button>
      <span class="muted" id="model-size">${escapeHtml(prettyBytes(MODEL.length))}</span></div>
  </section>
  <p class="muted">${siteLink}</p>
</main>
<script>
  const $ = (id) => document.getElementById(id);
  const events = new EventSource('/events');
  events.addEventListener('update-ready', (e) => {
    $('update-version').textContent = JSON.parse(e.data);
    $('update').classList.add('shown');
    $('downloading').classList.remove('shown');
    $('deferred').classList.remove('shown');
  });
  const size = (bytes) => (bytes / 1048576).toFixed(1) + ' MB';
  events.addEventListener('update-progress', (e) => {
    const { version, done, total } = JSON.parse(e.data);
    $('progress-version').textContent = version;
    $('progress-text').textContent = total > 0 ? size(done) + ' of ' + size(total) : size(done);
    $('progress-bar').value = total > 0 ? Math.min(1, done / total) : 0;
    $('downloading').classList.toggle('shown', total === 0 || done < total);
    $('deferred').classList.remove('shown');
  });
  events.addEventListener('update-deferred', (e) => {
    const { version, bytes } = JSON.parse(e.data);
    $('deferred-version').textContent = version;
    $('deferred-size').textContent = size(bytes);
    $('deferred').classList.add('shown');
  });
  $('download-now').addEventListener('click', () => fetch('/check', { method: 'POST' }));
  events.addEventListener('update-notes', (e) => {
    const described = JSON.parse(e.data);
    $('update-date').textContent = described.date ? ' Released ' + described.date + '.' : '';
    $('update-notes').textContent = described.notes ?? '';
  });
  events.addEventListener('update-failed', (e) => {
    $('failed-reason').textContent = JSON.parse(e.data);
    $('failed').classList.add('shown');
  });
  $('install').addEventListener('click', () => {
    $('failed').classList.remove('shown');
    fetch('/install', { method: 'POST' });
  });
  $('download').addEventListener('click', () => {
    const link = document.createElement('a');
    link.href = '/model.glb';
    link.download = 'model.glb';
    link.click();
  });
  window.addEventListener('load', () => fetch('/loaded', { method: 'POST' }));
</script>
</body>
</html>
`;
}

const server = http.createServer((req, res) => {
  const path = new URL(req.url, 'http://127.0.0.1').pathname;
  if (req.method === 'GET' && path === '/') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(page());
  } else if (req.method === 'GET' && path === '/events') {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
    // A comment line sends the headers now, so the page's stream opens at once.
    res.write(': connected\n\n');
    if (state.updateReady !== null) sendEvent(res, 'update-ready', state.updateReady);
    if (state.updateNotes !== null) sendEvent(res, 'update-notes', state.updateNotes);
    if (state.updateFailed !== null) sendEvent(res, 'update-failed', state.updateFailed);
    if (state.updateProgress !== null) sendEvent(res, 'update-progress', state.updateProgress);
    if (state.updateDeferred !== null) sendEvent(res, 'update-deferred', state.updateDeferred);
    listeners.add(res);
    req.on('close', () => listeners.delete(res));
  } else if (req.method === 'GET' && path === '/model.glb') {
    res.writeHead(200, {
      'Content-Type': 'model/gltf-binary',
      'Content-Length': MODEL.length,
      'Content-Disposition': 'attachment; filename="model.glb"',
    });
    res.end(MODEL);
  } else if (req.method === 'POST' && path === '/install') {
    process.stdout.write('QEL_UPDATE_INSTALL\n');
    res.writeHead(204).end();
  } else if (req.method === 'POST' && path === '/check') {
    // The person asked: the shell downloads even on a metered connection.
    process.stdout.write('QEL_UPDATE_CHECK\n');
    res.writeHead(204).end();
  } else if (req.method === 'POST' && path === '/loaded') {
    // The interface has loaded: a diagnostic line (benchmarks time the start-up by it).
    process.stderr.write('demo backend: interface loaded\n');
    res.writeHead(204).end();
  } else {
    res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found\n');
  }
});

function shutdown() {
  for (const res of listeners) res.destroy();
  server.close();
  process.exit(0);
}

// The shell's notices, one per line.
const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (line) => {
  // Each notice is logged as it arrives, so that a run shows how the backend was stopped.
  process.stderr.write(`demo backend: received ${JSON.stringify(line)}\n`);
  if (line === 'quit') {
    shutdown();
  } else if (line.startsWith('update-ready ')) {
    state.updateReady = line.slice('update-ready '.length);
    state.updateNotes = pendingDescription(state.updateReady) ?? { date: null, notes: null };
    state.updateFailed = null;
    state.updateProgress = null;
    state.updateDeferred = null;
    broadcast('update-ready', state.updateReady);
    broadcast('update-notes', state.updateNotes);
  } else if (line.startsWith('update-progress ')) {
    // "update-progress <version> <bytes so far> <bytes in all>", four a second at most.
    const [version, done, total] = line.slice('update-progress '.length).split(' ');
    state.updateProgress = { version, done: Number(done), total: Number(total) };
    state.updateDeferred = null;
    broadcast('update-progress', state.updateProgress);
  } else if (line.startsWith('update-deferred metered ')) {
    const [version, bytes] = line.slice('update-deferred metered '.length).split(' ');
    state.updateDeferred = { version, bytes: Number(bytes) };
    broadcast('update-deferred', state.updateDeferred);
  } else if (line.startsWith('update-failed ')) {
    state.updateFailed = line.slice('update-failed '.length);
    broadcast('update-failed', state.updateFailed);
  }
});
input.on('close', shutdown);

// Ctrl+C or a closed terminal reaches the whole process group, the shell included. The shell
// then stops this backend with "quit", so the signal itself is left to the shell.
process.on('SIGINT', () => {});
process.on('SIGHUP', () => {});

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  process.stdout.write(`QEL_READY http://127.0.0.1:${port}/\n`);
});
