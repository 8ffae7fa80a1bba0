// The browser harness of the web build's tests: a static server for the
// built page on a loopback port, Debian's Chromium (headless, with a fresh
// profile and no network) driven through puppeteer-core, the canvas read
// back, PNG files decoded, and the offline renderer for the expected
// pictures and sound.
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

import puppeteer from 'puppeteer-core';

export const site = process.env.KRAVIK_WEB_SITE;
export const render = process.env.KRAVIK_RENDER;
export const sharedmidi = process.env.SHARED_MIDI || '';
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
// KRAVIK_BROWSER=firefox runs the same tests in Firefox (/usr/bin/firefox-esr,
// or FIREFOX); it needs a sound server to run Web Audio (PULSE_SERVER).
// DUMPIO=1 passes Firefox's own output through.
const firefox = process.env.KRAVIK_BROWSER === 'firefox';

export const width = 640;
export const height = 480;
// The two rate-meter lines of the playback view, whose measured values
// differ from run to run: rows 58 to 85.
export const meterrows = [58, 85];

export const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kravik-web-'));
// Where the pages' downloads land.
export const downloads = path.join(work, 'downloads');
fs.mkdirSync(downloads);

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.wasm': 'application/wasm',
  '.mid': 'audio/midi'
};

// Serves the page's folder at / and the test's own files at /work/, plain
// static files with no special headers, as a simple web server would.
export function startserver() {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://localhost');
    let name = decodeURIComponent(url.pathname);
    if (name === '/') name = '/index.html';
    const file = name.startsWith('/work/') ? path.join(work, name.substring(6)) : path.join(site, name);
    fs.readFile(file, (error, data) => {
      if (error) {
        response.writeHead(404);
        response.end();
        return;
      }
      response.writeHead(200, {'Content-Type': types[path.extname(file)] || 'application/octet-stream'});
      response.end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

export async function startbrowser() {
  const profile = fs.mkdtempSync(path.join(work, 'profile-'));
  if (firefox) {
    return puppeteer.launch({
      browser: 'firefox',
      executablePath: process.env.FIREFOX || '/usr/bin/firefox-esr',
      headless: true,
      dumpio: !!process.env.DUMPIO,
      userDataDir: profile,
      extraPrefsFirefox: {
        'browser.download.dir': downloads,
        'browser.download.folderList': 2,
        'browser.download.useDownloadDir': true,
        'browser.download.always_ask_before_handling_new_types': false
      }
    });
  }
  return puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync']
  });
}

// Opens the page (query: the part after ?) and waits until the player
// shows its first screen. Downloads of the page land in downloads.
export async function openpage(browser, origin, query) {
  const page = await browser.newPage();
  await page.setViewport({width: 800, height: 700});
  page.messages = [];
  page.on('console', (m) => page.messages.push(m.text()));
  page.on('pageerror', (e) => page.messages.push('page error: ' + (e && (e.stack || e.message)) + ' ' + String(e)));
  if (!firefox) {
    const session = await page.createCDPSession();
    await session.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: downloads});
  }
  await page.goto(origin + '/' + (query ? '?' + query : ''));
  await page.waitForFunction(() => window.Module && Module.kraviktimes && Module.kravikdeliver, {timeout: 20000});
  await page.focus('#screen');
  return page;
}

// Reloads the page as Ctrl+Shift+R does: past the browser's cache and the
// page's service worker. Does not wait for the page that comes.
export async function hardreload(page) {
  if (firefox) {
    page.reload({ignoreCache: true}).catch((e) => page.messages.push('reload: ' + e.message));
    return;
  }
  const session = await page.createCDPSession();
  await session.send('Page.reload', {ignoreCache: true});
  await session.detach();
}

// What the page shows now: its document (by its time origin), whether it
// is isolated, whether the player has started in it, and its message;
// null while no document answers (between two).
export async function pagestate(page) {
  try {
    return await page.evaluate(() => ({
      document: performance.timeOrigin,
      isolated: window.crossOriginIsolated,
      player: !!(window.Module && Module.kravikdeliver),
      message: document.getElementById('message').textContent,
      refused: document.getElementById('message').className === 'refused'
    }));
  } catch (e) {
    return null;
  }
}

// Holds a key for a little longer than two frames at 60 per second, well
// under the eight frames after which a held key repeats.
export async function presskey(page, key) {
  await page.keyboard.down(key);
  await sleep(45);
  await page.keyboard.up(key);
  await sleep(30);
}

// The canvas's pixels, RGBA, as the page shows them.
export async function canvaspixels(page) {
  const text = await page.evaluate(() => {
    const c = document.getElementById('screen');
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let s = '';
    for (let i = 0; i < data.length; i += 32768) {
      s += String.fromCharCode.apply(null, data.subarray(i, i + 32768));
    }
    return btoa(s);
  });
  return Buffer.from(text, 'base64');
}

// A PNG file (8-bit RGB or RGBA, not interlaced) as RGBA pixels.
export function readpng(file) {
  const bytes = fs.readFileSync(file);
  let at = 8;
  let w = 0, h = 0, channels = 0;
  const data = [];
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      w = body.readUInt32BE(0);
      h = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error(file + ': not an 8-bit plain PNG');
      channels = {2: 3, 6: 4}[body[9]];
      if (!channels) throw new Error(file + ': colour type ' + body[9]);
    } else if (type === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = w * channels;
  const rows = Buffer.alloc(h * stride);
  for (let y = 0; y < h; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = rows.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? rows.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let x = 0; x < stride; ++x) {
      const a = x >= channels ? out[x - channels] : 0;
      const b = up[x];
      const c = x >= channels ? up[x - channels] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
      }
      out[x] = v & 255;
    }
  }
  const rgba = Buffer.alloc(w * h * 4);
  for (let i = 0; i < w * h; ++i) {
    rgba[4 * i] = rows[i * channels];
    rgba[4 * i + 1] = rows[i * channels + 1];
    rgba[4 * i + 2] = rows[i * channels + 2];
    rgba[4 * i + 3] = channels === 4 ? rows[i * channels + 3] : 255;
  }
  return {width: w, height: h, rgba};
}

// The number of pixels in which two RGBA pictures of the frame's size
// differ, rows first..last of each masked range left out.
export function differentpixels(a, b, masks = []) {
  let count = 0;
  for (let y = 0; y < height; ++y) {
    if (masks.some(([first, last]) => y >= first && y <= last)) continue;
    for (let x = 0; x < width; ++x) {
      const i = 4 * (y * width + x);
      if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2] || a[i + 3] !== b[i + 3]) ++count;
    }
  }
  return count;
}

// Waits (up to timeout ms) until the canvas shows the expected picture with
// the masked rows left out; returns the pixels that still differ (0 when
// it does), the last canvas saved beside the expected file otherwise.
export async function waitcanvas(page, expectedfile, masks = [], timeout = 10000) {
  const expected = readpng(expectedfile).rgba;
  const until = Date.now() + timeout;
  let diff = -1;
  let shown = null;
  while (Date.now() < until) {
    shown = await canvaspixels(page);
    diff = differentpixels(shown, expected, masks);
    if (diff === 0) return 0;
    await sleep(100);
  }
  if (shown) fs.writeFileSync(expectedfile + '.canvas.rgba', shown);
  return diff;
}

// Runs the offline renderer on a MIDI file.
export function renderer(args, midi) {
  execFileSync(render, ['-q', ...args, midi], {stdio: ['ignore', 'ignore', 'inherit']});
}

// Waits until fn() is truthy, checking every 50 ms; false after timeout ms.
export async function until(fn, timeout) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await fn()) return true;
    await sleep(50);
  }
  return false;
}
