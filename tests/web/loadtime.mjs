// Measures how long the web build takes from a file chosen in the page's
// file input to the paused view on the canvas, in headless Chromium:
//
//   KRAVIK_WEB_SITE=build/web/site node tests/web/loadtime.mjs FILE.mid [RUNS]
//
// Each run is a fresh page: the rate accepted, then the file chosen once
// the player asks for it. Prints each run and the median, in milliseconds:
// to the second loading screen (the file read) and to the paused view.
import fs from 'node:fs';

import * as h from './harness.mjs';

const file = process.argv[2];
const runs = Number(process.argv[3] || 5);
if (!file || !fs.existsSync(file)) {
  console.error('usage: node loadtime.mjs FILE.mid [RUNS]');
  process.exit(2);
}

const server = await h.startserver();
const origin = 'http://127.0.0.1:' + server.address().port;
const browser = await h.startbrowser();
const read = [];
const total = [];
try {
  for (let run = 0; run < runs; ++run) {
    const page = await h.openpage(browser, origin, '');
    await h.presskey(page, 'Enter');
    await page.waitForFunction(() => Module.kraviktimes.waiting !== undefined, {timeout: 10000});
    await h.sleep(300);
    await (await page.$('#file')).uploadFile(file);
    await page.waitForFunction(() => Module.kraviktimes.playback !== undefined, {timeout: 60000, polling: 10});
    const t = await page.evaluate(() => Module.kraviktimes);
    read.push(t.synthesis - t.chosen);
    total.push(t.playback - t.chosen);
    console.log(`run ${run + 1}: read ${Math.round(t.synthesis - t.chosen)} ms, paused view ${Math.round(t.playback - t.chosen)} ms`);
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
  fs.rmSync(h.work, {recursive: true, force: true});
}
const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
console.log(`median of ${runs}: read ${Math.round(median(read))} ms, paused view ${Math.round(median(total))} ms`);
