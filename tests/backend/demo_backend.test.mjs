// The demo backend as the shell meets it, staged in the bundle and run by the bundle's node:
// its ready line, its page (with what its own module and its package compute), the sample
// model, the notices relayed to the page, the install button, and its end on "quit" or end of
// input.  DEMO_BACKEND=<staged backend.mjs> NODE_RUNTIME_ENV=<scripts/node-runtime.env>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs, { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const DEMO = process.env.DEMO_BACKEND;
const RUNTIME_VERSION = readFileSync(process.env.NODE_RUNTIME_ENV, 'utf8').match(
  /^NODE_RUNTIME_VERSION=(.*)$/m,
)[1];

async function start(dataDir) {
  const child = spawn(process.execPath, [DEMO], {
    env: {
      ...process.env,
      QEL_VERSION: '1.5.12',
      QEL_PLATFORM: 'linux-x64',
      QEL_SITE: 'https://qel.ai',
      QEL_DATA_DIR: dataDir ?? '/nonexistent',
    },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const out = [];
  const waiters = [];
  lines.on('line', (line) => {
    out.push(line);
    waiters.splice(0).forEach((w) => w());
  });
  const nextLine = async () => {
    while (out.length === 0) await new Promise((r) => waiters.push(r));
    return out.shift();
  };
  const ready = await nextLine();
  assert.match(ready, /^QEL_READY http:\/\/127\.0\.0\.1:\d+\/$/);
  return { child, base: ready.slice('QEL_READY '.length), nextLine };
}

test('page, model and notices', async (t) => {
  // The shell's description of the pending update, as it leaves it in the data folder.
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-backend-'));
  t.after(() => fs.rmSync(dataDir, { recursive: true, force: true }));
  fs.writeFileSync(
    path.join(dataDir, 'pending-update.json'),
    JSON.stringify({ version: '1.6.0', pub_date: '2024-05-01T12:00:00Z', notes: 'Faster rigging.\nFixes.' }),
  );
  const { child, base, nextLine } = await start(dataDir);
  const page = await (await fetch(base)).text();
  assert.match(page, /1\.5\.12/);
  // The build's platform name is labelled as such, and the manifest keys stand beside it, so
  // that no one copies "linux-x64" into a manifest.
  assert.match(page, /Build platform<\/dt><dd id="platform">linux-x64</);
  assert.match(page, /Update platform keys<\/dt><dd id="update-keys">linux-x86_64-app, linux-x86_64</);
  assert.match(page, /href="https:\/\/qel\.ai"/);
  // The bundle's node runs it, and its package (pretty-bytes, from node_modules) names the size
  // of the model that its own module makes.
  assert.ok(page.includes(`<dd id="runtime">Node.js ${RUNTIME_VERSION}</dd>`), 'the runtime');

  const model = await fetch(`${base}model.glb`);
  assert.equal(model.headers.get('content-disposition'), 'attachment; filename="model.glb"');
  const glb = Buffer.from(await model.arrayBuffer());
  assert.equal(glb.readUInt32LE(0), 0x46546c67);
  assert.equal(glb.readUInt32LE(4), 2);
  assert.equal(glb.readUInt32LE(8), glb.length);
  const json = JSON.parse(glb.subarray(20, 20 + glb.readUInt32LE(12)).toString());
  assert.equal(json.asset.version, '2.0');
  assert.ok(page.includes(`<span class="muted" id="model-size">${glb.length} B</span>`), 'the size');

  const events = await fetch(`${base}events`);
  const reader = events.body.getReader();
  child.stdin.write('update-ready 1.6.0\n');
  child.stdin.write('update-failed the signature does not match\n');
  let text = '';
  while (!text.includes('does not match')) text += new TextDecoder().decode((await reader.read()).value);
  assert.match(text, /event: update-ready\ndata: "1\.6\.0"/);
  // The notes and date of the file go beside the install button.
  assert.match(
    text,
    /event: update-notes\ndata: \{"date":"2024-05-01T12:00:00Z","notes":"Faster rigging\.\\nFixes\."\}/,
  );
  assert.match(text, /event: update-failed\ndata: "the signature does not match"/);
  reader.cancel();

  assert.equal((await fetch(`${base}install`, { method: 'POST' })).status, 204);
  assert.equal(await nextLine(), 'QEL_UPDATE_INSTALL');

  // The shell kills a backend that has not ended 400 ms after "quit": the demo ends at once,
  // by itself, and a page's event stream still open does not hold it up.
  const open = await fetch(`${base}events`);
  const exited = once(child, 'exit');
  child.stdin.write('quit\n');
  const [code, signal] = await exited;
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  await open.body.cancel().catch(() => {});
});

test('ends at the end of its input', async () => {
  const { child } = await start();
  child.stdin.end();
  const [code] = await once(child, 'exit');
  assert.equal(code, 0);
});
