// Measures how long the web build's audio callback takes to synthesise the
// worst case, every one of the 128 keys sounding, in headless Chromium:
//
//   KRAVIK_WEB_SITE=build/web/site node tests/web/feedtime.mjs [SECONDS] [RUNS]
//
// The song strikes all 128 keys again every half second for a minute, so
// every frame sounds all of them, their intensities moving. Each run is a
// fresh page at 60 frames a second: the song is loaded and played for
// SECONDS (default 10); the feeder times every callback while playing (one
// frame, 800 samples). Prints each run's mean and longest callback in
// microseconds, and the share of 50 ms (the desktop device's buffer) they
// take.
import fs from 'node:fs';
import path from 'node:path';

import * as h from './harness.mjs';

const seconds = Number(process.argv[2] || 10);
const runs = Number(process.argv[3] || 3);

// Division 96 at the default tempo: 192 ticks a second.
function worstsong(file) {
  const events = [];
  const vlq = (n) => {
    const groups = [n & 0x7F];
    while ((n >>= 7) > 0) groups.unshift((n & 0x7F) | 0x80);
    return groups;
  };
  for (let strike = 0; strike < 120; ++strike) {
    for (let k = 0; k < 128; ++k) {
      const delta = k === 0 && strike > 0 ? 96 : 0;
      if (strike > 0) events.push(...vlq(delta), 0x80, k, 64);
      events.push(...vlq(0), 0x90, k, 40 + (k * 7 + strike * 13) % 88);
    }
  }
  for (let k = 0; k < 128; ++k) events.push(...vlq(k === 0 ? 96 : 0), 0x80, k, 64);
  events.push(0, 0xFF, 0x2F, 0);
  const chunk = (type, bytes) => {
    const b = Buffer.alloc(8 + bytes.length);
    b.write(type, 0, 'latin1');
    b.writeUInt32BE(bytes.length, 4);
    Buffer.from(bytes).copy(b, 8);
    return b;
  };
  fs.writeFileSync(file, Buffer.concat([chunk('MThd', [0, 0, 0, 1, 0, 96]), chunk('MTrk', events)]));
}

const file = path.join(h.work, 'allkeys.mid');
worstsong(file);
const server = await h.startserver();
const origin = 'http://127.0.0.1:' + server.address().port;
const browser = await h.startbrowser();
try {
  for (let run = 0; run < runs; ++run) {
    const page = await h.openpage(browser, origin, '');
    await h.presskey(page, 'Enter');
    await page.waitForFunction(() => Module.kraviktimes.waiting !== undefined, {timeout: 10000});
    await (await page.$('#file')).uploadFile(file);
    await page.waitForFunction(() => Module.kraviktimes.playback !== undefined, {timeout: 60000, polling: 10});
    await h.presskey(page, ' ');
    await h.sleep(1000 * seconds);
    const t = await page.evaluate(() => [_kravikwebfeedmean(), _kravikwebfeedlongest(), _kravikwebfeedcalls()]);
    const us = (ms) => Math.round(ms * 1000);
    const share = (ms) => (100 * ms / 50).toFixed(2);
    console.log(`run ${run + 1}: ${t[2]} callbacks, mean ${us(t[0])} us (${share(t[0])} % of 50 ms), ` +
                `longest ${us(t[1])} us (${share(t[1])} %)`);
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
  fs.rmSync(h.work, {recursive: true, force: true});
}
