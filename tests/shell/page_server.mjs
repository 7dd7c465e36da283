// A loopback web server for the window tests: node page_server.mjs <log> <port file>.
// GET /page?href=H&target=T serves a page whose whole area is one link to H (with target T);
// with &then=W, the link to H takes the upper half and a link to W the lower half;
// GET /open?href=H serves a page whose whole area is a button calling window.open(H).
// GET /timer?href=H serves a page that, on a timer, sets its location to H and then requests
// /timer-fired.
// GET /frames?src=S&timer=H&link=L serves a page whose whole area is a sub-frame showing
// /page?href=L, laid over two small sub-frames: one whose src is S, one showing /timer?href=H;
// each small one only when its parameter is given.
// GET /host?widget=P&href=H serves a page holding one sub-frame, /widget?href=H from the page
// server on loopback port P, which it removes when the sub-frame posts it "close"; it then
// requests /closed. GET /widget?href=H serves a page that sets its location to H and posts
// "close" to its parent, as an embedded widget does when it is done.
// GET /moving serves a page that sets no background of its own and keeps a small mark moving, so
// that the window goes on painting frames while it shows.
// GET /held serves a page that asks for an image, a font and a script under /held/, requests
// that are never answered: their connections stay open until the client closes them.
// GET /status?code=N serves a short page with the status N.
// Every request's path is appended to <log>; the chosen port is written to <port file>.
import { createServer } from 'node:http';
import { appendFileSync, writeFileSync } from 'node:fs';

const [log, portFile] = process.argv.slice(2);
const escape = (text) =>
  text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
const style = 'position:fixed;inset:0;display:block;margin:0;width:100%;height:100%';
const upper = 'position:fixed;left:0;right:0;top:0;height:50%;display:block;margin:0';
const lower = 'position:fixed;left:0;right:0;top:50%;bottom:0;display:block;margin:0';

const held = [];
const server = createServer((request, response) => {
  appendFileSync(log, `${request.url}\n`);
  const url = new URL(request.url, 'http://127.0.0.1');
  if (url.pathname.startsWith('/held/')) {
    held.push(response);
    return;
  }
  let status = 200;
  const href = url.searchParams.get('href') ?? '';
  let body;
  if (url.pathname === '/page') {
    const target = url.searchParams.get('target');
    const targetAttribute = target ? ` target="${escape(target)}"` : '';
    const then = url.searchParams.get('then');
    body = `<a id="link" href="${escape(href)}"${targetAttribute} style="${then ? upper : style}">link</a>`;
    if (then) body += `<a id="then" href="${escape(then)}" style="${lower}">then</a>`;
  } else if (url.pathname === '/open') {
    body = `<button style="${style}" onclick='window.open(${JSON.stringify(href)})'>open</button>`;
  } else if (url.pathname === '/timer') {
    const target = JSON.stringify(href).replace(/</g, '\\u003c');
    const fire = `location = ${target}; fetch('/timer-fired');`;
    body = `<script>setTimeout(() => { ${fire} }, 100)</script>`;
  } else if (url.pathname === '/frames') {
    const frame = (src, frameStyle) =>
      `<iframe src="${escape(src)}" style="${frameStyle}"></iframe>`;
    const small = 'width:8px;height:8px;border:0';
    const [src, timer] = [url.searchParams.get('src'), url.searchParams.get('timer')];
    body =
      (src === null ? '' : frame(src, small)) +
      (timer === null ? '' : frame(`/timer?href=${encodeURIComponent(timer)}`, small)) +
      frame(`/page?href=${encodeURIComponent(url.searchParams.get('link') ?? '')}`,
        `${style};border:0`);
  } else if (url.pathname === '/host') {
    const widget = `http://127.0.0.1:${Number(url.searchParams.get('widget'))}/widget` +
      `?href=${encodeURIComponent(href)}`;
    const close =
      "addEventListener('message', (event) => { if (event.data === 'close') " +
      "{ document.getElementById('widget').remove(); fetch('/closed'); } })";
    body = `<iframe id="widget" src="${escape(widget)}"></iframe><script>${close}</script>`;
  } else if (url.pathname === '/widget') {
    const target = JSON.stringify(href).replace(/</g, '\\u003c');
    body = `<script>location = ${target}; parent.postMessage('close', '*');</script>`;
  } else if (url.pathname === '/moving') {
    body =
      '<style>@keyframes move { to { transform: translateX(200px); } }</style>' +
      '<p>test page</p><div style="width:8px;height:8px;background:#e2c27a;' +
      'animation:move 1s linear infinite alternate"></div>';
  } else if (url.pathname === '/held') {
    body =
      '<style>@font-face { font-family: held; src: url(/held/font.woff2); } ' +
      'body { font-family: held; }</style><p>test page</p><img src="/held/image.png">' +
      '<script src="/held/script.js"></script>';
  } else if (url.pathname === '/status') {
    status = Number(url.searchParams.get('code'));
    body = `<p>status ${status}</p>`;
  } else {
    body = '<p>test page</p>';
  }
  response.writeHead(status, { 'content-type': 'text/html; charset=utf-8' });
  response.end(`<!doctype html><html><body style="margin:0">${body}</body></html>`);
});
server.listen(0, '127.0.0.1', () => {
  writeFileSync(portFile, String(server.address().port));
});
process.stdin.resume();
