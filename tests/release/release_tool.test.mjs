// qel-ai-release as a maker runs it: real packages from bundles holding real shells and swap
// helpers, signatures by the real minisign, and a local HTTPS update service for verify.
// Paths come from the environment (tests/release/CMakeLists.txt).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

const TOOL = process.env.QEL_RELEASE_TOOL;
const KEYS = process.env.QEL_RELEASE_KEYS;
const BUILDS = {
  '1.6.0': { shell: process.env.QEL_SHELL_1_6_0, swap: process.env.QEL_SWAP_1_6_0 },
  '1.5.12': { shell: process.env.QEL_SHELL_1_5_12, swap: process.env.QEL_SWAP_1_5_12 },
  // Built to trust two keys, the update run's and the maker's next one (KEYS_NEW).
  '1.5.12-rotating': { shell: process.env.QEL_SHELL_1_5_12_ROTATING, swap: process.env.QEL_SWAP_1_5_12_ROTATING },
};
const KEYS_NEW = process.env.QEL_RELEASE_KEYS_NEW;
const PUBKEY = path.join(KEYS, 'update.pub');
const SECRET = path.join(KEYS, 'update.key');
const CA = path.join(KEYS, 'ca.pem');

let work;
let server;
let port;
// What the service answers: the manifest text for a check (or 204), and files by path.
const service = { manifest: null, status: null, files: new Map() };

// Runs the tool without blocking this process, which also serves the HTTPS requests.
function run(args, { input, env } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(TOOL, args, { env: { ...process.env, ...env }, cwd: work });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stdout, stderr, all: stdout + stderr }));
    // A verb that reads no input may be gone before its input is written (EPIPE).
    child.stdin.on('error', () => {});
    child.stdin.end(input ?? '');
  });
}

// A staged bundle: the shell and swap helper of the given builds, a stand-in for node (the
// tool only needs it present) and the demo backend.
function makeBundle(name, { shell = '1.6.0', swap = shell, omit = null } = {}) {
  const dir = path.join(work, name, 'qel-ai');
  fs.mkdirSync(path.join(dir, 'resources', 'app'), { recursive: true });
  const parts = {
    'qel-ai-desktop': [BUILDS[shell].shell, 0o755],
    'qel-ai-swap': [BUILDS[swap].swap, 0o755],
    node: [null, 0o755],
    'resources/app/backend.mjs': [null, 0o644],
  };
  for (const [part, [source, mode]] of Object.entries(parts)) {
    if (part === omit) continue;
    const target = path.join(dir, part);
    if (source) fs.copyFileSync(source, target);
    else fs.writeFileSync(target, part === 'node' ? '#!/bin/sh\nexit 0\n' : 'export {};\n');
    fs.chmodSync(target, mode);
  }
  return dir;
}

// One content store for the packages of all tests but the one about the store: the shells'
// objects are compressed once.
const sharedStore = () => path.join(work, 'shared-store');

async function packageBundle(bundle, version, outDir, env, store = sharedStore()) {
  fs.mkdirSync(outDir, { recursive: true });
  const result = await run(['package', bundle, '--version', version, '--out-dir', outDir, '--store', store, '--level', '3'], { env });
  assert.equal(result.code, 0, result.all);
  return path.join(outDir, `qel-ai-${version}-linux-x64.tar.gz`);
}

// The package unpacked into a new folder; the bundle's folder in it.
function unpack(pkg) {
  const dir = fs.mkdtempSync(path.join(work, 'unpacked-'));
  execFileSync('tar', ['-C', dir, '-xzf', pkg]);
  return path.join(dir, 'qel-ai');
}
const sha = (file) => execFileSync('sha256sum', [file], { encoding: 'utf8' }).split(' ')[0];

const endpoint = () =>
  `https://127.0.0.1:${port}/api/desktop/update?target={{target}}&arch={{arch}}&current={{current_version}}`;
const packageUrl = (release, file) => `https://127.0.0.1:${port}/releases/${release}/${file}`;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'qel-release-'));
  server = https.createServer(
    { cert: fs.readFileSync(path.join(KEYS, 'server.pem')), key: fs.readFileSync(path.join(KEYS, 'server.key')) },
    (req, res) => {
      const url = new URL(req.url, 'https://127.0.0.1');
      if (url.pathname === '/api/desktop/update') {
        if (service.status) {
          res.writeHead(service.status).end();
        } else if (service.manifest === null) {
          res.writeHead(204).end();
        } else {
          res.writeHead(200, { 'Content-Type': 'application/json' }).end(service.manifest);
        }
        return;
      }
      const file = service.files.get(url.pathname);
      if (!file) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Length': file.length }).end(file);
    },
  );
  // The port that the shells of the update run ask for their updates.
  await new Promise((resolve) => server.listen(Number(process.env.QEL_RELEASE_PORT), '127.0.0.1', resolve));
  port = server.address().port;
});

after(async () => {
  server?.closeAllConnections();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  if (work && !process.env.RELEASE_KEEP) fs.rmSync(work, { recursive: true, force: true });
});

test('package is reproducible, rooted at qel-ai/ and keeps modes', async () => {
  const bundle = makeBundle('repro');
  const first = await packageBundle(bundle, '1.6.0', path.join(work, 'repro-out-1'));
  const second = await packageBundle(bundle, '1.6.0', path.join(work, 'repro-out-2'));
  // The same content copied elsewhere with every time changed.
  const copy = path.join(work, 'repro-copy', 'qel-ai');
  fs.cpSync(bundle, copy, { recursive: true });
  const later = new Date(Date.now() + 86400e3);
  for (const entry of fs.readdirSync(copy, { recursive: true })) fs.utimesSync(path.join(copy, entry), later, later);
  fs.utimesSync(copy, later, later);
  const third = await packageBundle(copy, '1.6.0', path.join(work, 'repro-out-3'));
  const bytes = fs.readFileSync(first);
  assert.ok(bytes.equals(fs.readFileSync(second)), 'two runs differ');
  assert.ok(bytes.equals(fs.readFileSync(third)), 'a touched copy differs');

  // gzip: no name flag, no time.
  assert.equal(bytes[3] & 0x08, 0);
  assert.equal(bytes.readUInt32LE(4), 0);
  const listing = execFileSync('tar', ['--numeric-owner', '--full-time', '-tvzf', first], { encoding: 'utf8' })
    .trim().split('\n');
  for (const line of listing) {
    assert.match(line, / 0\/0 /, line);
    assert.match(line, / 2020-01-01 00:00:00 qel-ai\//, line);
  }
  assert.ok(listing.some((l) => /^-rwxr-xr-x .* qel-ai\/qel-ai-desktop$/.test(l)), listing.join('\n'));
  assert.ok(listing.some((l) => /^-rw-r--r-- .* qel-ai\/resources\/app\/backend\.mjs$/.test(l)));
  const names = listing.map((l) => l.split(' ').at(-1));
  assert.deepEqual(names, [...names].sort());

  // SOURCE_DATE_EPOCH sets the entries' time.
  const dated = await packageBundle(bundle, '1.6.0', path.join(work, 'repro-out-4'), { SOURCE_DATE_EPOCH: '1700000000' });
  const datedListing = execFileSync('tar', ['--full-time', '-tvzf', dated], { encoding: 'utf8' });
  assert.match(datedListing, /2023-11-14 22:13:20 qel-ai\/qel-ai-desktop/);
});

test('package refuses a bundle that lacks a part or carries another version', async () => {
  const cases = [
    { name: 'no shell', omit: 'qel-ai-desktop', message: 'the bundle lacks qel-ai-desktop' },
    { name: 'no node', omit: 'node', message: 'the bundle lacks node' },
    { name: 'no swap helper', omit: 'qel-ai-swap', message: 'the bundle lacks qel-ai-swap' },
    { name: 'no backend', omit: 'resources/app/backend.mjs', message: 'the bundle lacks resources/app/backend.mjs' },
    { name: 'old shell', shell: '1.5.12', swap: '1.6.0',
      message: 'qel-ai-desktop was compiled as version 1.5.12, but the release announces 1.6.0' },
    { name: 'old swap helper', shell: '1.6.0', swap: '1.5.12',
      message: 'qel-ai-swap was compiled as version 1.5.12, but the release announces 1.6.0' },
  ];
  for (const c of cases) {
    const bundle = makeBundle(`refuse-${c.name.replaceAll(' ', '-')}`, c);
    const out = path.join(work, `refuse-out-${c.name.replaceAll(' ', '-')}`);
    fs.mkdirSync(out);
    const result = await run(['package', bundle, '--version', '1.6.0', '--out-dir', out, '--level', '3']);
    assert.equal(result.code, 1, `${c.name}: ${result.all}`);
    assert.ok(result.stderr.includes(c.message), `${c.name}: ${result.stderr}`);
    assert.deepEqual(fs.readdirSync(out), [], `${c.name}: a package was written`);
  }
});

// The GNU build-id of an ELF file, as readelf shows it.
// (readelf complains on its standard error that a debug file has no program interpreter.)
const readelf = (...args) => execFileSync('readelf', args, { encoding: 'utf8', maxBuffer: 1 << 30, stdio: ['ignore', 'pipe', 'ignore'] });
const buildId = (file) => /Build ID: ([0-9a-f]+)/.exec(readelf('-n', file))?.[1];
const sections = (file) => readelf('-S', '-W', file);
const hasGdb = (() => {
  try {
    execFileSync('gdb', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

test('package strips the executables; their debug files, beside the release by build-id, read a crash', async () => {
  const bundle = makeBundle('strip');
  fs.chmodSync(path.join(bundle, 'qel-ai-swap'), 0o750);
  // Left as they are: an ELF file without debug information, one that only begins as ELF
  // does, one cut short, and a link.
  const native = path.join(bundle, 'resources', 'app', 'native');
  fs.mkdirSync(native);
  execFileSync('objcopy', ['--strip-debug', BUILDS['1.6.0'].swap, path.join(native, 'stripped.node')]);
  fs.writeFileSync(path.join(native, 'data.bin'), Buffer.concat([Buffer.from('\x7fELF\x02\x01\x01'), Buffer.alloc(200, 0xff)]));
  fs.writeFileSync(path.join(native, 'cut.node'), fs.readFileSync(BUILDS['1.6.0'].shell).subarray(0, 4096));
  fs.symlinkSync('../../qel-ai-desktop', path.join(bundle, 'resources', 'app', 'shell-link'));
  const listing = (dir) => execFileSync('find', ['.', '-printf', '%P %y %m %s %l\\n'], { cwd: dir, encoding: 'utf8' }).split('\n').sort();
  const before = listing(bundle);
  const shellSha = sha(path.join(bundle, 'qel-ai-desktop'));

  const out = path.join(work, 'strip-out');
  const pkg = await packageBundle(bundle, '1.6.0', out);
  assert.deepEqual(fs.readdirSync(out).sort(), [path.basename(pkg), 'debug'].sort(), 'the working copy was left');
  assert.deepEqual(listing(bundle), before, "the maker's folder changed");
  assert.equal(sha(path.join(bundle, 'qel-ai-desktop')), shellSha);

  const packaged = unpack(pkg);
  const index = JSON.parse(fs.readFileSync(path.join(sharedStore(), 'index', '1.6.0.json'), 'utf8'));
  for (const exe of ['qel-ai-desktop', 'qel-ai-swap']) {
    const file = path.join(packaged, exe);
    assert.doesNotMatch(sections(file), /\.z?debug_/, `${exe} carries debug sections`);
    assert.match(sections(file), /\.gnu_debuglink/, exe);
    const id = buildId(file);
    assert.ok(id, `${exe} has no build-id`);
    assert.equal(id, buildId(path.join(bundle, exe)), exe);
    const debug = path.join(out, 'debug', '.build-id', id.slice(0, 2), `${id.slice(2)}.debug`);
    assert.equal(buildId(debug), id, `${exe}: no debug file of its build-id`);
    assert.match(sections(debug), /\.debug_info/, exe);
    assert.ok(fs.statSync(file).size < fs.statSync(path.join(bundle, exe)).size / 2, `${exe} is hardly smaller`);
    // The store describes the stripped file, which the small update must match.
    assert.equal(index.entries.find((e) => e.path === exe).sha256, sha(file), exe);
  }
  // Modes as in the bundle, the other files byte for byte, the link a link.
  assert.equal(fs.statSync(path.join(packaged, 'qel-ai-swap')).mode & 0o777, 0o750);
  for (const name of ['stripped.node', 'data.bin', 'cut.node']) {
    assert.equal(sha(path.join(packaged, 'resources/app/native', name)), sha(path.join(native, name)), name);
  }
  assert.equal(fs.readlinkSync(path.join(packaged, 'resources/app/shell-link')), '../../qel-ai-desktop');

  // A debugger finds the shell's source lines through the debug folder alone.
  const shell = path.join(packaged, 'qel-ai-desktop');
  if (hasGdb) {
    const gdb = (...pre) => execFileSync('gdb', ['-batch', '-nx', ...pre, '-ex', 'info line main', shell], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    assert.match(gdb('-iex', `set debug-file-directory ${path.join(out, 'debug')}`), /^Line \d+ of "[^"]*main\.cpp" starts at address/m);
    assert.doesNotMatch(gdb(), /^Line \d+ of/m);
  } else {
    const id = buildId(shell);
    const debug = path.join(out, 'debug', '.build-id', id.slice(0, 2), `${id.slice(2)}.debug`);
    assert.match(readelf('--debug-dump=decodedline', debug), /^main\.cpp +\d+ +0x/m);
  }

  // --no-strip: the files as they are, and no debug folder.
  const asIs = path.join(work, 'strip-as-is');
  const plain = await run(['package', bundle, '--version', '1.6.0', '--out-dir', asIs, '--store', path.join(asIs, 'store'), '--level', '1', '--no-strip']);
  assert.equal(plain.code, 0, plain.all);
  assert.equal(sha(path.join(unpack(path.join(asIs, path.basename(pkg))), 'qel-ai-desktop')), shellSha);
  assert.ok(!fs.existsSync(path.join(asIs, 'debug')));

  // Debug information without a build-id could never be matched to a crash: refused, named.
  const noId = makeBundle('strip-no-id');
  execFileSync('objcopy', ['--remove-section=.note.gnu.build-id', BUILDS['1.6.0'].swap, path.join(noId, 'qel-ai-swap')]);
  const refusedOut = path.join(work, 'strip-no-id-out');
  const refused = await run(['package', noId, '--version', '1.6.0', '--out-dir', refusedOut, '--level', '1']);
  assert.equal(refused.code, 1, refused.all);
  assert.match(refused.stderr, /qel-ai-swap carries debug information but no GNU build-id, .* link it with -Wl,--build-id/);
  assert.deepEqual(fs.readdirSync(refusedOut), [], 'a package, a debug file or the working copy was left');
});

test('sign with a password-protected key: the key is neither copied nor printed', async () => {
  const dir = path.join(work, 'password');
  fs.mkdirSync(dir);
  // The key the shells trust, protected with a password.
  const key = path.join(dir, 'maker.key');
  fs.copyFileSync(SECRET, key);
  execFileSync('minisign', ['-C', '-s', key], { input: 'correct horse\ncorrect horse\n', stdio: ['pipe', 'ignore', 'ignore'] });
  const secretLines = fs.readFileSync(key, 'utf8').trim().split('\n');
  const pkg = await packageBundle(makeBundle('password-bundle'), '1.6.0', path.join(dir, 'out'));

  const wrong = await run(['sign', pkg, '--key', key], { input: 'wrong\n', env: { TMPDIR: dir } });
  assert.equal(wrong.code, 1, wrong.all);
  assert.match(wrong.stderr, /minisign could not sign the package/);
  assert.ok(!fs.existsSync(`${pkg}.minisig`) && !fs.existsSync(`${pkg}.minisig.partial`));

  const signed = await run(['sign', pkg, '--key', key], { input: 'correct horse\n', env: { TMPDIR: dir } });
  assert.equal(signed.code, 0, signed.all);
  assert.match(fs.readFileSync(`${pkg}.minisig`, 'utf8'), /^trusted comment: version:1\.6\.0$/m);
  execFileSync('minisign', ['-Vm', pkg, '-p', PUBKEY], { stdio: 'ignore' });

  for (const output of [wrong.all, signed.all]) {
    for (const line of secretLines) assert.ok(!output.includes(line), `printed: ${line}`);
  }
  // No file in the work folder (the tool's TMPDIR included) holds the key but the key itself.
  for (const entry of fs.readdirSync(work, { recursive: true })) {
    const file = path.join(work, entry);
    if (file === key || !fs.statSync(file).isFile()) continue;
    assert.ok(!fs.readFileSync(file, 'latin1').includes(secretLines[1]), `copied into ${file}`);
  }
});

// A signed release of a bundle whose shell is `shell`, announced as 1.6.0, published on the
// local service under `name`; the signature file and the manifest are the tool's. `pack(dir)`,
// when given, makes the package in `dir` instead and returns its path.
async function publish(name, { shell = '1.6.0', minisignArgs = null, pack = null } = {}) {
  const dir = path.join(work, name);
  let pkg;
  if (pack) {
    pkg = await pack(dir);
  } else if (shell === '1.6.0') {
    pkg = await packageBundle(makeBundle(`${name}-bundle`), '1.6.0', dir);
  } else {
    // The tool refuses this bundle, so it is packed as a maker would by hand.
    const bundle = makeBundle(`${name}-bundle`, { shell, swap: shell });
    fs.mkdirSync(dir, { recursive: true });
    pkg = path.join(dir, 'qel-ai-1.6.0-linux-x64.tar.gz');
    execFileSync('tar', ['-C', path.dirname(bundle), '-czf', pkg, 'qel-ai']);
  }
  if (minisignArgs) {
    execFileSync('minisign', ['-S', '-s', SECRET, '-m', pkg, ...minisignArgs], { stdio: 'ignore' });
  } else {
    const signed = await run(['sign', pkg, '--key', SECRET]);
    assert.equal(signed.code, 0, signed.all);
  }
  const manifest = path.join(dir, 'manifest.json');
  const url = packageUrl(name, path.basename(pkg));
  if (minisignArgs) {
    // The tool would refuse an unsigned version; the maker writes this one by hand.
    const signature = fs.readFileSync(`${pkg}.minisig`).toString('base64');
    fs.writeFileSync(manifest, JSON.stringify({ version: '1.6.0', platforms: { 'linux-x86_64': { url, signature } } }));
  } else {
    const made = await run(['manifest', manifest, '--version', '1.6.0', '--url', url, '--signature', `${pkg}.minisig`, '--package', pkg, '--notes', 'Faster rigging']);
    assert.equal(made.code, 0, made.all);
    // The package's size in bytes, which clients hold the download to.
    assert.equal(JSON.parse(fs.readFileSync(manifest, 'utf8')).platforms['linux-x86_64'].size, fs.statSync(pkg).size);
  }
  service.files.set(new URL(url).pathname, fs.readFileSync(pkg));
  return { pkg, manifest, url };
}

function verifyOnline(current = '1.5.12') {
  return run(['verify', '--endpoint', endpoint(), '--current', current, '--pubkey-file', PUBKEY, '--ca-file', CA]);
}
function verifyOffline(manifest, pkg, env) {
  return run(['verify', '--manifest', manifest, '--package', pkg, '--current', '1.5.12', '--pubkey', fs.readFileSync(PUBKEY).toString('base64')], { env });
}

// A verify run with a temporary folder of its own, which must be empty again afterwards.
async function verifyOfflineCleanly(manifest, pkg) {
  const tmp = fs.mkdtempSync(path.join(work, 'verify-tmp-'));
  const result = await verifyOffline(manifest, pkg, { TMPDIR: tmp });
  assert.deepEqual(fs.readdirSync(tmp), [], `verify left files behind: ${result.all}`);
  return result;
}

test('a release made by the tool passes verify online and offline; 204 is no update', async () => {
  const { pkg, manifest } = await publish('good');
  service.manifest = fs.readFileSync(manifest, 'utf8');
  const online = await verifyOnline();
  assert.equal(online.code, 0, online.all);
  assert.match(online.stdout, /^\[qel\] update 1\.6\.0 downloaded$/m);
  assert.match(online.stdout, /shell and swap helper are version 1\.6\.0/);

  const offline = await verifyOffline(manifest, pkg);
  assert.equal(offline.code, 0, offline.all);
  assert.match(offline.stdout, /^\[qel\] update 1\.6\.0 downloaded$/m);

  // Already at the announced version, and a service that answers 204.
  const current = await verifyOnline('1.6.0');
  assert.equal(current.code, 1, current.all);
  assert.match(current.stdout, /no update for 1\.6\.0/);
  service.manifest = null;
  const none = await verifyOnline();
  assert.equal(none.code, 1, none.all);
  assert.match(none.stdout, /the service answered 204 \(no update\)/);

  // Another status: the client's two lines, the second naming the status and the address.
  service.status = 503;
  const failing = await verifyOnline();
  service.status = null;
  assert.equal(failing.code, 1, failing.all);
  assert.match(failing.stdout, /^\[qel\] update check: Could not fetch a valid release JSON from the remote\n\[qel\] update check: the update service answered 503 Service Unavailable to https:\/\/127\.0\.0\.1:\d+\/api\/desktop\/update\?target=linux&arch=x86_64&current=1\.5\.12\n/m);
  assert.match(failing.stdout, /must answer 200 with the manifest/);
});

test("verify names each maker's mistake and what to do", async () => {
  const good = await publish('mistakes');
  const unsigned = await publish('unsigned', { minisignArgs: [] });
  const oldShell = await publish('old-shell', { shell: '1.5.12' });
  const goodJson = JSON.parse(fs.readFileSync(good.manifest, 'utf8'));
  const entry = goodJson.platforms['linux-x86_64'];
  const cases = [
    {
      name: 'raw .minisig text in signature',
      manifest: { ...goodJson, platforms: { 'linux-x86_64': { ...entry, signature: fs.readFileSync(`${good.pkg}.minisig`, 'utf8') } } },
      pkg: good.pkg,
      client: /^\[qel\] update check: Invalid base64/m,
      why: /platforms\["linux-x86_64"\]\.`signature` holds the \.minisig file's text: put its base64 \(base64 -w0 file\.minisig\)/,
    },
    {
      name: 'signed without a version',
      manifest: JSON.parse(fs.readFileSync(unsigned.manifest, 'utf8')),
      pkg: unsigned.pkg,
      client: /^\[qel\] update check: The update signature does not specify the version/m,
      why: /signed without a version: sign it again with qel-ai-release sign \(minisign -t "version:1\.6\.0"\)/,
    },
    {
      name: 'the build platform as key',
      manifest: { ...goodJson, platforms: { 'linux-x64': entry } },
      pkg: good.pkg,
      client: /^\[qel\] update check: None of the fallback platforms/m,
      why: /`platforms` lists "linux-x64", .*name the entry "linux-x86_64" \("linux-x64" is the build's platform name/,
    },
    {
      name: 'a size that is not the package uploaded',
      manifest: { ...goodJson, platforms: { 'linux-x86_64': { ...entry, size: entry.size * 3 } } },
      pkg: good.pkg,
      client: /^\[qel\] update check: The download is not the update package of \d+ bytes that the manifest states: the service sent \d+ bytes/m,
      why: /platforms\["linux-x86_64"\]\.`url` is not the size that platforms\["linux-x86_64"\]\.`size` states: upload the package the manifest was written for, or write the manifest again with qel-ai-release manifest --package/,
    },
    {
      name: 'a 1.5.12 shell announced as 1.6.0',
      manifest: JSON.parse(fs.readFileSync(oldShell.manifest, 'utf8')),
      pkg: oldShell.pkg,
      client: /^\[qel\] update 1\.6\.0 downloaded$/m,
      why: /qel-ai-desktop was compiled as version 1\.5\.12, but the release announces 1\.6\.0/,
    },
  ];
  for (const c of cases) {
    const text = JSON.stringify(c.manifest);
    service.manifest = text;
    const file = path.join(work, `${c.name.replaceAll(' ', '-')}.json`);
    fs.writeFileSync(file, text);
    for (const [mode, result] of [['online', await verifyOnline()], ['offline', await verifyOffline(file, c.pkg)]]) {
      assert.equal(result.code, 1, `${c.name} ${mode}: ${result.all}`);
      assert.match(result.stdout, c.client, `${c.name} ${mode}: ${result.all}`);
      assert.match(result.stdout, c.why, `${c.name} ${mode}: ${result.all}`);
    }
  }
});

test('manifest updates keep the other platforms and refuse the build platform name', async () => {
  const { pkg, url } = await publish('multi');
  const manifest = path.join(work, 'multi', 'shared.json');
  const mac = { url: 'https://example.com/qel-ai-1.5.12-mac.tar.gz', signature: 'c2ln' };
  fs.writeFileSync(manifest, JSON.stringify({ version: '1.5.12', notes: 'old', platforms: { 'darwin-x86_64': mac } }));
  const updated = await run(['manifest', manifest, '--version', '1.6.0', '--url', url, '--signature', `${pkg}.minisig`, '--platform', 'linux-x86_64-app', '--pub-date', '2024-05-01T12:00:00Z']);
  assert.equal(updated.code, 0, updated.all);
  const json = JSON.parse(fs.readFileSync(manifest, 'utf8'));
  assert.deepEqual(json.platforms['darwin-x86_64'], mac);
  assert.equal(json.platforms['linux-x86_64-app'].signature, fs.readFileSync(`${pkg}.minisig`).toString('base64'));
  assert.equal(json.version, '1.6.0');
  assert.equal(json.pub_date, '2024-05-01T12:00:00Z');
  assert.equal(json.notes, undefined);

  const before = fs.readFileSync(manifest);
  const refused = await run(['manifest', manifest, '--version', '1.6.0', '--url', url, '--signature', `${pkg}.minisig`, '--platform', 'linux-x64']);
  assert.equal(refused.code, 1, refused.all);
  assert.match(refused.stderr, /"linux-x64" names the build, not the manifest entry/);
  assert.ok(fs.readFileSync(manifest).equals(before), 'a refused update changed the file');
});

test('a bundle given through a link packages into a missing --out-dir, keeps inner links, and verifies', async () => {
  const bundle = makeBundle('linked');
  fs.symlinkSync('../../node', path.join(bundle, 'resources', 'app', 'node-link'));
  const link = path.join(work, 'linked-bundle');
  fs.symlinkSync(bundle, link);
  const { pkg, manifest } = await publish('linked-release', {
    pack: async (dir) => {
      const out = path.join(dir, 'not', 'there');
      const made = await run(['package', link, '--version', '1.6.0', '--out-dir', out, '--store', sharedStore(), '--level', '3']);
      assert.equal(made.code, 0, made.all);
      return path.join(out, 'qel-ai-1.6.0-linux-x64.tar.gz');
    },
  });
  const listing = execFileSync('tar', ['-tvzf', pkg], { encoding: 'utf8' }).trim().split('\n');
  assert.match(listing[0], /^d.* qel-ai\/$/, listing.join('\n'));
  assert.ok(listing.some((l) => l.endsWith(' qel-ai/resources/app/node-link -> ../../node')), listing.join('\n'));
  const verified = await verifyOfflineCleanly(manifest, pkg);
  assert.equal(verified.code, 0, verified.all);
});

test('package refuses links that lead out of the bundle, naming each', async () => {
  const bundle = makeBundle('leaving');
  fs.symlinkSync('/usr/bin/env', path.join(bundle, 'env'));
  fs.symlinkSync('../../..', path.join(bundle, 'resources', 'up'));
  fs.symlinkSync('../../node', path.join(bundle, 'resources', 'app', 'kept-link'));
  // Each link alone stays inside; together they climb out: chain -> parent/.. -> resources/..
  fs.symlinkSync('..', path.join(bundle, 'resources', 'parent'));
  fs.symlinkSync('resources/parent/..', path.join(bundle, 'chain'));
  const out = path.join(work, 'leaving-out');
  const result = await run(['package', bundle, '--version', '1.6.0', '--out-dir', out, '--level', '3']);
  assert.equal(result.code, 1, result.all);
  assert.match(result.stderr, /symbolic links that lead out of it: chain -> resources\/parent\/\.\., env -> \/usr\/bin\/env, resources\/up -> \.\.\/\.\.\/\.\.;/);
  assert.ok(!result.stderr.includes('kept-link'), result.stderr);
  assert.deepEqual(fs.readdirSync(out), [], 'a package or a partial file was left');
});

test('verify unpacks with the client: a package that clients refuse fails with their message', async () => {
  // Packages made by hand with tar around a good bundle, each signed and announced by the tool.
  const bundle = makeBundle('refused-bundle');
  const parent = path.dirname(bundle);
  const linkParent = path.join(work, 'refused-link');
  fs.mkdirSync(linkParent);
  fs.symlinkSync(bundle, path.join(linkParent, 'qel-ai'));
  fs.writeFileSync(path.join(parent, 'escape.txt'), 'outside\n');
  const cases = [
    { name: 'top folder as a link', tar: ['-C', linkParent, 'qel-ai', '-C', parent, 'qel-ai'],
      message: /The package holds qel-ai outside its top folder/ },
    { name: 'dot-dot entry', tar: ['-P', '-C', parent, 'qel-ai', 'qel-ai/../escape.txt'],
      message: /^Path contains '\.\.'$/ },
    { name: 'absolute entry', tar: ['-P', '-C', parent, 'qel-ai', path.join(parent, 'escape.txt')],
      message: /Refusing to unpack the absolute path \// },
  ];
  for (const c of cases) {
    const { pkg, manifest } = await publish(`refused-${c.name.replaceAll(' ', '-')}`, {
      pack: async (dir) => {
        fs.mkdirSync(dir, { recursive: true });
        const file = path.join(dir, 'qel-ai-1.6.0-linux-x64.tar.gz');
        execFileSync('tar', ['-czf', file, ...c.tar], { stdio: 'ignore' });
        return file;
      },
    });
    const result = await verifyOfflineCleanly(manifest, pkg);
    assert.equal(result.code, 1, `${c.name}: ${result.all}`);
    assert.match(result.stdout, /^\[qel\] update 1\.6\.0 downloaded$/m, `${c.name}: ${result.all}`);
    const install = result.stdout.match(/^\[qel\] update install: (.*)$/m);
    assert.ok(install, `${c.name}: ${result.all}`);
    assert.match(install[1], c.message, `${c.name}: ${result.all}`);
    assert.match(result.stdout, /clients cannot unpack the package: make it with qel-ai-release package/);
  }
});

test('package and manifest write through no link planted at a partial name', async () => {
  const dir = path.join(work, 'planted');
  fs.mkdirSync(dir);
  const victim = path.join(work, 'planted-victim');
  fs.writeFileSync(victim, 'untouched\n');
  const pkgName = 'qel-ai-1.6.0-linux-x64.tar.gz';
  const planted = [`${pkgName}.partial`, 'manifest.json.partial'];
  for (const name of planted) fs.symlinkSync(victim, path.join(dir, name));

  const { pkg, manifest } = await publish('planted', {
    pack: (out) => packageBundle(makeBundle('planted-bundle'), '1.6.0', out),
  });
  assert.equal(fs.readFileSync(victim, 'utf8'), 'untouched\n');
  assert.deepEqual(fs.readdirSync(dir).filter((n) => n.endsWith('.partial')).sort(), planted.sort());
  assert.ok(fs.lstatSync(pkg).isFile() && fs.lstatSync(manifest).isFile());
  const verified = await verifyOffline(manifest, pkg);
  assert.equal(verified.code, 0, verified.all);
});

test('a release that would strand its users: refused by sign, warned about by verify when signed with another key; refused for another application', async () => {
  const dir = path.join(work, 'strand');
  fs.mkdirSync(dir, { recursive: true });
  // A second key of the maker's, which the shells in the package do not trust.
  const otherKey = path.join(dir, 'other.key');
  const otherPub = path.join(dir, 'other.pub');
  execFileSync('minisign', ['-G', '-W', '-p', otherPub, '-s', otherKey], { stdio: 'ignore' });
  // The key's identifier in sixteen digits: minisign 0.11 (Debian 12) writes it in the key's
  // comment without leading zeros, 0.12 (Debian 13) with them, as the release tool prints it.
  const idOf = (pub) => /minisign public key ([0-9A-F]+)/.exec(fs.readFileSync(pub, 'utf8'))[1].padStart(16, '0');
  const trusted = idOf(PUBKEY);
  const other = idOf(otherPub);
  const strands = new RegExp(`the package's shell trusts key ${trusted}, but it was signed with ${other}: its users could never take another update from you`);

  // sign: refused, and no signature is left for a manifest to be made from.
  const pkg = await packageBundle(makeBundle('strand-bundle'), '1.6.0', path.join(dir, 'out'));
  const signed = await run(['sign', pkg, '--key', otherKey]);
  assert.equal(signed.code, 1, signed.all);
  assert.match(signed.stderr, strands);
  assert.ok(!fs.existsSync(`${pkg}.minisig`), 'the refused signature was left');

  // verify: the same package signed by hand with that key, checked with that key.
  execFileSync('minisign', ['-S', '-s', otherKey, '-m', pkg, '-t', 'version:1.6.0'], { stdio: 'ignore' });
  const manifest = path.join(dir, 'manifest.json');
  const made = await run(['manifest', manifest, '--version', '1.6.0', '--url', packageUrl('strand', path.basename(pkg)), '--signature', `${pkg}.minisig`]);
  assert.equal(made.code, 0, made.all);
  // Today's users take it (their build trusts the key), so verify passes and warns: the next
  // release signed the same way would be refused by every user of this one.
  const verified = await run(['verify', '--manifest', manifest, '--package', pkg, '--current', '1.5.12', '--pubkey-file', otherPub]);
  assert.equal(verified.code, 0, verified.all);
  assert.match(verified.stdout, /^\[qel\] update 1\.6\.0 downloaded$/m);
  assert.match(verified.stdout, new RegExp(`^qel-ai-release: warning: ${strands.source}`, 'm'));

  // verify --current-build: the package is the default application, the users have the
  // maker's (a build made without the maker's settings). The installed build's shell is read
  // for its markers only.
  const good = await publish('strand-good');
  const installed = makeBundle('strand-installed');
  fs.writeFileSync(path.join(installed, 'qel-ai-desktop'),
    'QEL-AI-VERSION:1.5.12\0QEL-AI-IDENTITY:identifier=com.example.studio\tendpoint=https://studio.example.com/update\tpubkey=' +
    fs.readFileSync(PUBKEY).toString('base64') + '\0');
  const offline = (extra) => run(['verify', '--manifest', good.manifest, '--package', good.pkg, '--current', '1.5.12', '--pubkey-file', PUBKEY, ...extra]);
  const other_app = await offline(['--current-build', installed]);
  assert.equal(other_app.code, 1, other_app.all);
  assert.match(other_app.stdout, /the package's shell is [a-z.]+, but the installed build is com\.example\.studio: .* Build again with QEL_IDENTIFIER=com\.example\.studio/);
  // The same release over a build of its own application passes.
  const same = await offline(['--current-build', makeBundle('strand-same')]);
  assert.equal(same.code, 0, same.all);

  // verify online: a shell built for another site (read for its markers only) never asks the
  // service that serves the release.
  const elsewhere = 'https://studio.example.com/api/desktop/update?target={{target}}&arch={{arch}}&current={{current_version}}';
  await publish('strand-site', {
    pack: async (out) => {
      const bundle = makeBundle('strand-site-bundle');
      fs.writeFileSync(path.join(bundle, 'qel-ai-desktop'),
        `QEL-AI-VERSION:1.6.0\0QEL-AI-IDENTITY:identifier=ai.qel.desktop\tendpoint=${elsewhere}\tpubkey=` +
        fs.readFileSync(PUBKEY).toString('base64') + '\0');
      return packageBundle(bundle, '1.6.0', out);
    },
  }).then(({ manifest }) => (service.manifest = fs.readFileSync(manifest, 'utf8')));
  const site = await verifyOnline();
  assert.equal(site.code, 1, site.all);
  assert.match(site.stdout, /^\[qel\] update 1\.6\.0 downloaded$/m);
  assert.ok(site.stdout.includes(`the package's shell asks ${elsewhere} for its updates, but this release is served at ${endpoint()}: its users would never hear of a later release`), site.stdout);
});

test('a shell that trusts two keys: a release signed with either is signed and verified, another key is refused', async () => {
  const dir = path.join(work, 'two-keys');
  fs.mkdirSync(dir, { recursive: true });
  const stranger = path.join(dir, 'stranger.key');
  execFileSync('minisign', ['-G', '-W', '-p', path.join(dir, 'stranger.pub'), '-s', stranger], { stdio: 'ignore' });
  const idOf = (pub) => /minisign public key ([0-9A-F]+)/.exec(fs.readFileSync(pub, 'utf8'))[1].padStart(16, '0');
  const newPub = path.join(KEYS_NEW, 'update.pub');
  const both = [PUBKEY, newPub].map((pub) => fs.readFileSync(pub).toString('base64')).join(',');
  const bundle = makeBundle('two-keys-bundle', { shell: '1.5.12-rotating' });
  for (const [name, key] of [['old', SECRET], ['new', path.join(KEYS_NEW, 'update.key')]]) {
    const out = path.join(dir, name);
    const pkg = await packageBundle(bundle, '1.5.12', out);
    const signed = await run(['sign', pkg, '--key', key]);
    assert.equal(signed.code, 0, `${name}: ${signed.all}`);
    const manifest = path.join(out, 'manifest.json');
    const made = await run(['manifest', manifest, '--version', '1.5.12', '--url', packageUrl('two-keys', path.basename(pkg)), '--signature', `${pkg}.minisig`]);
    assert.equal(made.code, 0, made.all);
    // A client that trusts both keys, as QEL_UPDATE_PUBKEY lists them, takes it; one that
    // trusts the other key alone does not.
    const verified = await run(['verify', '--manifest', manifest, '--package', pkg, '--current', '1.5.0', '--pubkey', both]);
    assert.equal(verified.code, 0, `${name}: ${verified.all}`);
    const other = name === 'old' ? newPub : PUBKEY;
    const refused = await run(['verify', '--manifest', manifest, '--package', pkg, '--current', '1.5.0', '--pubkey-file', other]);
    assert.equal(refused.code, 1, `${name}: ${refused.all}`);
    assert.match(refused.stdout, /^\[qel\] update check: The signature was created with a different key than the one provided$/m);
  }
  const pkg = await packageBundle(bundle, '1.5.12', path.join(dir, 'stranger-out'));
  const signed = await run(['sign', pkg, '--key', stranger]);
  assert.equal(signed.code, 1, signed.all);
  assert.ok(signed.stderr.includes(`the package's shell trusts keys ${idOf(PUBKEY)}, ${idOf(newPub)}, but it was signed with ${idOf(path.join(dir, 'stranger.pub'))}: its users could never take another update from you`), signed.stderr);
  assert.ok(!fs.existsSync(`${pkg}.minisig`), 'the refused signature was left');
});

test('upload-folder lays the release out as the static host serves it', async () => {
  const { pkg, manifest, url } = await publish('upload');
  const out = path.join(work, 'upload-out');
  const laid = await run(['upload-folder', manifest, '--package', pkg, '--out-dir', out]);
  assert.equal(laid.code, 0, laid.all);
  // The manifest at the endpoint's path, the package at its URL's path: one host, one tree.
  const listing = fs.readdirSync(out, { recursive: true }).filter((f) => fs.statSync(path.join(out, f)).isFile()).sort();
  assert.deepEqual(listing, ['api/desktop/update', `releases/upload/${path.basename(pkg)}`]);
  assert.ok(fs.readFileSync(path.join(out, 'api/desktop/update')).equals(fs.readFileSync(manifest)));
  assert.ok(fs.readFileSync(path.join(out, new URL(url).pathname)).equals(fs.readFileSync(pkg)));
  // Served as it is, the folder is the release: a client takes the update from it.
  service.manifest = fs.readFileSync(path.join(out, 'api/desktop/update'), 'utf8');
  service.files.clear();
  service.files.set(new URL(url).pathname, fs.readFileSync(path.join(out, new URL(url).pathname)));
  const online = await verifyOnline();
  assert.equal(online.code, 0, online.all);

  // A package on another host: a tree for each host.
  const cdn = JSON.parse(fs.readFileSync(manifest, 'utf8'));
  for (const entry of Object.values(cdn.platforms)) entry.url = `https://cdn.example.com/r/${path.basename(pkg)}`;
  const cdnManifest = path.join(work, 'upload', 'cdn-manifest.json');
  fs.writeFileSync(cdnManifest, JSON.stringify(cdn));
  const split = path.join(work, 'upload-split');
  const twoHosts = await run(['upload-folder', cdnManifest, '--package', pkg, '--out-dir', split]);
  assert.equal(twoHosts.code, 0, twoHosts.all);
  assert.ok(fs.existsSync(path.join(split, `127.0.0.1:${port}`, 'api/desktop/update')));
  assert.ok(fs.existsSync(path.join(split, 'cdn.example.com', 'r', path.basename(pkg))));

  // Each host names a folder: only a domain name (as the parser gives it: lower case,
  // punycode) or an IP address does, and nothing is written outside --out-dir for the others.
  const hosts = [
    ['files.example.com', 'files.example.com'],
    ['files.example.com.', 'files.example.com.'],
    ['192.0.2.7', '192.0.2.7'],
    ['[2001:DB8::7]:8443', '[2001:db8::7]:8443'],
    ['Bücher.example', 'xn--bcher-kva.example'],
    ['..', null, 'it has an empty label'],
    ['.', null, 'it has no label'],
    ['a..b', null, 'it has an empty label'],
    ['-a.example', null, "it has a label that begins or ends with '-'"],
    [`${'a'.repeat(64)}.example`, null, 'it has a label longer than 63 characters'],
    [Array(4).fill('a'.repeat(63)).join('.'), null, 'it is longer than 253 characters'],
    ['under_score.example', null, "it has a character other than a-z, 0-9, '-' and '.'"],
  ];
  for (const [i, [host, folder, why]] of hosts.entries()) {
    const hosted = JSON.parse(fs.readFileSync(manifest, 'utf8'));
    const packageAt = `https://${host}/r/${path.basename(pkg)}`;
    for (const entry of Object.values(hosted.platforms)) entry.url = packageAt;
    const hostedManifest = path.join(work, 'upload', `host-${i}.json`);
    fs.writeFileSync(hostedManifest, JSON.stringify(hosted));
    // --out-dir is one folder down: its parent shows whatever escaped it.
    const parent = path.join(work, 'upload-hosts', String(i));
    fs.mkdirSync(parent, { recursive: true });
    const hostedOut = path.join(parent, 'out');
    const laidOut = await run(['upload-folder', hostedManifest, '--package', pkg, '--out-dir', hostedOut]);
    if (folder) {
      assert.equal(laidOut.code, 0, `${host}: ${laidOut.all}`);
      assert.ok(fs.existsSync(path.join(hostedOut, folder, 'r', path.basename(pkg))), host);
      assert.deepEqual(fs.readdirSync(parent), ['out'], host);
    } else {
      assert.equal(laidOut.code, 1, `${host}: ${laidOut.all}`);
      assert.ok(laidOut.stderr.includes(`${packageAt} has the host`), `${host}: ${laidOut.stderr}`);
      assert.ok(laidOut.stderr.includes(`which is not a domain name or an IP address: ${why}`), `${host}: ${laidOut.stderr}`);
      assert.deepEqual(fs.readdirSync(parent), [], host);
    }
  }

  // A manifest that names another package is refused.
  const other = path.join(work, 'upload', 'qel-ai-9.9.9-linux-x64.tar.gz');
  fs.copyFileSync(pkg, other);
  const refused = await run(['upload-folder', manifest, '--package', other, '--out-dir', path.join(work, 'upload-none')]);
  assert.equal(refused.code, 1, refused.all);
  assert.match(refused.stderr, /gives no URL that ends with the package's name, qel-ai-9\.9\.9-linux-x64\.tar\.gz/);
});

test('a release in parts: only new objects, patches, a signed index in the manifest, laid out for the host, taken by parts', async () => {
  const dir = path.join(work, 'parts');
  const store = path.join(dir, 'store');
  // A backend file large enough that a patch beats its object; one line of it changes.
  const backend = (changed) => Array.from({ length: 5000 }, (_, i) => `export const v${i} = ${i === changed ? -1 : i};`).join('\n');
  const staged = makeBundle('parts-1.5.12', { shell: '1.5.12' });
  fs.writeFileSync(path.join(staged, 'resources/app/backend.mjs'), backend(-1));
  // The first release as its users have it: its package unpacked.
  const installed = unpack(await packageBundle(staged, '1.5.12', path.join(dir, 'out-1.5.12'), {}, store));
  const objectsBefore = new Map(fs.readdirSync(path.join(store, 'files')).map((f) => [f, fs.statSync(path.join(store, 'files', f)).mtimeMs]));

  const bundle = makeBundle('parts-1.6.0');
  fs.writeFileSync(path.join(bundle, 'resources/app/backend.mjs'), backend(2500));
  const pkg = await packageBundle(bundle, '1.6.0', path.join(dir, 'out-1.6.0'), {}, store);
  const indexFile = path.join(store, 'index', '1.6.0.json');
  const index = JSON.parse(fs.readFileSync(indexFile, 'utf8'));
  const files = index.entries.filter((e) => e.kind === 'file');
  // The unchanged node is kept as it was; each changed file has one new object and a patch.
  // The store holds the package's contents, its executables stripped.
  const packaged = unpack(pkg);
  const changed = ['qel-ai-desktop', 'qel-ai-swap', 'resources/app/backend.mjs'];
  const objectsAfter = fs.readdirSync(path.join(store, 'files'));
  assert.deepEqual(objectsAfter.filter((f) => !objectsBefore.has(f)).sort(), changed.map((p) => `${sha(path.join(packaged, p))}.zst`).sort());
  for (const [name, time] of objectsBefore) assert.equal(fs.statSync(path.join(store, 'files', name)).mtimeMs, time, `${name} was written again`);
  // Files above 64 MiB get no patches (a sanitizer build's shell can be that large).
  const patchable = (p) => changed.includes(p) && fs.statSync(path.join(packaged, p)).size <= 64 * 1024 * 1024;
  for (const entry of files) {
    assert.equal(entry.object_size, fs.statSync(path.join(store, 'files', `${entry.sha256}.zst`)).size, entry.path);
    assert.equal(entry.patches?.length ?? 0, patchable(entry.path) ? 1 : 0, entry.path);
  }

  // sign: the package and the index with one password, each with the version in its trusted comment.
  const signed = await run(['sign', pkg, '--key', SECRET, '--index', indexFile]);
  assert.equal(signed.code, 0, signed.all);
  assert.deepEqual(signed.stdout.trim().split('\n'), [`${pkg}.minisig`, `${indexFile}.minisig`]);
  const checked = execFileSync('minisign', ['-Vm', indexFile, '-p', PUBKEY], { encoding: 'utf8' });
  assert.match(checked, /^Trusted comment: version:1\.6\.0$/m);
  // An index of another version is not signed for this one.
  const refused = await run(['sign', pkg, '--key', SECRET, '--index', path.join(store, 'index', '1.5.12.json')]);
  assert.equal(refused.code, 1, refused.all);
  assert.match(refused.stderr, /1\.5\.12\.json is the index of version 1\.5\.12, not of 1\.6\.0/);

  const manifest = path.join(dir, 'manifest.json');
  const indexUrl = packageUrl('parts', 'index/1.6.0.json');
  const made = await run(['manifest', manifest, '--version', '1.6.0', '--url', packageUrl('parts', path.basename(pkg)),
    '--signature', `${pkg}.minisig`, '--index-url', indexUrl, '--index-signature', `${indexFile}.minisig`]);
  assert.equal(made.code, 0, made.all);
  const entry = JSON.parse(fs.readFileSync(manifest, 'utf8')).platforms['linux-x86_64'];
  assert.deepEqual(entry.index, { url: indexUrl, signature: fs.readFileSync(`${indexFile}.minisig`).toString('base64') });

  // upload-folder: the index at its URL's path, and beside its folder what it lists.
  const out = path.join(dir, 'upload');
  const laid = await run(['upload-folder', manifest, '--package', pkg, '--out-dir', out, '--store', store]);
  assert.equal(laid.code, 0, laid.all);
  const listing = fs.readdirSync(out, { recursive: true }).filter((f) => fs.statSync(path.join(out, f)).isFile()).sort();
  const expected = ['api/desktop/update', `releases/parts/${path.basename(pkg)}`, 'releases/parts/index/1.6.0.json',
    ...files.map((e) => `releases/parts/files/${e.sha256}.zst`),
    ...files.flatMap((e) => (e.patches ?? []).map((p) => `releases/parts/patches/${p.from}-${e.sha256}.zst`))];
  assert.deepEqual(listing, expected.sort());

  // Served as it is, a client of the first release takes the second by parts.
  service.files.clear();
  for (const file of listing) service.files.set(`/${file}`, fs.readFileSync(path.join(out, file)));
  service.manifest = fs.readFileSync(path.join(out, 'api/desktop/update'), 'utf8');
  const verified = await run(['verify', '--endpoint', endpoint(), '--current', '1.5.12', '--pubkey-file', PUBKEY, '--ca-file', CA, '--installed', installed]);
  assert.equal(verified.code, 0, verified.all);
  const patched = changed.filter(patchable).length;
  assert.match(verified.stdout, new RegExp(`^\\[qel\\] update 1\\.6\\.0: small update of \\d+ bytes; of its files 1 kept, ${patched} patched, ${3 - patched} downloaded$`, 'm'));
  const small = /downloads (\d+) bytes \(index \d+, patches \d+, objects (\d+)\), [\d.]+ % of the package's (\d+) bytes.*matches the index in all 6 entries/.exec(verified.stdout);
  assert.ok(small, verified.stdout);
  if (patched === 3) {
    assert.equal(small[2], '0', verified.stdout);
    assert.ok(Number(small[1]) < Number(small[3]) / 10, verified.stdout);
  }

  // Without its patches and objects on the host, the small update fails and says so.
  for (const file of listing) if (file.includes('/patches/') || file.includes('/files/')) service.files.delete(`/${file}`);
  const bare = await run(['verify', '--endpoint', endpoint(), '--current', '1.5.12', '--pubkey-file', PUBKEY, '--ca-file', CA, '--installed', installed]);
  assert.equal(bare.code, 1, bare.all);
  assert.match(bare.stdout, /small update failed, downloading the whole package instead: .*404/);
  service.manifest = null;
});

test('manifest --rollout, --halt and --resume; verify says whom the release reaches', async () => {
  const { pkg, manifest } = await publish('phased');
  const made = await run(['manifest', manifest, '--rollout', '0@now,100@+2d']);
  assert.equal(made.code, 0, made.all);
  const scheduled = await verifyOffline(manifest, pkg);
  assert.equal(scheduled.code, 0, scheduled.all);
  assert.match(scheduled.stdout, /the release reaches 0% of installations now, 100% from \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ/);
  assert.match(scheduled.stdout, /^\[qel\] update 1\.6\.0 downloaded$/m);

  const halted = await run(['manifest', manifest, '--halt']);
  assert.equal(halted.code, 0, halted.all);
  assert.equal(JSON.parse(fs.readFileSync(manifest, 'utf8')).halted, true);
  service.manifest = fs.readFileSync(manifest, 'utf8');
  for (const result of [await verifyOffline(manifest, pkg), await verifyOnline()]) {
    assert.equal(result.code, 1, result.all);
    assert.match(result.stdout, /the release is halted: it reaches no installation now/);
  }
  const resumed = await run(['manifest', manifest, '--resume', '--rollout', '100@now']);
  assert.equal(resumed.code, 0, resumed.all);
  const everyone = await verifyOffline(manifest, pkg);
  assert.equal(everyone.code, 0, everyone.all);
  assert.match(everyone.stdout, /the release reaches 100% of installations now/);

  // A schedule the client could not read is never written.
  const before = fs.readFileSync(manifest, 'utf8');
  const backwards = await run(['manifest', manifest, '--rollout', '10@+1d,50@now']);
  assert.equal(backwards.code, 1, backwards.all);
  assert.match(backwards.stderr, /step 2 is not later than the step before it/);
  assert.equal(fs.readFileSync(manifest, 'utf8'), before);
});
