// The console page in Debian's headless Chromium against a real console
// server (console_test_server, built from the console's own code).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const BIN_DIR = process.env.VELORA_BIN_DIR || '';
const SERVER_BIN = path.join(BIN_DIR, 'console_test_server');
// When set, the README's screenshots are written into this folder.
const SHOT_DIR = process.env.VELORA_SCREENSHOT_DIR || '';
const WAIT_MS = 20000;  // generous: the machine may be busy

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

const LEADS = {
  noCamera: '没有检测到摄像头',
  noVcam: '虚拟摄像头没有注册',
  camFailed: '摄像头没能打开，已停止自动重试',
  reconnecting: '摄像头断开了，正在自动重连',
};
const SET_PARAMS = /^\/api\/set\?smooth=(\d+)&whiten=(\d+)&ruddy=(\d+)&sharpen=(\d+)&on=([01])$/;

// ---- the server process ----

class ServerProcess {
  constructor(args, env = {}) {
    this.proc = spawn(SERVER_BIN, args, {
      env: { ...process.env, BEAUTY_NOOPEN: '1', ...env },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.output = '';
    this.waiters = [];
    this.lines = [];
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      this.output += line + '\n';
      const w = this.waiters.shift();
      if (w) w(line); else this.lines.push(line);
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
  }

  nextLine() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return withTimeout(new Promise((resolve) => this.waiters.push(resolve)), 'a line from the server');
  }

  // Waits for the console's port: "port N" (serve) or the console line.
  async port() {
    for (;;) {
      const line = await this.nextLine();
      const m = /^port (\d+)$/.exec(line) || /^\[i\] 控制台：http:\/\/127\.0\.0\.1:(\d+)\/（当前无画面）$/.exec(line);
      if (m) return Number(m[1]);
    }
  }

  async cmd(text) {
    this.proc.stdin.write(text + '\n');
    const answer = await this.nextLine();
    assert.equal(answer, 'ok', `command "${text}"`);
  }

  async state() {
    return JSON.parse((await httpGet(this.baseUrl + 'api/state')).body);
  }
}

function withTimeout(promise, what, ms = WAIT_MS) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('timed out waiting for ' + what)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

function httpGet(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    }).on('error', reject);
  });
}

// ---- page helpers ----

async function waitFor(page, fn, arg, what) {
  try {
    await page.waitForFunction(fn, arg, { timeout: WAIT_MS, polling: 50 });
  } catch (e) {
    throw new Error('timed out waiting for ' + what + ': ' + e.message);
  }
}

const text = (page, id) => page.$eval('#' + id, (el) => el.textContent);
const hasClass = (page, id, cls) => page.$eval('#' + id, (el, c) => el.classList.contains(c), cls);
const sliderValues = (page) =>
  page.$$eval('#sSmooth, #sWhiten, #sRuddy, #sSharp', (els) => els.map((el) => Number(el.value)));

async function waitBannerLead(page, lead) {
  await waitFor(page, (l) => {
    const w = document.getElementById('warn');
    return !w.hidden && w.querySelector('b') && w.querySelector('b').textContent === l;
  }, lead, 'banner "' + lead + '"');
}

// Records the page's set requests (path and query) in order.
function recordSets(page) {
  const sets = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (u.pathname === '/api/set') sets.push(u.pathname + u.search);
  });
  return sets;
}

async function waitSets(page, sets, count) {
  const deadline = Date.now() + WAIT_MS;
  while (sets.length < count) {
    if (Date.now() > deadline) throw new Error(`expected ${count} set requests, saw ${JSON.stringify(sets)}`);
    await page.waitForTimeout(20);
  }
}

// Waits until the page has received n more state documents.
function statePolls(page) {
  let n = 0;
  page.on('response', (res) => { if (new URL(res.url()).pathname === '/api/state') n += 1; });
  return {
    async after(more) {
      const target = n + more;
      const deadline = Date.now() + WAIT_MS;
      while (n < target) {
        if (Date.now() > deadline) throw new Error('state polls stopped');
        await page.waitForTimeout(20);
      }
    },
  };
}

// ---- the suite: one browser, one console server for the page tests ----

let browser;
let server;

async function openPage(opts = {}) {
  const context = await browser.newContext({ viewport: opts.viewport || { width: 1440, height: 900 } });
  if (opts.clock) await context.clock.install();
  const page = await context.newPage();
  const sets = recordSets(page);
  const polls = statePolls(page);
  await page.goto(server.baseUrl + (opts.hash || ''));
  await waitFor(page, () => document.getElementById('conn').textContent === '已连接', null, 'the first poll');
  return { context, page, sets, polls };
}

before(async () => {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  server = new ServerProcess(['serve']);
  server.baseUrl = `http://127.0.0.1:${await server.port()}/`;
  for (const [k, v] of Object.entries({ smooth: 45, whiten: 30, ruddy: 20, sharpen: 0, on: 1, cam: 0, vcam: 1, fillp: 1 })) {
    await server.cmd(`set ${k} ${v}`);
  }
});

after(async () => {
  if (browser) await browser.close();
  if (server && server.proc.exitCode === null) {
    server.proc.stdin.end('quit\n');
    await server.exited;
  }
});

test('the served page is self-contained', async () => {
  const res = await httpGet(server.baseUrl);
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'text/html; charset=utf-8');
  assert.equal((await httpGet(server.baseUrl + 'index.html')).body, res.body);
  const html = res.body;
  assert.match(html, /<html lang="zh-CN">/);
  assert.match(html, /<meta charset="utf-8">/);
  assert.match(html, /正在连接…/);  // the badge before the first poll
  const outside = [...html.matchAll(/\b(?:src|href|action|poster)\s*=\s*["']?\s*((?:https?:)?\/\/[^"'\s>]*)/gi)].map((m) => m[1]);
  assert.deepEqual(outside, []);
  assert.doesNotMatch(html, /url\(\s*["']?\s*(?:https?:)?\/\//i);
  assert.doesNotMatch(html, /@import/i);

  // And in the browser: every request stays on the console's own origin.
  const { context, page } = await openPage();
  const foreign = [];
  page.on('request', (req) => {
    const u = req.url();
    if (!u.startsWith(server.baseUrl) && !u.startsWith('data:')) foreign.push(u);
  });
  await page.reload();
  await page.waitForTimeout(1500);
  assert.deepEqual(foreign, []);
  await context.close();
});

test('the badge shows the connection after the first poll, the tiles the figures', async () => {
  await server.cmd('set fps 253');
  await server.cmd('set ms 87');
  await server.cmd('set frames 1234');
  const { context, page } = await openPage();
  assert.equal(await text(page, 'conn'), '已连接');
  assert.equal(await hasClass(page, 'dot', 'ok'), true);
  assert.equal(await text(page, 'stFps'), '25.3');
  assert.equal(await text(page, 'stMs'), '8.7');
  assert.equal(await text(page, 'stFrm'), '1234');
  assert.equal(await text(page, 'abVer'), '1.0.1');
  assert.equal(await text(page, 'abBuild'), '2026-12-08 00:04');
  await context.close();
});

test('banner rules: first matching rule wins', async () => {
  const { context, page, polls } = await openPage();
  const previews = [];
  page.on('request', (req) => { if (new URL(req.url()).pathname === '/preview.jpg') previews.push(req.url()); });

  await server.cmd('set vcam 0');
  await server.cmd('set cam 3');
  await waitBannerLead(page, LEADS.noCamera);  // cam 3 over vcam 0
  assert.equal(await page.$eval('#warn', (el) => el.className), 'banner err');
  assert.equal(await text(page, 'ph'), '未检测到摄像头');

  await server.cmd('set cam 2');
  await waitBannerLead(page, LEADS.noVcam);  // vcam 0 over cam 2
  assert.equal(await page.$eval('#warn', (el) => el.className), 'banner err');

  await server.cmd('set vcam 1');
  await waitBannerLead(page, LEADS.camFailed);
  assert.equal(await text(page, 'ph'), '画面不可用');

  await server.cmd('set cam 1');
  await waitBannerLead(page, LEADS.reconnecting);
  assert.equal(await page.$eval('#warn', (el) => el.className), 'banner warn');

  await server.cmd('set cam 0');
  await waitFor(page, () => document.getElementById('warn').hidden, null, 'the banner to hide');
  await waitFor(page, () => document.getElementById('ph').textContent === '正在等待画面…', null, 'the spinner');
  assert.equal(await page.$eval('#ph .spin', (el) => el !== null), true);
  // Not live: no preview is asked for.
  await polls.after(2);
  assert.deepEqual(previews, []);
  await context.close();
});

test('black bars: rule 5a with fill, 5b without; the preview appears while live', async () => {
  await server.cmd('publish 1280 720');
  await server.cmd('set bars 160');
  await server.cmd('set fill 1');
  const { context, page } = await openPage();
  const banner5a = '已自动裁掉画面黑边\u3000这台摄像头 1280×720 档位左右各带 160px 黑边，真实画面只有 960px 宽。' +
    '程序已裁掉黑边并等比铺满，OBS 里直接是全屏；觉得人像太满就把摄像头放远一点。';
  await waitFor(page, (t) => document.getElementById('warnTx').textContent === t, banner5a, 'rule 5a');
  assert.equal(await page.$eval('#warn', (el) => el.className), 'banner warn');
  assert.equal(await text(page, 'tagSize'), '1280×720');

  await waitFor(page, () => {
    const pv = document.getElementById('pv');
    return pv.classList.contains('live') && pv.naturalWidth === 640 && pv.naturalHeight === 360;
  }, null, 'the live preview');
  assert.equal(await page.$eval('#ph', (el) => el.hidden), true);

  await server.cmd('set fill 0');
  const banner5b = '检测到画面黑边\u3000这台摄像头 1280×720 档位左右各带 160px 黑边。想让它全屏，打开右侧「铺满画面」即可。';
  await waitFor(page, (t) => document.getElementById('warnTx').textContent === t, banner5b, 'rule 5b');

  await server.cmd('set bars 0');
  await waitFor(page, () => document.getElementById('warn').hidden, null, 'the banner to hide');
  await context.close();
});

test('slider drag: one set request per 70 ms pause, with all four values and on', async () => {
  const { context, page, sets } = await openPage({ clock: true });
  // From here on the page's timers run only when the test lets time pass.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  const box = await page.$eval('#sSmooth', (el) => { const r = el.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; });
  const [x, y, w, h] = box;
  await page.mouse.move(x + w * 0.45, y + h / 2);
  await page.mouse.down();
  // Two bursts of movement; inside a burst the input events come 20 ms apart.
  for (const [from, to] of [[0.45, 0.9], [0.9, 0.2]]) {
    for (let i = 1; i <= 10; i += 1) {
      await page.mouse.move(x + w * (from + ((to - from) * i) / 10), y + h / 2);
      await page.clock.runFor(20);
    }
    const before = sets.length;
    await page.clock.runFor(49);
    await page.waitForTimeout(100);
    assert.equal(sets.length, before, 'no request before the 70 ms pause is over');
    await page.clock.runFor(30);
    await waitSets(page, sets, before + 1);
  }
  await page.mouse.up();
  await page.clock.runFor(200);
  await page.waitForTimeout(200);
  assert.equal(sets.length, 2, JSON.stringify(sets));
  const values = await sliderValues(page);
  for (const s of sets) assert.match(s, SET_PARAMS);
  const last = SET_PARAMS.exec(sets[1]).slice(1).map(Number);
  assert.deepEqual(last, [...values, 1]);
  assert.ok(values[0] < 30, 'the drag moved the slider: ' + values[0]);
  // The value box and the filled track follow the slider.
  assert.equal(await text(page, 'vSmooth'), String(values[0]));
  assert.equal(await page.$eval('#sSmooth', (el) => el.style.getPropertyValue('--p')), values[0] + '%');
  await context.close();
});

test('space toggles beauty while a slider has focus; R resets', async () => {
  await server.cmd('set on 1');
  const { context, page, sets } = await openPage();
  await page.focus('#sWhiten');
  const before = await sliderValues(page);
  await page.keyboard.press('Space');
  await waitSets(page, sets, 1);
  assert.equal(await hasClass(page, 'btOff', 'active'), true);
  assert.equal(await hasClass(page, 'btOn', 'active'), false);
  assert.deepEqual(await sliderValues(page), before, 'space does not move the slider');
  assert.match(sets[0], /&on=0$/);

  // R while a slider has focus is the slider's, not the shortcut.
  await page.keyboard.press('r');
  await page.waitForTimeout(300);
  assert.equal(sets.length, 1);

  await page.click('text=精致');
  await waitSets(page, sets, 2);
  assert.match(sets[1], /^\/api\/set\?smooth=62&whiten=42&ruddy=28&sharpen=20&on=0$/);
  await page.click('footer .motto');  // move focus away from the controls
  await page.keyboard.press('R');
  await waitSets(page, sets, 3);
  assert.equal(sets[2], '/api/set?smooth=45&whiten=30&ruddy=20&sharpen=0&on=1');
  assert.deepEqual(await sliderValues(page), [45, 30, 20, 0]);
  assert.equal(await hasClass(page, 'btOn', 'active'), true);
  assert.equal(await text(page, 'vRuddy'), '20');
  await context.close();
});

test('a fill click the server does not keep is reverted by the next poll', async () => {
  await server.cmd('set fillp 0');
  await server.cmd('pin fillp 0');
  const { context, page, sets, polls } = await openPage();
  assert.equal(await text(page, 'btFill'), '铺满画面 · 关');
  // The button flips at once (read in the same task, before any poll can answer).
  const atOnce = await page.evaluate(() => {
    const bt = document.getElementById('btFill');
    bt.click();
    return [bt.textContent, bt.classList.contains('active')];
  });
  assert.deepEqual(atOnce, ['铺满画面 · 开', true]);
  await waitSets(page, sets, 1);
  assert.equal(sets[0], '/api/set?fill=1');
  await waitFor(page, () => document.getElementById('btFill').textContent === '铺满画面 · 关', null, 'the revert');
  assert.equal(await hasClass(page, 'btFill', 'active'), false);

  // A change the server keeps stays.
  await server.cmd('pin off');
  await page.click('#btFill');
  await waitSets(page, sets, 2);
  await polls.after(3);  // a poll already under way may still show the old value
  assert.equal(await text(page, 'btFill'), '铺满画面 · 开');
  assert.equal((await server.state()).fillp, 1);
  await context.close();
});

test('the about box', async () => {
  const { context, page, sets } = await openPage();
  assert.equal(await page.$eval('#dlg', (el) => el.hidden), true);
  await page.click('#btAbout');
  assert.equal(await page.isVisible('#boxAbout'), true);
  assert.equal(await page.$eval('#boxAbout', (el) => el.getBoundingClientRect().width), 440);
  const rows = await page.$$eval('#boxAbout dt', (els) => els.map((e) => e.textContent));
  assert.deepEqual(rows, ['版本', '构建时间', 'OBS 设备名']);
  // Shortcuts are ignored while it is open.
  await page.keyboard.press('r');
  await page.waitForTimeout(300);
  assert.equal(sets.length, 0);
  // A click on the backdrop closes it; a click inside does not.
  await page.click('#boxAbout h2');
  assert.equal(await page.isVisible('#boxAbout'), true);
  await page.mouse.click(5, 450);
  assert.equal(await page.isVisible('#dlg'), false);

  await context.close();

  // Loading the address with "#about" opens it.
  const second = await openPage({ hash: '#about' });
  assert.equal(await second.page.isVisible('#boxAbout'), true);
  await second.page.click('#btAbClose');
  assert.equal(await second.page.isVisible('#dlg'), false);
  await second.context.close();
});

test('the preview fades after eight failed loads in a row and comes back with the next good one', async () => {
  const { context, page } = await openPage();
  await waitFor(page, () => document.getElementById('pv').classList.contains('live'), null, 'the live preview');
  let failures = 0;
  let liveBeforeEighth = null;
  await page.route('**/preview.jpg*', async (route) => {
    failures += 1;
    // The page never asks twice at once, so seven failures have been seen here.
    if (failures === 8) liveBeforeEighth = await page.$eval('#pv', (el) => el.classList.contains('live'));
    await route.abort();
  });
  await waitFor(page, () => !document.getElementById('pv').classList.contains('live'), null, 'the preview to fade');
  assert.equal(liveBeforeEighth, true, 'still shown after seven failures');
  assert.ok(failures >= 8);
  await page.unroute('**/preview.jpg*');
  await waitFor(page, () => document.getElementById('pv').classList.contains('live'), null, 'the preview to return');
  await context.close();
});

test('narrow windows stack the page; reduced motion cuts transitions', async () => {
  const { context, page } = await openPage({ viewport: { width: 900, height: 800 } });
  const layout = await page.evaluate(() => {
    const stage = document.querySelector('.stage').getBoundingClientRect();
    const panel = document.querySelector('.panel').getBoundingClientRect();
    return { stageBottom: stage.bottom, stageHeight: stage.height, panelTop: panel.top, panelWidth: panel.width };
  });
  assert.ok(layout.panelTop >= layout.stageBottom, 'the panel is below the preview');
  assert.ok(layout.stageHeight <= 800 * 0.56 + 1, 'preview height ' + layout.stageHeight);
  assert.ok(layout.panelWidth > 372);
  await page.setViewportSize({ width: 1440, height: 900 });
  assert.equal(await page.$eval('.panel', (el) => el.getBoundingClientRect().width), 372);

  const fade = () => page.$eval('#pv', (el) => parseFloat(getComputedStyle(el).transitionDuration));
  assert.equal(await fade(), 0.2);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.ok((await fade()) < 0.001);
  await context.close();
});

test('screenshots', { skip: !SHOT_DIR }, async () => {
  await server.cmd('publish off');
  await server.cmd('publish synthetic');
  for (const [k, v] of Object.entries({ cam: 0, vcam: 1, bars: 0, fill: 0, fillp: 1, fps: 300, ms: 94, frames: 52817 })) {
    await server.cmd(`set ${k} ${v}`);
  }
  for (const [name, viewport] of [['console-1440x900.png', { width: 1440, height: 900 }], ['console-900x800.png', { width: 900, height: 800 }]]) {
    const { context, page } = await openPage({ viewport });
    await waitFor(page, () => document.getElementById('pv').classList.contains('live'), null, 'the preview');
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(SHOT_DIR, name) });
    await context.close();
  }
  await server.cmd('publish off');
  await server.cmd('publish 1280 720');
});

test('screenshots of the Linux advice', { skip: !SHOT_DIR }, async () => {
  const shots = [
    ['console-linux-nocamera.png', ['20', '3', '1', '2', '没有检测到可用的摄像头设备'], LEADS.noCamera],
    ['console-linux-vcam.png', ['20', '2', '0', '3', '摄像头打不开'], LEADS.noVcam],
    ['console-linux-busy.png', ['20', '2', '1', '3', '摄像头正被其他程序占用：firefox-esr（进程 4242）'], LEADS.camFailed],
  ];
  for (const [name, args, lead] of shots) {
    const proc = await consoleOnly(args);
    const { context, page } = await openConsoleOnlyPage(proc);
    await waitBannerLead(page, lead);
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(SHOT_DIR, name) });
    await context.close();
    proc.proc.kill('SIGTERM');
    await withTimeout(proc.exited, 'the end of console-only mode', 30000);
  }
});

// Last: it ends the server.
test('when the server is gone: "连接中断", and the preview fades after eight failures', async () => {
  const { context, page } = await openPage();
  await waitFor(page, () => document.getElementById('pv').classList.contains('live'), null, 'the live preview');
  const failed = [];
  page.on('requestfailed', (req) => { if (new URL(req.url()).pathname === '/preview.jpg') failed.push(req.url()); });
  const figures = await text(page, 'stFrm');
  await server.cmd('stop');
  await waitFor(page, () => document.getElementById('conn').textContent === '连接中断', null, 'the broken badge');
  assert.equal(await hasClass(page, 'dot', 'bad'), true);
  await waitFor(page, () => !document.getElementById('pv').classList.contains('live'), null, 'the preview to fade');
  assert.ok(failed.length >= 8, 'faded after ' + failed.length + ' failures');
  assert.equal(await text(page, 'stFrm'), figures, 'the tiles keep their last values');
  await context.close();
});

// ---- console-only mode ----

async function consoleOnly(args, env) {
  const proc = new ServerProcess(['console-only', ...args], env);
  proc.baseUrl = `http://127.0.0.1:${await proc.port()}/`;
  proc.started = Date.now();
  return proc;
}

async function openConsoleOnlyPage(proc) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  await page.goto(proc.baseUrl);
  await waitFor(page, () => document.getElementById('conn').textContent === '已连接', null, 'the first poll');
  return { context, page };
}

test('console-only mode without a camera: rule 1 with the reason, exit code 2 after the linger', async () => {
  const linger = 8;
  const proc = await consoleOnly([String(linger), '3', '1', '2', '没有检测到可用的摄像头设备']);
  const { context, page } = await openConsoleOnlyPage(proc);
  await waitBannerLead(page, LEADS.noCamera);
  assert.equal(await page.$eval('#warn .hint', (el) => el.textContent), '没有检测到可用的摄像头设备');
  const advice = await text(page, 'warnTx');
  assert.match(advice, /video 组里（id -nG 查看/, 'the Linux advice');
  assert.doesNotMatch(advice, /设备管理器|隐私/);
  assert.equal(await text(page, 'btFill'), '铺满画面 · 关');
  assert.equal(await hasClass(page, 'btOff', 'active'), true);
  assert.deepEqual(await sliderValues(page), [45, 30, 20, 0]);
  assert.equal(await withTimeout(proc.exited, 'the end of console-only mode', (linger + 30) * 1000), 2);
  assert.ok(Date.now() - proc.started >= (linger - 1) * 1000, 'stayed up for the linger time');
  await waitFor(page, () => document.getElementById('conn').textContent === '连接中断', null, 'the broken badge');
  await context.close();
});

test('console-only mode with the synthetic preview: rule 3 with an escaped reason, rule 2 without the filter', async () => {
  const reason = '<b>"x" & y</b>';
  const proc = await consoleOnly(['10', '2', '1', '3', reason], { BEAUTY_FAKE_PREVIEW: '1' });
  const { context, page } = await openConsoleOnlyPage(proc);
  await waitBannerLead(page, LEADS.camFailed);
  assert.equal(await page.$eval('#warn .hint', (el) => el.textContent), reason);
  assert.equal(await page.$$eval('#warn .hint *', (els) => els.length), 0, 'the reason is text, not markup');
  await waitFor(page, () => {
    const pv = document.getElementById('pv');
    return pv.classList.contains('live') && pv.naturalWidth === 480 && pv.naturalHeight === 270;
  }, null, 'the synthetic preview');
  const s = await proc.state();
  assert.deepEqual([s.live, s.w, s.h, s.cam], [1, 960, 540, 2]);
  assert.equal(await withTimeout(proc.exited, 'the end of console-only mode', 60000), 3);
  assert.match(proc.output, /\[i\] 已启用合成画面（BEAUTY_FAKE_PREVIEW）/);
  await context.close();

  const proc2 = await consoleOnly(['8', '2', '0', '3', '摄像头打不开']);
  const second = await openConsoleOnlyPage(proc2);
  await waitBannerLead(second.page, LEADS.noVcam);
  assert.equal(await second.page.$('#warn .hint'), null, 'rule 2 has no reason line');
  const vcamAdvice = await text(second.page, 'warnTx');
  assert.ok(vcamAdvice.includes(`请在终端运行 ${BIN_DIR}/regsvr32 ${BIN_DIR}/glowlens.so`), vcamAdvice);
  assert.ok(vcamAdvice.includes(`PipeWire 摄像头「Velora」（运行 ${BIN_DIR}/velora-pwcam`), vcamAdvice);
  assert.doesNotMatch(vcamAdvice, /\.bat|管理员身份/);
  assert.equal(await withTimeout(proc2.exited, 'the end of console-only mode', 60000), 3);
  await second.context.close();
});
