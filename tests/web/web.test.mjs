// Tests of the web build in headless Chromium: the page served by a plain
// static server on a loopback port, the player driven through the page's
// file input, the address and the keyboard, its canvas compared pixel by
// pixel with kravik-render's frames, its download and its sound with
// kravik-render's WAV.
//
// Environment: KRAVIK_WEB_SITE (the built page), KRAVIK_RENDER (the native
// offline renderer), SHARED_MIDI (the shared MIDI files; tests that need
// them are skipped without), CHROMIUM (default /usr/bin/chromium);
// KRAVIK_BROWSER=firefox runs them in Firefox instead (see harness.mjs).
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {fileURLToPath} from 'node:url';
import zlib from 'node:zlib';

import * as h from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
let server;
let origin;
let browser;

before(async () => {
  server = await h.startserver();
  origin = 'http://127.0.0.1:' + server.address().port;
  browser = await h.startbrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  if (!process.env.KEEP_WEB_TESTS) fs.rmSync(h.work, {recursive: true, force: true});
});

// A Standard MIDI File from chunks: the header (format 1, given division)
// and one MTrk chunk per track, or chunks given whole.
function midifile(tracks, division = 96, headerfirst = true) {
  const chunk = (type, bytes) => {
    const b = Buffer.alloc(8 + bytes.length);
    b.write(type, 0, 'latin1');
    b.writeUInt32BE(bytes.length, 4);
    Buffer.from(bytes).copy(b, 8);
    return b;
  };
  const header = chunk('MThd', [0, 1, 0, tracks.length, division >> 8, division & 255]);
  const body = tracks.map((t) => chunk('MTrk', t));
  return Buffer.concat(headerfirst ? [header, ...body] : [...body, header]);
}

// The small song of the end-to-end tests (tests/e2e/smallsong.sh).
function smallsong(file) {
  execFileSync('bash', ['-c', 'source "$1"; smallsong "$2"', 'smallsong',
                        path.join(here, '..', 'e2e', 'smallsong.sh'), file]);
}

// The 16-bit samples of a WAV file written by the player or the renderer
// (the canonical 44-byte header).
function wavsamples(file) {
  const b = fs.readFileSync(file);
  return new Int16Array(b.buffer.slice(b.byteOffset + 44, b.byteOffset + b.length));
}

async function accept60(page) {
  // Enter accepts the first screen's 60 frames per second.
  await h.presskey(page, 'Enter');
}

async function choosefile(page, file) {
  const input = await page.$('#file');
  await input.uploadFile(file);
}

// Drops a file onto the page, as a file manager would.
async function dropfile(page, file) {
  const bytes = fs.readFileSync(file).toString('base64');
  await page.evaluate((name, data) => {
    const binary = atob(data);
    const array = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) array[i] = binary.charCodeAt(i);
    const transfer = new DataTransfer();
    transfer.items.add(new File([array], name, {type: 'audio/midi'}));
    for (const type of ['dragenter', 'dragover', 'drop']) {
      document.body.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: transfer}));
    }
  }, path.basename(file), bytes);
}

async function position(page) {
  return page.evaluate(() => _kravikwebposition());
}

// Waits until playback has stopped moving and returns its position.
async function pausedposition(page) {
  let last = await position(page);
  for (;;) {
    await h.sleep(150);
    const now = await position(page);
    if (now === last) return now;
    last = now;
  }
}

test('the page\'s .wasm and .js compress to under 300 KB together', () => {
  let total = 0;
  for (const name of ['kravik.js', 'kravik.wasm', 'kravik.worker.js']) {
    const bytes = fs.readFileSync(path.join(h.site, name));
    total += zlib.gzipSync(bytes, {level: 9}).length;
  }
  assert.ok(total < 300 * 1024, `compressed ${total} bytes`);
});

test('a shared MIDI file through the file input: paused view, playback, WAV download', async (t) => {
  const midi = path.join(h.sharedmidi, 'bach846.mid');
  if (!fs.existsSync(midi)) {
    t.skip('the shared MIDI files are missing');
    return;
  }
  const downloads = h.downloads;
  const page = await h.openpage(browser, origin, '');
  await accept60(page);
  await choosefile(page, midi);

  const start = path.join(h.work, 'bach-start.png');
  h.renderer(['--paused', '--png=-60=' + start], midi);
  await t.test('the paused view equals the offline renderer\'s', async () => {
    assert.equal(await h.waitcanvas(page, start, [h.meterrows]), 0, page.messages.join('\n'));
    const times = await page.evaluate(() => Module.kraviktimes);
    t.diagnostic(`file chosen to paused view: ${Math.round(times.playback - times.chosen)} ms`);
  });

  await t.test('after Space the canvas shows later frames, and paused again the frame at its position', async () => {
    await h.presskey(page, ' ');
    assert.ok(await h.until(async () => (await position(page)) > 30, 10000), 'playback does not advance');
    const still = h.readpng(start).rgba;
    assert.ok(await h.until(async () => h.differentpixels(await h.canvaspixels(page), still, [h.meterrows]) > 0, 5000),
              'the canvas still shows the start');
    await h.presskey(page, ' ');
    const p = await pausedposition(page);
    assert.ok(p > 0, `paused at ${p}`);
    const later = path.join(h.work, 'bach-later.png');
    h.renderer(['--paused', `--png=${p}=${later}`], midi);
    assert.equal(await h.waitcanvas(page, later, [h.meterrows]), 0);
  });

  await t.test('S downloads the WAV, byte for byte the offline renderer\'s', async () => {
    const expected = path.join(h.work, 'bach-render.wav');
    h.renderer(['-o', expected], midi);
    await h.presskey(page, 's');
    const file = path.join(downloads, 'bach846.wav');
    const size = fs.statSync(expected).size;
    assert.ok(await h.until(() => fs.existsSync(file) && fs.statSync(file).size === size, 20000),
              'no complete download: ' + fs.readdirSync(downloads).join(', '));
    assert.ok(fs.readFileSync(file).equals(fs.readFileSync(expected)), 'the download differs');
    await h.sleep(500);
    assert.deepEqual(fs.readdirSync(downloads).filter((f) => f.startsWith('bach846')), ['bach846.wav'],
                     'one press, one download');
  });
  await page.close();
});

test('a file named in the address plays: the loading screens, the paused view, the sound in order', async (t) => {
  const midi = path.join(h.work, 'small.mid');
  smallsong(midi);
  const page = await h.openpage(browser, origin, 'file=/work/small.mid');
  await page.evaluate(() => { Module.kravikcapture = true; });
  await accept60(page);
  await page.waitForFunction(() => Module.kraviktimes.playback !== undefined, {timeout: 20000});

  const start = path.join(h.work, 'small-start.png');
  h.renderer(['--paused', '--png=-60=' + start], midi);
  assert.equal(await h.waitcanvas(page, start, [h.meterrows]), 0, page.messages.join('\n'));
  const times = await page.evaluate(() => Module.kraviktimes);
  assert.ok(times.loadscreen < times.playback, 'no loading screen before the paused view');

  // Play the lead-in and the whole song, then a little more.
  const underrunsbefore = await page.evaluate(() => _kravikwebunderruns());
  await h.presskey(page, ' ');
  assert.ok(await h.until(async () => (await position(page)) > 150, 10000), 'playback does not advance');
  await h.sleep(1500);
  const recorded = await page.evaluate(() => Array.from(Module.kravikrecording.flatMap((b) => Array.from(b))));
  const underruns = (await page.evaluate(() => _kravikwebunderruns())) - underrunsbefore;

  const wav = path.join(h.work, 'small.wav');
  h.renderer(['-o', wav], midi);
  const song = wavsamples(wav);
  const first = song.findIndex((s) => s !== 0);
  const heard = recorded.findIndex((s) => s !== 0);
  assert.ok(first >= 0 && heard >= first, `song from ${first}, recording from ${heard}`);
  const at = heard - first;
  assert.ok(recorded.length >= at + song.length, `recorded ${recorded.length} samples, the song ends at ${at + song.length}`);
  let wrong = 0;
  for (let i = 0; i < song.length; ++i) wrong += recorded[at + i] !== song[i] ? 1 : 0;
  assert.equal(wrong, 0, 'samples played differ from the WAV export');
  // The comparison above finds any gap inside the song. Quanta the ring ran
  // short in the silence around it (on a very busy machine the browser's
  // audio thread catches up in bursts) are reported, not failed.
  t.diagnostic(`quanta the sound ring ran short while playing: ${underruns}`);
  await page.close();
});

// A hard reload bypasses the service worker that isolates the page, and
// Chromium may answer it with the page as it was before its own reload
// (from the back-forward cache). Either way the page must come back to the
// player, twice running, and the player must play.
test('a hard reload ends on the player', async () => {
  const midi = path.join(h.work, 'reload.mid');
  smallsong(midi);
  const page = await h.openpage(browser, origin, 'file=/work/reload.mid');
  for (const n of [1, 2]) {
    const before = await h.pagestate(page);
    assert.ok(before.isolated && before.player, `before hard reload ${n}: ${JSON.stringify(before)}`);
    await h.hardreload(page);
    let now = null;
    const back = await h.until(async () => {
      now = await h.pagestate(page);
      return now && now.document !== before.document && now.isolated && now.player;
    }, 15000);
    assert.ok(back, `after hard reload ${n}: ${JSON.stringify(now)}`);
  }
  await page.focus('#screen');
  await accept60(page);
  const start = path.join(h.work, 'reload-start.png');
  h.renderer(['--paused', '--png=-60=' + start], midi);
  assert.equal(await h.waitcanvas(page, start, [h.meterrows]), 0, page.messages.join('\n'));
  await page.close();
});

// A browser that never lets the service worker serve the page (here every
// request bypasses it) ends on a message saying why, not on a blank page.
test('a page the service worker cannot isolate says so', async (t) => {
  if (process.env.KRAVIK_BROWSER === 'firefox') {
    t.skip('the service worker is bypassed through Chromium\'s DevTools protocol');
    return;
  }
  const page = await browser.newPage();
  const session = await page.createCDPSession();
  await session.send('Network.enable');
  await session.send('Network.setBypassServiceWorker', {bypass: true});
  await page.goto(origin + '/');
  let now = null;
  const said = await h.until(async () => {
    now = await h.pagestate(page);
    return now && now.refused;
  }, 15000);
  assert.ok(said, JSON.stringify(now));
  assert.ok(!now.isolated && !now.player, JSON.stringify(now));
  assert.match(now.message, /isolation the player needs/);
  await page.close();
});

// Holds Enter for ms milliseconds as a keyboard does: one key-down, then,
// from half a second on, the auto-repeat's key-downs (repeat set) 30 times
// a second, then the key-up.
async function holdenter(page, ms) {
  const start = Date.now();
  await page.keyboard.down('Enter');
  await h.sleep(Math.min(ms, 500));
  while (Date.now() - start < ms) {
    await page.keyboard.down('Enter');
    await h.sleep(33);
  }
  await page.keyboard.up('Enter');
}

// After Enter let go: two seconds later the canvas shows the paused start,
// and Space then starts the song.
async function pausedthenspace(page, midi, name) {
  await page.waitForFunction(() => Module.kraviktimes.playback !== undefined, {timeout: 20000});
  await h.sleep(2000);
  const start = path.join(h.work, name + '-start.png');
  h.renderer(['--paused', '--png=-60=' + start], midi);
  assert.equal(await h.waitcanvas(page, start, [h.meterrows], 3000), 0, 'not the paused start');
  assert.equal(await position(page), -60);
  await h.presskey(page, ' ');
  assert.ok(await h.until(async () => (await position(page)) > 0, 10000), 'Space does not start the song');
  const still = h.readpng(start).rgba;
  assert.ok(await h.until(async () => h.differentpixels(await h.canvaspixels(page), still, [h.meterrows]) > 0, 5000),
            'the canvas still shows the start');
}

// Enter held with a person's timing while a small song loads faster than
// that starts nothing.
for (const ms of [150, 400, 1000]) {
  test(`Enter held ${ms} ms on the rate screen starts nothing`, async () => {
    const midi = path.join(h.work, `held${ms}.mid`);
    smallsong(midi);
    // The file is there before the rate is accepted: playback begins while
    // Enter is down.
    const page = await h.openpage(browser, origin, `file=/work/held${ms}.mid`);
    await holdenter(page, ms);
    await pausedthenspace(page, midi, `held${ms}`);
    await page.close();
  });

  test(`Enter held ${ms} ms closing the file chooser starts nothing`, async () => {
    const midi = path.join(h.work, `chooser${ms}.mid`);
    smallsong(midi);
    const page = await h.openpage(browser, origin, '');
    await accept60(page);
    await page.waitForFunction(() => Module.kraviktimes.waiting !== undefined, {timeout: 20000});
    // The chooser has the keyboard: the key-down that closes it goes to the
    // file input, not to the player; its auto-repeat then reaches the
    // player, which has the keyboard back once the file is chosen.
    const [chooser] = await Promise.all([page.waitForFileChooser(), page.click('#file')]);
    const start = Date.now();
    await page.keyboard.down('Enter');
    await chooser.accept([midi]);
    await page.waitForFunction(() => document.activeElement === document.getElementById('screen'));
    await h.sleep(Math.max(0, Math.min(ms, 500) - (Date.now() - start)));
    while (Date.now() - start < ms) {
      await page.keyboard.down('Enter');
      await h.sleep(33);
    }
    await page.keyboard.up('Enter');
    await pausedthenspace(page, midi, `chooser${ms}`);
    await page.close();
  });
}

// The sound of a long song is made as it is saved; a download larger than
// the page can hold (a lowered limit here) fails as a full disk does: no
// file, no half file, and the player goes on and saves again.
test('a WAV too large for the page is not downloaded and the player goes on', async () => {
  const midi = path.join(h.work, 'large.mid');
  smallsong(midi);
  const page = await h.openpage(browser, origin, '');
  await accept60(page);
  await choosefile(page, midi);
  await page.waitForFunction(() => Module.kraviktimes.playback !== undefined, {timeout: 20000});
  await page.evaluate(() => { Module.kravikdownloadlimit = 40000; });
  await h.presskey(page, 's');
  await h.sleep(2000);
  assert.deepEqual(fs.readdirSync(h.downloads).filter((f) => f.startsWith('large')), [], 'a download came');
  assert.ok(!(await page.evaluate(() => Module.kravikended)), 'the player ended: ' + page.messages.join('\n'));
  const before = await position(page);
  await h.presskey(page, ' ');
  assert.ok(await h.until(async () => (await position(page)) > before + 30, 10000), 'playback does not advance');
  await h.presskey(page, ' ');
  // Within the limit the same key saves the whole file.
  await page.evaluate(() => { delete Module.kravikdownloadlimit; });
  const wav = path.join(h.work, 'large-render.wav');
  h.renderer(['-o', wav], midi);
  assert.ok(fs.statSync(wav).size > 40000, 'the song\'s WAV is not above the lowered limit');
  await h.presskey(page, 's');
  const file = path.join(h.downloads, 'large.wav');
  const size = fs.statSync(wav).size;
  assert.ok(await h.until(() => fs.existsSync(file) && fs.statSync(file).size === size, 20000), 'no download');
  assert.ok(fs.readFileSync(file).equals(fs.readFileSync(wav)), 'the download differs');
  await page.close();
});

// The playback keys, each pressed on the page (physical keys, as the
// desktop program reads them) and checked by the paused frame it leads to.
const keysteps = [
  {keys: ['p'], args: ['--scale', '6', '--png=-60=']},
  {keys: ['Shift', 'ArrowRight'], args: ['--scale', '6', '--png=0=']},
  {keys: ['Control', 'ArrowLeft'], args: ['--scale', '6', '--png=-6=']},
  {keys: ['Control', 'Shift', 'ArrowRight'], args: ['--scale', '6', '--png=594=']},
  {keys: ['ArrowLeft'], args: ['--scale', '6', '--png=593=']},
  {keys: ['o'], args: ['--png=593=']},
  {keys: ['PageUp'], args: ['--scale', '6', '--png=593=']},
  {keys: ['PageDown'], args: ['--png=593=']},
  {keys: ['Home'], args: ['--png=-60=']},
  {keys: ['Shift', 'ArrowRight'], args: ['--png=0=']},
  {keys: ['r'], args: ['--png=-60=']}
];

test('a file dropped on the page, and the playback keys of the desktop program', async () => {
  const midi = path.join(h.work, 'keys.mid');
  smallsong(midi);
  const page = await h.openpage(browser, origin, '');
  await accept60(page);
  await dropfile(page, midi);
  await page.waitForFunction(() => Module.kraviktimes.playback !== undefined, {timeout: 20000});
  for (const [i, step] of keysteps.entries()) {
    const modifiers = step.keys.slice(0, -1);
    for (const m of modifiers) await page.keyboard.down(m);
    await h.presskey(page, step.keys[step.keys.length - 1]);
    for (const m of modifiers.reverse()) await page.keyboard.up(m);
    const expected = path.join(h.work, `keys${i}.png`);
    const args = step.args.slice();
    args[args.length - 1] += expected;
    h.renderer(['--paused', ...args], midi);
    assert.equal(await h.waitcanvas(page, expected, [h.meterrows]), 0, `after ${step.keys.join('+')}`);
  }
  // Insert downloads the WAV as S does (a browser asks before a page's
  // second download, so this is the page's first).
  const wav = path.join(h.work, 'keys-render.wav');
  h.renderer(['-o', wav], midi);
  await h.presskey(page, 'Insert');
  const file = path.join(h.downloads, 'keys.wav');
  const size = fs.statSync(wav).size;
  assert.ok(await h.until(() => fs.existsSync(file) && fs.statSync(file).size === size, 20000),
            'Insert gives no download: ' + fs.readdirSync(h.downloads).join(', '));
  assert.ok(fs.readFileSync(file).equals(fs.readFileSync(wav)), 'the download differs');
  await page.close();
});

const refusals = [
  {
    name: 'illegal.mid',
    bytes: midifile([[0x00, 0xF2, 0x00, 0x00, 0x00, 0xFF, 0x2F, 0x00]]),
    says: ['Exit status 242: a track event of a kind the player does not play (status byte 0xF2).']
  },
  {
    // A name that is not ASCII reaches the message unchanged.
    name: 'дорожка первой.mid',
    bytes: midifile([[0x00, 0x90, 0x3C, 0x64, 0x60, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00]], 96, false),
    says: ['kravik: дорожка первой.mid: not a playable MIDI file: track at offset 0 comes before a header chunk',
           'Exit status 4: not a playable MIDI file.']
  },
  {
    // A note of twenty hours: 4319996 frames at 60 frames per second, more
    // than a 32-bit page holds (2 GiB).
    name: 'twentyhours.mid',
    bytes: midifile([[0x00, 0x90, 0x3C, 0x64, 0x89, 0xF1, 0xD0, 0x00, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00]], 96),
    says: ['kravik: twentyhours.mid: the song is too long to load: 4319996 frames would need',
           'more than the 2 GiB the page may take', 'Exit status 5: the song would not fit in memory.']
  },
  {
    // A note ending 2^28 quarter notes in: billions of frames.
    name: 'endless.mid',
    bytes: midifile([[0x00, 0x90, 0x3C, 0x64, 0xFF, 0xFF, 0xFF, 0x7F, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00]], 1),
    says: ['kravik: endless.mid: the song is too long to load:', 'Exit status 5: the song would not fit in memory.']
  }
];

for (const refusal of refusals) {
  test(`a refused file shows why: ${refusal.name}`, async () => {
    const file = path.join(h.work, refusal.name);
    fs.writeFileSync(file, refusal.bytes);
    const page = await h.openpage(browser, origin, '');
    await accept60(page);
    await choosefile(page, file);
    await page.waitForSelector('#message.refused', {timeout: 20000});
    const text = await page.$eval('#message', (m) => m.textContent);
    for (const line of refusal.says) assert.ok(text.includes(line), `"${line}" not in "${text}"`);
    await page.close();
  });
}

test('a file of another site in the address is refused', async () => {
  const page = await h.openpage(browser, origin, 'file=' + encodeURIComponent('http://localhost:9/song.mid'));
  await page.waitForSelector('#message.refused', {timeout: 20000});
  const text = await page.$eval('#message', (m) => m.textContent);
  assert.ok(text.includes('loads files of this site only'), text);
  await page.close();
});
