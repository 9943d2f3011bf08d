// Drives the live page in headless Chromium (puppeteer-core, the system's chromium) as a person
// would: opens it, waits for the robot to balance, presses push and watches the pitch answer
// and the console go on. Prints one JSON object with what it saw; leaves a screenshot.
//   node tool_serve_browser.js URL SCREENSHOT [PUSHES]
// With PUSHES > 1 (the bench): that many pushes, alternating, each measured from the press
// to the frame that shows it drawn.
'use strict';
const puppeteer = require('puppeteer-core');

const [url, shot, pushesArg] = process.argv.slice(2);
const pushes = Number(pushesArg || 1);

(async () => {
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--disable-quic'],
  });
  const out = {};
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(60000);
    const errors = [];
    page.on('pageerror', e => errors.push(String(e)));
    await page.setViewport({width: 1300, height: 1000});
    await page.goto(url);
    // The robot let go and balancing, the console printing.
    await page.waitForFunction(() => {
      const f = document.getElementById('facts').textContent;
      return f.includes('balancing') && Number(document.getElementById('state').dataset.t) > 2.5;
    });
    const state = () => page.evaluate(() => {
      const d = document.getElementById('state').dataset;
      return {t: Number(d.t), pitch: Number(d.pitch), frames: Number(d.frames),
              consoleChars: Number(d.consoleChars)};
    });
    // The pitch drawn over the last half second (the plot's own data).
    const pitchSpan = () => page.evaluate(() => {
      const u = window.vardoPlots ? window.vardoPlots[0] : null;
      const t = u.data[0], p = u.data[1], end = t[t.length - 1];
      let max = 0;
      for (let i = t.length - 1; i >= 0 && t[i] > end - 0.5; --i) max = Math.max(max, Math.abs(p[i]));
      return max;
    });
    out.before = await state();
    out.pitchBefore = await pitchSpan();
    for (let i = 0; i < pushes; ++i) {
      const n = await page.evaluate(() => window.vardo.latencies.length);
      await page.click(i % 2 ? '#back' : '#fwd');
      await page.waitForFunction(k => window.vardo.latencies.length > k, {}, n);
      if (i === 0) {
        // The push shows in the pitch within half a second of simulated time.
        const t0 = (await state()).t;
        await page.waitForFunction(t => Number(document.getElementById('state').dataset.t) > t + 0.5,
                                   {}, t0);
        out.pitchAfter = await pitchSpan();
      }
      if (pushes > 1) await new Promise(r => setTimeout(r, 700));
    }
    const c0 = (await state()).consoleChars;
    await page.waitForFunction(c => Number(document.getElementById('state').dataset.consoleChars) > c,
                               {}, c0);
    out.after = await state();
    out.latencies = await page.evaluate(() => window.vardo.latencies);
    out.bytesPerSecond = await page.evaluate(() => window.vardo.bytesPerSecond);
    out.missed = await page.evaluate(() => window.vardo.missed);
    out.replay = await page.evaluate(() => document.getElementById('replay').value);
    out.errors = errors;
    await page.screenshot({path: shot});
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(out));
})().catch(e => {
  console.log(JSON.stringify({error: String(e)}));
  process.exit(1);
});
