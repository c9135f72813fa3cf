// Browser tests of the kivo-vantle page: the real workbench with a fake
// `kivo`, Debian's chromium driven by playwright-core, and canned run replies
// where a test needs a particular reply. Exits 77 (skipped) only when
// chromium cannot start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { createRequire } from 'node:module';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(import.meta.url);
const { chromium } = require(path.join(here, '..', 'node_modules', 'playwright-core'));
const VANTLE = process.env.VANTLE_BIN;
const FAKE = path.join(here, 'fake-kivo.sh');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vantle-page-'));

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try { return execFileSync('sh', ['-c', 'command -v ' + name]).toString().trim(); } catch { /* next */ }
  }
  return null;
}

let browser;
try {
  const exe = findChromium();
  if (!exe) throw new Error('no chromium on PATH (set CHROMIUM)');
  browser = await chromium.launch({
    executablePath: exe,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
} catch (e) {
  console.log('SKIP: chromium cannot start: ' + String(e && e.message || e).split('\n')[0]);
  process.exit(77);
}

// Starts the workbench; resolves with its page address (token included).
function startVantle(args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(VANTLE, ['--no-browser', ...args], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (\S+)/.exec(out);
      if (m) resolve({ child, url: m[1], origin: m[1].replace(/\/#.*$/, ''), token: m[1].split('#t=')[1] });
    });
    child.on('exit', (code) => reject(new Error('kivo-vantle exited ' + code)));
  });
}

let server, missing;
const runLog = path.join(scratch, 'runs.log');
before(async () => {
  server = await startVantle(['--kivo', FAKE], { FAKE_LOG: runLog });
  missing = await startVantle(['--kivo', '/nonexistent/kivo'], { PATH: '/nonexistent', KIVO_BIN: '' });
});
after(async () => {
  await browser.close();
  server.child.kill('SIGKILL');
  missing.child.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
});

async function openPage(opts = {}) {
  const context = await browser.newContext({ viewport: opts.viewport || { width: 1440, height: 900 }, acceptDownloads: true });
  if (opts.clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: (opts.server || server).origin });
  context.setDefaultTimeout(8000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => { errors.push('dialog: ' + d.message()); d.dismiss(); });
  // Anything the page's security policy blocks shows up as a console error.
  page.on('console', (m) => { if (m.type() === 'error' && /Content Security Policy/.test(m.text())) errors.push(m.text()); });
  const runs = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/run')) runs.push({ body: JSON.parse(r.postData() || '{}'), headers: r.headers() }); });
  if (opts.route) await page.route('**/api/run', opts.route);
  if (opts.cases) await page.route('**/api/cases', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ cases: opts.cases }) }));
  await page.goto((opts.server || server).url);
  return { page, context, errors, runs };
}
const text = (page, sel) => page.locator(sel).innerText();
async function waitIdle(page) { await page.waitForFunction(() => !document.getElementById('btn-run').disabled); }
function reply(extra) {
  return { ok: true, action: 'solve', exit_code: 0, duration_ms: 7, timed_out: false, command: 'kivo solve x.kivo', stdout: 'out', stderr: '',
    kivo_bin_sha256: 'a'.repeat(64), input_sha256: 'b'.repeat(64), timestamp_utc: '2026-01-01T00:00:00Z', error_code: null,
    check_summary: null, solve_meta: null, steady_vars: [], series: null, ...extra };
}
const json = (obj, delay = 0) => async (route) => { if (delay) await new Promise((r) => setTimeout(r, delay)); await route.fulfill({ contentType: 'application/json', body: JSON.stringify(obj) }); };

test('start-up: info, twelve cases, hot-oil preselected and checked with the token', async () => {
  const { page, context, errors, runs } = await openPage();
  await page.waitForFunction(() => document.getElementById('diag-badge').textContent === '五级检查通过');
  assert.equal(await text(page, '#case-count'), '12 算例');
  assert.equal(await page.locator('.case').count(), 12);
  assert.equal(await page.locator('.case.active .file').innerText(), 'hot-oil-70km.kivo');
  assert.equal(await text(page, '#engine-status'), 'KIVO 内核就绪');
  assert.equal(await text(page, '#engine-path'), FAKE);
  assert.equal(await text(page, '#chip-kernel'), 'KIVO v1.9.4');
  assert.equal(runs.length, 1);
  assert.equal(runs[0].body.action, 'check');
  assert.equal(runs[0].body.filename, 'hot-oil-70km.kivo');
  assert.equal(runs[0].headers['x-vantle-token'], server.token);
  assert.deepEqual(Object.keys(runs[0].body), ['action', 'filename', 'source', 'tspan', 'steps', 'timeout_sec', 'run_id']);
  assert.equal(runs[0].body.timeout_sec, 30);
  assert.equal(await text(page, '#diag-msg'), 'five_level=ok · models=1 · systems=1 · types=2 · units=1 · ' + (await page.evaluate(() => document.getElementById('chip-latency').textContent)).replace(' ms', '') + ' ms');
  assert.equal(await text(page, '#st-five'), 'OK');
  assert.equal(await text(page, '#inspector-status'), '校验通过');
  assert.deepEqual(errors, []);
  await context.close();
});

test('every case sets mode, span, steps and the command box', async () => {
  const { page, context } = await openPage({ route: json(reply({ action: 'check', command: undefined })) });
  const cases = JSON.parse(await (await fetch(server.origin + '/api/cases', { headers: {} })).text()).cases;
  for (const c of cases) {
    await waitIdle(page);
    await page.locator(`.case[data-id="${c.id}"]`).click();
    assert.equal(await page.locator('#select-mode').inputValue(), c.mode, c.id);
    assert.equal(await page.locator('#file-name').innerText(), c.filename);
    assert.equal(await page.locator('#source').inputValue(), c.source);
    let cmd = `kivo check ${c.filename} && kivo ${c.mode} ${c.filename}`;
    if (c.mode === 'simulate') {
      cmd += ` --tspan ${c.default_tspan} --steps ${c.default_steps}`;
      assert.equal(await page.locator('#tspan').inputValue(), c.default_tspan);
      assert.equal(await page.locator('#steps').inputValue(), String(c.default_steps));
      assert.equal(await page.locator('#sim-fields').isVisible(), true);
    } else {
      assert.equal(await page.locator('#sim-fields').isVisible(), false);
    }
    assert.equal(await page.locator('#terminal-cmd').innerText(), cmd);
  }
  await context.close();
});

test('busy state drops a second run and disables the buttons; steps fall back to 100', async () => {
  let first = true;
  const { page, context, runs } = await openPage({ route: async (route) => {
    if (first) { first = false; return json(reply({ action: 'check' }))(route); }
    return json(reply({ ok: false, exit_code: 1, stderr: '\n  first error line\nsecond' }), 600)(route);
  } });
  await waitIdle(page);
  await page.locator('#select-mode').selectOption('solve');
  await page.locator('#steps').evaluate((e) => { e.value = '0'; });
  await page.locator('#btn-run').click();
  assert.equal(await page.locator('#btn-run').isDisabled(), true);
  assert.equal(await page.locator('#btn-check').isDisabled(), true);
  assert.equal(await text(page, '#diag-badge'), '运行中');
  await page.evaluate(() => document.getElementById('btn-check').click());
  await waitIdle(page);
  assert.equal(runs.length, 2);
  assert.equal(runs[1].body.action, 'solve');
  assert.equal(runs[1].body.steps, 100);
  assert.equal(await text(page, '#diag-badge'), '退出码 1');
  assert.equal(await text(page, '#diag-msg'), 'first error line');
  assert.equal(await text(page, '#inspector-status'), '求解错误');
  await context.close();
});

test('a run whose output was cut by the capture cap shows as failed, not as a finished simulation', async () => {
  const { page, context, errors } = await openPage({ route: async (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.action === 'check') return json(reply({ action: 'check' }))(route);
    return json(reply({ ok: false, action: 'simulate', exit_code: 0, output_truncated: true, stdout: '{"system":"S","t":[0,1,\n... [output truncated: 80000000 total bytes]',
      stderr: '[output truncated] Standard output exceeded 64 MiB (80000000 bytes); the result is incomplete and was not read.\n' }))(route);
  } });
  await waitIdle(page);
  await page.locator('.case[data-id="robertson-stiff"]').click();
  await waitIdle(page);
  await page.locator('#btn-run').click();
  await waitIdle(page);
  assert.equal(await text(page, '#diag-badge'), '输出被截断');
  assert.equal(await text(page, '#diag-msg'), '[output truncated] Standard output exceeded 64 MiB (80000000 bytes); the result is incomplete and was not read.');
  assert.equal(await text(page, '#inspector-status'), '求解错误');
  assert.deepEqual(errors, []);
  await context.close();
});

test('steps above the field maximum are refused on the page before any run', async () => {
  const { page, context, runs } = await openPage({ route: json(reply({ action: 'check' })) });
  await waitIdle(page);
  await page.locator('.case[data-id="robertson-stiff"]').click();
  await waitIdle(page);
  const before = runs.length;
  await page.locator('#steps').evaluate((e) => { e.value = '1000000'; });
  await page.locator('#btn-run').click();
  await waitIdle(page);
  assert.equal(runs.length, before);
  assert.equal(await text(page, '#diag-badge'), '步数超出上限');
  assert.equal(await text(page, '#diag-msg'), 'steps=1000000 超出上限 2000，未运行');
  await context.close();
});

test('a queued run says it waits and how many are ahead; a reloaded page ends its run', async () => {
  // A kivo that runs until the gate file exists, noting its process id.
  const gate = path.join(scratch, 'gate'), pids = path.join(scratch, 'gated.pids');
  const gated = path.join(scratch, 'gated-kivo.sh');
  fs.writeFileSync(gated, '#!/bin/sh\n[ "$1" = --version ] && { echo gated; exit 0; }\necho $$ >> ' + pids +
    '\nwhile [ ! -e ' + gate + ' ]; do sleep 0.02; done\necho "    summary: errors=0 warnings=0 models=1 systems=1 types=0 portTypes=0 units=0 functions=0 five_level=ok"\n', { mode: 0o755 });
  const busy = await startVantle(['--kivo', gated], {});
  const post = () => fetch(busy.origin + '/api/run', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Vantle-Token': busy.token },
    body: JSON.stringify({ action: 'check', source: 'x' }) }).then((r) => r.json());
  const started = () => (fs.existsSync(pids) ? fs.readFileSync(pids, 'utf8').trim().split('\n').length : 0);
  const waitFor = async (cond) => { for (let i = 0; i < 400 && !cond(); i++) await new Promise((r) => setTimeout(r, 20)); assert.ok(cond()); };
  const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
  try {
    const fillers = [post(), post(), post(), post()];
    await waitFor(() => started() === 4);
    const { page, context, errors } = await openPage({ server: busy });
    await page.waitForFunction(() => document.getElementById('diag-badge').textContent === '排队等待');
    assert.equal(await text(page, '#diag-msg'), '等待空闲运行位 · 前方 0 个排队 · 4 个运行中');
    // The gate opens: the fillers end, the page's check runs and passes.
    fs.writeFileSync(gate, 'x');
    await page.waitForFunction(() => document.getElementById('diag-badge').textContent === '五级检查通过');
    for (const r of await Promise.all(fillers)) assert.equal(r.ok, true);
    fs.rmSync(gate);
    fs.rmSync(pids);

    // A run in progress when its page is reloaded is ended at once.
    await page.locator('#btn-check').click();
    await waitFor(() => started() === 1);
    const pid = Number(fs.readFileSync(pids, 'utf8').trim());
    assert.ok(alive(pid));
    fs.rmSync(pids);
    await page.reload();
    await waitFor(() => started() === 1);  // the reloaded page's own check
    await waitFor(() => !alive(pid));
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    fs.writeFileSync(gate, 'x');
    busy.child.kill('SIGKILL');
  }
});

const sweepCase = { id: 'custom-flow', filename: 'flow.kivo', title: '自定义', subtitle: 's', mode: 'solve', default_tspan: '', default_steps: 0, badge: '稳态 solve',
  default_plot_vars: [], source: '<kivo><parameter name="Q" type="Flow" default="1200"/><parameter name="D" type="Length" default="0.5"/></kivo>' };

test('the sweep posts 1080, 1200 and 1320 and fills its table', async () => {
  const { page, context, runs } = await openPage({ cases: [sweepCase], route: json(reply({ solve_meta: { system: 'S', unknowns: 1, converged: true, residual: 1e-12, iterations: 2, engine_ms: 1, method: 'newton', engine_version: '1.9.4' } })) });
  await waitIdle(page);
  await page.locator('.tab[data-tab="vv"]').click();
  assert.equal(await page.locator('#op-inputs input').first().inputValue(), '1200');
  await page.locator('#btn-op-sweep').click();
  await page.waitForFunction(() => document.getElementById('diag-badge').textContent === '扫描完成');
  const values = runs.slice(1).map((r) => /default="([^"]*)"/.exec(r.body.source)[1]);
  assert.deepEqual(values, ['1080', '1200', '1320']);
  assert.equal(await page.locator('#sweep-table tbody tr').count(), 3);
  assert.equal(await page.locator('#sweep-table tr.base td').first().innerText(), '1.0× (基准)');
  assert.equal(await page.locator('#sweep-table tbody tr').first().locator('td').nth(4).innerText(), '1.00e-12');
  assert.equal(await text(page, '#sweep-status'), '3 / 3 原生实解完成 · 总计 21 ms');
  await context.close();
});

test('canned solve reply: tiles, profile and bar charts, table filter; text stays text', async () => {
  const vals = [];
  for (let i = 1; i <= 6; i++) vals.push({ path: 'hot_1200.T_' + i, unit: 'K', value: 318 - i });
  vals.push({ path: 'hot_1200.T_avg', unit: 'K', value: 312.123 }, { path: 'hot_1200.dP_total_MPa', unit: 'MPa', value: 4.13686 },
    { path: 'hot_600.T_avg', unit: 'K', value: 12345678 }, { path: '<script>window.pwned=1</script>"&x', unit: '<b>', value: 0.0001234 });
  vals.push({ path: 'k.hundred', unit: '1', value: 100 }, { path: 'k.below', unit: '1', value: 99.5 }, { path: 'k.big', unit: '1', value: 1e5 }, { path: 'k.zero', unit: '1', value: 0 });
  const { page, context, errors } = await openPage({ route: async (route) => {
    const body = JSON.parse(route.request().postData());
    return json(body.action === 'check' ? reply({ action: 'check' }) : reply({ steady_vars: vals, solve_meta: { system: 'HotOil', unknowns: 430, converged: true, residual: 2.95e-11, iterations: 5, engine_ms: 3, method: 'newton', engine_version: '1.9.4' } }))(route);
  } });
  await waitIdle(page);
  await page.locator('.tab[data-tab="results"]').click();
  await page.locator('#btn-empty-run').click();
  await waitIdle(page);
  assert.equal(await page.locator('#panel-results').isVisible(), true);
  assert.equal(await text(page, '#diag-msg'), 'HotOil · 430 unknowns · iter=5 · residual=2.95e-11 · 7 ms');
  const tiles = await page.locator('.tile').allInnerTexts();
  assert.equal(tiles.length, 4);
  assert.match(tiles[0], /hot_1200\.T_avg\s+312\.12K/);
  assert.match(tiles[1], /hot_1200\.dP_total_MPa\s+4\.1369MPa/);
  assert.match(tiles[2], /hot_600\.T_avg\s+12345678\.00K/);
  assert.equal(await page.locator('.tile.gold').count(), 2);
  assert.equal(await text(page, '#chart-title'), '沿程空间分布曲线 · hot_1200.T');
  assert.equal(await text(page, '#chart-sub'), '1D 离散网格 (6 节点) · 单位: K');
  await page.locator('#btn-toggle-bar').click();
  assert.equal(await text(page, '#chart-title'), '核心稳态物理量对比柱状图');
  assert.equal(await text(page, '#btn-toggle-bar'), '切换沿程曲线');
  // Highlights: the three default channels present, then values that are no
  // grid node up to six; the node values stay out of the bars.
  assert.equal(await page.locator('#chart svg rect[rx="3"]').count(), 6);
  assert.deepEqual(await page.locator('#chart svg text[text-anchor="end"]').allTextContents(),
    ['hot_1200.T_avg', 'hot_1200.dP_total_MPa', 'hot_600.T_avg', '<script>window.pwned=…', 'k.hundred', 'k.below']);
  assert.equal(await text(page, '#flowsheet-title'), 'ISA-101 工艺流程拓扑图 · 70km 热油管道热力-水力耦合');
  assert.equal(await text(page, '#table-title'), '稳态数值结果表 (14 变量)');
  const row = page.locator('#result-table tbody tr').nth(9);
  assert.equal(await row.locator('td').first().innerText(), '<script>window.pwned=1</script>"&x');
  assert.equal(await row.locator('td').nth(1).innerText(), '1.2340e-4');
  assert.equal(await row.locator('td').nth(2).innerText(), '1.234000e-4');
  assert.equal(await row.locator('td').nth(3).innerText(), '<b>');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  // Number forms of the table: fixed with 2 or 4 decimals, exponent with a sign.
  const cells = {};
  for (const r of await page.locator('#result-table tbody tr').all()) cells[await r.locator('td').first().innerText()] = await r.locator('td').nth(1).innerText();
  assert.equal(cells['k.hundred'], '100.00');
  assert.equal(cells['k.below'], '99.5000');
  assert.equal(cells['k.big'], '1.0000e+5');
  assert.equal(cells['k.zero'], '0');
  await page.locator('#table-filter').fill('  T_AVG ');
  assert.equal(await page.locator('#result-table tbody tr').count(), 2);
  await page.locator('#table-filter').fill('nothing');
  assert.equal(await text(page, '#result-table tbody'), '无匹配变量');
  const kpi = await page.locator('#kpi-rows .kpi-row').allInnerTexts();
  assert.match(kpi[1], /Residual\s+2\.95e-11/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('canned simulate reply: six-channel limit, table strides, cross-hair', async () => {
  const n = 1000, names = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'];
  const series = { step_count: n, t: Array.from({ length: n }, (_, i) => i / 10), columns: names.map((name, k) => ({ name: 'm.' + name, min: 0, max: k, initial: 0, final: k, values: Array.from({ length: n }, (_, i) => (i * (k + 1)) % 7) })) };
  const { page, context } = await openPage({ route: async (route) => {
    const body = JSON.parse(route.request().postData());
    return json(body.action === 'check' ? reply({ action: 'check' }) : reply({ action: 'simulate', series }))(route);
  } });
  await waitIdle(page);
  await page.locator('.case[data-id="robertson-stiff"]').click();
  await waitIdle(page);
  await page.locator('#btn-run').click();
  await waitIdle(page);
  await page.locator('.tab[data-tab="results"]').click();
  assert.equal(await text(page, '#diag-msg'), '瞬态仿真完成 · 1000 时间步 · 8 输出变量 · 7 ms');
  // No default channel of the case is a column: the first three.
  assert.equal(await text(page, '#chan-count'), '已选 3 / 8 通道');
  assert.equal(await page.locator('#result-table tbody tr').count(), 167);
  assert.equal(await page.locator('#result-table tbody tr').nth(1).locator('td').first().innerText(), '0.6000');
  for (const name of ['m.d', 'm.e', 'm.f', 'm.g']) await page.locator(`.chip[data-name="${name}"]`).click();
  assert.equal(await text(page, '#chan-count'), '已选 6 / 8 通道');
  assert.equal(await page.locator('.chip.selected[data-name="m.a"]').count(), 0);
  assert.equal(await page.locator('#chart polyline.series').count(), 6);
  assert.equal(await page.locator('#chart polyline.series').first().getAttribute('stroke'), '#0F3D75');
  await page.locator('#var-search').fill('M.H');
  assert.equal(await text(page, '#chan-count'), '已选 6 · 匹配 1 / 8');
  await page.locator('#btn-var-clear').click();
  assert.equal(await text(page, '#chart-sub'), '请从上方通道选择器勾选至少 1 个变量');
  await page.locator('#btn-var-key').click();
  const box = await page.locator('#plot-area').boundingBox();
  await page.mouse.move(box.x + box.width - 0.2, box.y + 10);
  assert.match(await text(page, '#chart-tooltip'), /^x = 99\.[89]000\n● m\.a: /);
  await page.mouse.move(box.x + 0.2, box.y + 10);
  assert.match(await text(page, '#chart-tooltip'), /^x = 0\n/);
  await context.close();
});

test('check inspector without a summary, and the verification panel PENDING, PASS and CHECK', async () => {
  const feeder = [['grid.P_loss', 0.0202677126], ['grid.Q_loss', 0.0135140971], ['grid.V2', 0.9970322597], ['grid.V6', 0.9496581774], ['grid.V18', 0.9130904794], ['grid.V25', 0.9693561125], ['grid.V33', 0.9165898221], ['grid.P_slack', 0.3917677126]];
  let mode = 'fail';
  const { page, context } = await openPage({ route: async (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.action === 'check') return json(reply({ action: 'check', ok: false, exit_code: 1, stderr: '' , stdout: '' }))(route);
    const values = feeder.map(([p, v]) => ({ path: p, unit: '1', value: mode === 'check' && p === 'grid.V18' ? v + 1e-3 : v }));
    return json(reply({ steady_vars: values, solve_meta: mode === 'pass' ? { system: 'F', unknowns: 68, converged: true, residual: null, iterations: 4, engine_ms: 1, method: 'newton', engine_version: '1.9.4' } : null }))(route);
  } });
  await waitIdle(page);
  assert.equal(await text(page, '#st-errors'), '1+');
  assert.equal(await text(page, '#st-five'), 'BAD');
  assert.equal(await text(page, '#inspector-status'), '校验失败');
  assert.equal(await text(page, '#diag-msg'), '请查看真机终端详细诊断');
  await page.locator('.case[data-id="illcond-high-rx-feeder-steady"]').click();
  await waitIdle(page);
  await page.locator('.tab[data-tab="vv"]').click();
  assert.equal(await text(page, '#vv-badge'), 'PENDING');
  assert.equal(await text(page, '#vv-counter'), '0 / 7 PENDING');
  assert.equal(await page.locator('#parity-plot .live-pt').count(), 0);
  assert.match(await text(page, '#parity-plot'), /点击「一键求解并实证对标」叠加 KIVO 实解曲线/);
  mode = 'pass';
  await page.locator('#btn-vv-run').click();
  await waitIdle(page);
  assert.equal(await text(page, '#vv-badge'), 'VERIFIED PASS');
  assert.equal(await text(page, '#vv-counter'), '7 / 7 VERIFIED PASS');
  // A residual the solver did not record is no pass.
  const cons = await page.locator('#conservation-grid .cons').allInnerTexts();
  assert.match(cons[0], /PENDING/);
  assert.equal(await page.locator('#conservation-grid .cons').first().getAttribute('class'), 'cons');
  assert.equal(await page.locator('#parity-plot .live-pt').count(), 5);
  assert.equal(await page.locator('#vv-table tbody tr').nth(2).locator('td').nth(4).innerText(), '0.0000%');
  assert.equal(await page.locator('#vv-table tbody tr').nth(2).locator('td').nth(3).innerText(), '0.000e+0');
  mode = 'check';
  await page.locator('#btn-vv-run').click();
  await waitIdle(page);
  assert.equal(await text(page, '#vv-badge'), '6/7 PASS');
  assert.equal(await page.locator('#vv-table .verdict.check').count(), 1);
  assert.match(await text(page, '#mf-linf'), /^L∞ = 1\.000e-3 pu$/);
  await context.close();
});

test('file input, .kivo and report downloads, reset, toasts', async () => {
  const { page, context, runs } = await openPage({ route: json(reply({ action: 'check' })) });
  await waitIdle(page);
  const file = path.join(scratch, 'mine.kivo');
  fs.writeFileSync(file, '<kivo name="mine"/>\n<!-- ü -->');
  await page.locator('#file-input').setInputFiles(file);
  await page.waitForFunction(() => document.getElementById('toast').textContent === '已打开本地文件: mine.kivo');
  await waitIdle(page);
  assert.equal(await page.locator('#source').inputValue(), '<kivo name="mine"/>\n<!-- ü -->');
  assert.equal(runs.at(-1).body.filename, 'mine.kivo');
  assert.equal(await page.locator('.case.active .file').innerText(), 'hot-oil-70km.kivo');
  assert.equal(await text(page, '#file-stats'), '2 行 · 0.0 KB · UTF-8 XML');
  const [save] = await Promise.all([page.waitForEvent('download'), page.locator('#btn-save-file').click()]);
  assert.equal(save.suggestedFilename(), 'mine.kivo');
  assert.equal(fs.readFileSync(await save.path(), 'utf8'), '<kivo name="mine"/>\n<!-- ü -->');
  const [report] = await Promise.all([page.waitForEvent('download'), page.locator('#btn-export-report').click()]);
  assert.equal(report.suggestedFilename(), 'mine-A4-report.html');
  const html = fs.readFileSync(await report.path(), 'utf8');
  assert.match(html, /尚未运行求解/);
  assert.match(html, /Torvane · KIVO 工程校核报告/);
  await page.locator('#btn-reset-case').click();
  assert.equal(await text(page, '#toast'), '已重置当前算例源码');
  assert.match(await page.locator('#source').inputValue(), /BuriedHotOilPipe1D/);
  await page.waitForTimeout(2500);
  assert.equal(await page.locator('#toast').isVisible(), false);
  await context.close();
});

test('clipboard copies with toasts', async () => {
  const { page, context } = await openPage({ clipboard: true });
  await waitIdle(page);
  await page.locator('.tab[data-tab="terminal"]').click();
  await page.locator('#btn-copy-cmd').click();
  await page.waitForFunction(() => document.getElementById('toast').textContent === '已复制复现命令到剪贴板');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await text(page, '#terminal-cmd'));
  await page.locator('.tab[data-tab="vv"]').click();
  await page.locator('#btn-copy-input').click();
  await page.waitForFunction(() => document.getElementById('toast').textContent === '已复制完整 64 位 当前模型输入 SHA-256');
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^[0-9a-f]{64}$/);
  await context.close();
});

test('A4 print view shows only the verification tab', async () => {
  const { page, context } = await openPage();
  await waitIdle(page);
  await page.emulateMedia({ media: 'print' });
  assert.equal(await page.locator('#panel-vv').isVisible(), true);
  for (const sel of ['#panel-editor', '.topbar', '.pane.left', '.pane.right', '.tabs', '#btn-vv-run']) assert.equal(await page.locator(sel).isVisible(), false, sel);
  const pdf = await page.pdf({ format: 'A4' });
  assert.ok(pdf.length > 1000);
  await context.close();
});

test('layout at 1440 x 900 and 1320 px, CJK glyphs', async () => {
  for (const [width, left, right] of [[1440, 280, 300], [1320, 256, 276]]) {
    const { page, context } = await openPage({ viewport: { width, height: 900 } });
    await waitIdle(page);
    const l = await page.locator('.pane.left').boundingBox(), r = await page.locator('.pane.right').boundingBox();
    assert.equal(Math.round(l.width), left);
    assert.equal(Math.round(r.width), right);
    assert.equal(Math.round((await page.locator('.topbar').boundingBox()).height), 54);
    assert.equal(await page.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight), true);
    if (width === 1440) {
      assert.equal(await page.evaluate(() => document.fonts.check('13px "Noto Sans CJK SC"', '内置品牌算例库')), true);
      // Chinese text renders with real glyphs: a CJK line is wider than the same count of missing-glyph boxes would be narrow.
      const w = await page.evaluate(() => { const s = document.createElement('span'); s.style.font = '20px "Noto Sans CJK SC"'; s.textContent = '文献实证对标'; document.body.appendChild(s); const w = s.getBoundingClientRect().width; s.remove(); return w; });
      assert.ok(w > 100, 'CJK width ' + w);
    }
    await context.close();
  }
});

test('a cross-origin page cannot run documents', async () => {
  const before = fs.existsSync(runLog) ? fs.readFileSync(runLog, 'utf8') : '';
  const foreign = http.createServer((req, res) => { res.setHeader('Content-Type', 'text/html'); res.end('<p>x</p>'); });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto('http://127.0.0.1:' + foreign.address().port + '/');
  const result = await page.evaluate(async ([origin, token]) => {
    try {
      const r = await fetch(origin + '/api/run', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Vantle-Token': token }, body: '{"action":"check"}' });
      return 'status ' + r.status;
    } catch (e) { return 'refused'; }
  }, [server.origin, server.token]);
  assert.equal(result, 'refused');
  await page.waitForTimeout(300);
  assert.equal(fs.existsSync(runLog) ? fs.readFileSync(runLog, 'utf8') : '', before);
  await context.close();
  foreign.close();
});

test('a page opened without the launch token is told why its runs fail', async () => {
  const context = await browser.newContext();
  context.setDefaultTimeout(8000);
  const page = await context.newPage();
  await page.goto(server.origin + '/');
  await page.waitForFunction(() => document.getElementById('diag-badge').textContent === '通信异常');
  assert.equal(await text(page, '#diag-msg'), 'HTTP 403: 请用 kivo-vantle 启动时打印的完整地址（含 #t= 令牌）打开本页');
  await context.close();
});

test('program missing answers 127; a stopped server shows 通信异常', async () => {
  const { page, context } = await openPage({ server: missing });
  await waitIdle(page);
  assert.equal(await text(page, '#engine-status'), '未检测到 KIVO 内核');
  assert.equal(await text(page, '#diag-badge'), '校验失败');
  await page.locator('#btn-run').click();
  await waitIdle(page);
  assert.equal(await text(page, '#diag-badge'), '退出码 127');
  assert.equal(await text(page, '#diag-msg'), '未找到 kivo 可执行文件，请将 kivo.exe / kivo 放置于 kivo-vantle 同级目录或设置 KIVO_BIN。');
  missing.child.kill('SIGKILL');
  await new Promise((r) => setTimeout(r, 200));
  await page.locator('#btn-check').click();
  await waitIdle(page);
  assert.equal(await text(page, '#diag-badge'), '通信异常');
  await context.close();
});

// Column statistics of a canned series, as the workbench computes them.
function seriesOf(t, cols) {
  return { step_count: t.length, t, columns: Object.entries(cols).map(([name, values]) => ({
    name, values, min: Math.min(...values), max: Math.max(...values), initial: values[0], final: values.at(-1) })) };
}
const cells = async (page, row) => page.locator('#vv-table tbody tr').nth(row).locator('td').allInnerTexts();

test('verdicts are earned: reference-0 rows, computed cards only turn green, the manifest states the tolerances used', async () => {
  let canned = null;
  const { page, context } = await openPage({ route: async (route) => {
    const body = JSON.parse(route.request().postData());
    return json(body.action === 'check' ? reply({ action: 'check' }) : canned)(route);
  } });
  await waitIdle(page);
  await page.locator('.tab[data-tab="vv"]').click();
  // Energy closure of 6.8e-4 with reference 0: judged by its absolute error, no relative error.
  await page.locator('.case[data-id="emt-rlc-fault-switching"]').click();
  await waitIdle(page);
  canned = reply({ action: 'simulate', series: seriesOf([0, 0.04, 0.08], { 'line.i_L': [0, 0, 0], 'line.v_C': [0, 0, 0], 'line.E_in': [0, 0.5, 1], 'line.E_diss': [0, 0.5, 1 - 6.8e-4] }) });
  await page.locator('#btn-vv-run').click();
  await waitIdle(page);
  assert.deepEqual((await cells(page, 4)).slice(3), ['6.800e-4', '—', 'VERIFIED PASS']);
  const emtCards = page.locator('#conservation-grid .cons');
  assert.equal(await emtCards.nth(0).getAttribute('class'), 'cons passed');
  // The natural frequency is a figure of the document, never a green verdict.
  assert.equal(await emtCards.nth(1).getAttribute('class'), 'cons info');
  assert.match(await emtCards.nth(1).innerText(), /159\.155 Hz/);
  assert.equal(await text(page, '#mf-tol'), '< 1e-3 · |Δ|/|Ref| ≤ 0.2 % · |Δ|/|Ref| ≤ 0.25 % · |Δ| ≤ 0.001');
  // A mass-sum drift of 6.8e-4 against 1e-10 fails its row and its card.
  await page.locator('.case[data-id="robertson-stiff"]').click();
  await waitIdle(page);
  canned = reply({ action: 'simulate', series: seriesOf([0, 0.4, 4, 40], { 'chem.y1': [1, 0.9851721139, 0.9055186786, 0.7158270687], 'chem.y2': [0, 0, 0, 9.18553476e-6], 'chem.y3': [0, 0.0148278861, 0.0944813214, 0.2841637457 + 6.8e-4] }) });
  await page.locator('#btn-vv-run').click();
  await waitIdle(page);
  assert.deepEqual((await cells(page, 0)).slice(3), ['6.800e-4', '—', 'CHECK']);
  const robCards = await page.locator('#conservation-grid .cons').evaluateAll((els) => els.map((e) => e.className));
  assert.deepEqual(robCards, ['cons failed', 'cons failed', 'cons info']);
  assert.match(await page.locator('#conservation-grid .cons').nth(2).innerText(), /7\.50 × 10⁸/);
  // The residual card passes below 1e-7 and the manifest says so.
  await page.locator('.case[data-id="pipeline-hydraulics"]').click();
  await waitIdle(page);
  canned = reply({ solve_meta: { system: 'P', unknowns: 20, converged: true, residual: 2.65e-8, iterations: 5, engine_ms: 1, method: 'newton', engine_version: '1.9.4' } });
  await page.locator('#btn-vv-run').click();
  await waitIdle(page);
  assert.equal(await page.locator('#conservation-grid .cons').first().getAttribute('class'), 'cons passed');
  assert.match(await text(page, '#mf-tol'), /^‖F‖∞ < 1e-7 · /);
  await context.close();
});

test('warnings behind a verdict: the check and the run show their count and open the findings', async () => {
  const checkOut = '=== /tmp/tovn-kivo-vantle-7-Ab12/robertson-stiff.kivo\n    warning: I7[]: unresolved reference `k4` at model `RobertsonKinetics` ref `k4` — did you mean k1, k2, k3?\n' +
    '    summary: errors=0 warnings=1 models=2 systems=1 types=2 portTypes=0 units=0 functions=0 five_level=ok\n';
  const warnings = ['warning: verify_dimensions[I27]: the two sides of this residual disagree in dimension: K vs 1 at equation 2',
    'warning: verify_dimensions[I27]: the two sides of this residual disagree in dimension: K vs 1 at equation 3',
    'warning: verify_dimensions[I27]: the document declares no units'];
  let stderr = warnings.join('\n');
  const { page, context } = await openPage({ route: async (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.action === 'check') return json(reply({ action: 'check', stdout: checkOut, check_summary: { errors: 0, warnings: 1, models: 2, systems: 1, types: 2, portTypes: 0, units: 0, functions: 0, five_level: 'ok' } }))(route);
    return json(reply({ action: 'simulate', stderr, series: seriesOf([0, 1], { 'chem.y1': [1, 0.9] }) }))(route);
  } });
  await page.locator('.case[data-id="robertson-stiff"]').click();
  await waitIdle(page);
  assert.equal(await page.locator('#diag-badge').getAttribute('class'), 'diag-badge warn');
  assert.match(await text(page, '#diag-msg'), /· 1 项警告: I7\[\]: unresolved reference `k4`/);
  assert.equal(await text(page, '#diag-warn'), '⚠ 1 警告');
  assert.equal(await page.locator('#diag-findings').isVisible(), false);
  await page.locator('#diag-warn').click();
  assert.deepEqual(await page.locator('#diag-findings div').allInnerTexts(), ['warning: I7[]: unresolved reference `k4` at model `RobertsonKinetics` ref `k4` — did you mean k1, k2, k3?']);
  await page.locator('#btn-run').click();
  await waitIdle(page);
  assert.equal(await text(page, '#diag-badge'), '仿真完成');
  assert.equal(await page.locator('#diag-badge').getAttribute('class'), 'diag-badge warn');
  assert.equal(await text(page, '#diag-warn'), '⚠ 3 警告');
  await page.locator('#diag-warn').click();
  assert.deepEqual(await page.locator('#diag-findings div').allInnerTexts(), warnings);
  // A clean run is green and has no count.
  stderr = '';
  await page.locator('#btn-run').click();
  await waitIdle(page);
  assert.equal(await page.locator('#diag-badge').getAttribute('class'), 'diag-badge ok');
  assert.equal(await page.locator('#diag-warn').isVisible(), false);
  await context.close();
});

test('an error is shown at its line under the document own name, and the editor marks that line', async () => {
  const tmp = '/tmp/tovn-kivo-vantle-42-Zx9q/ieee14-acpf.kivo';
  const out = `=== ${tmp}\n    (XML well-formedness failed; engine-level checks skipped)\n    error: F1[]: xml is not well-formed: line 120, column 9: not well-formed (invalid token) at ${tmp}:1:1 — fix the XML; nothing else will run until this passes\n` +
    '    summary: errors=1 warnings=0 models=0 systems=0 types=0 portTypes=0 units=0 functions=0 five_level=BAD\n';
  const { page, context } = await openPage({ route: async (route) => {
    const body = JSON.parse(route.request().postData());
    return json(body.filename === 'ieee14-acpf.kivo' ? reply({ action: 'check', ok: false, exit_code: 1, stdout: out }) : reply({ action: 'check' }))(route);
  } });
  await waitIdle(page);
  await page.locator('.case[data-id="ieee14-acpf"]').click();
  await waitIdle(page);
  assert.equal(await text(page, '#diag-badge'), '校验失败');
  assert.equal(await text(page, '#diag-msg'), 'error: F1[]: xml is not well-formed: line 120, column 9: not well-formed (invalid token) at ieee14-acpf.kivo:1:1 — fix the XML; nothing else will run until this passes');
  assert.doesNotMatch(await page.locator('#console').textContent(), /tovn-kivo-vantle|\/tmp\//);
  assert.equal(await text(page, '#line-numbers .mark'), '120');
  const sel = await page.locator('#source').evaluate((ed) => {
    const before = ed.value.slice(0, ed.selectionStart);
    return { line: before.split('\n').length, column: before.length - before.lastIndexOf('\n'), top: ed.scrollTop, lh: parseFloat(getComputedStyle(ed).lineHeight), h: ed.clientHeight };
  });
  assert.equal(sel.line, 120);
  assert.equal(sel.column, 9);
  // Line 120 lies inside the scrolled view, and the gutter follows.
  assert.ok(sel.top <= 119 * sel.lh && 120 * sel.lh <= sel.top + sel.h, JSON.stringify(sel));
  assert.equal(await page.locator('#line-numbers').evaluate((g) => g.scrollTop), sel.top);
  // The next run clears the mark.
  await page.locator('.case[data-id="robertson-stiff"]').click();
  await waitIdle(page);
  assert.equal(await page.locator('#line-numbers .mark').count(), 0);
  await context.close();
});

test('units are the reply own: tiles, table, bar chart and report', async () => {
  const vals = [{ path: 'p.dP_MPa', unit: 'MPa', value: 2.4838 }, { path: 'p.dP_total_MPa', unit: 'kg/m/s^2', value: 1.2718 }, { path: 'p.ratio', unit: '1', value: 0.5 }];
  const { page, context } = await openPage({ cases: [{ ...sweepCase, default_plot_vars: vals.map((v) => v.path) }], route: async (route) => {
    const body = JSON.parse(route.request().postData());
    return json(body.action === 'check' ? reply({ action: 'check' }) : reply({ steady_vars: vals }))(route);
  } });
  await waitIdle(page);
  await page.locator('#btn-run').click();
  await waitIdle(page);
  const tiles = await page.locator('.tile').allInnerTexts();
  assert.match(tiles[0], /p\.dP_MPa\s*2\.4838MPa$/);
  assert.match(tiles[1], /p\.dP_total_MPa\s*1\.2718kg\/m\/s\^2$/);
  assert.match(tiles[2], /p\.ratio\s*0\.5000$/);
  const units = await page.locator('#result-table tbody tr').evaluateAll((trs) => trs.map((tr) => tr.cells[3].textContent));
  assert.deepEqual(units, ['MPa', 'kg/m/s^2', '1']);
  const bars = await page.locator('#chart svg text[font-weight="bold"]').allTextContents();
  assert.deepEqual(bars, ['2.4838 MPa', '1.2718 kg/m/s^2', '0.5000']);
  const [report] = await Promise.all([page.waitForEvent('download'), page.locator('#btn-export-report').click()]);
  const html = fs.readFileSync(await report.path(), 'utf8');
  assert.match(html, /<td>p\.dP_MPa<\/td><td>2\.4838<\/td><td>MPa<\/td>/);
  assert.match(html, /<td>p\.dP_total_MPa<\/td><td>1\.2718<\/td><td>kg\/m\/s\^2<\/td>/);
  await context.close();
});

test('a report holds one run: its document, digest and command; a sweep of another document stays out', async () => {
  const crypto = await import('node:crypto');
  const sha = (s) => crypto.createHash('sha256').update(s).digest('hex');
  const { page, context, runs } = await openPage({ cases: [sweepCase], route: async (route) => {
    const body = JSON.parse(route.request().postData());
    const q = /name="Q" type="Flow" default="([^"]*)"/.exec(body.source)[1];
    return json(reply({ action: body.action, command: `kivo ${body.action} ${body.filename}`, input_sha256: sha(body.source),
      steady_vars: body.action === 'check' ? [] : [{ path: 'm.q', unit: 'm^3/s', value: Number(q) }] }))(route);
  } });
  const report = async () => {
    await page.locator('.tab[data-tab="editor"]').click();
    const [d] = await Promise.all([page.waitForEvent('download'), page.locator('#btn-export-report').click()]);
    return fs.readFileSync(await d.path(), 'utf8');
  };
  await waitIdle(page);
  await page.locator('#btn-run').click();
  await waitIdle(page);
  const docA = runs.at(-1).body.source;
  await page.locator('.tab[data-tab="vv"]').click();
  await page.locator('#btn-op-sweep').click();
  await page.waitForFunction(() => document.getElementById('diag-badge').textContent === '扫描完成');
  let html = await report();
  assert.match(html, /三工况参数灵敏度扫描/);
  assert.match(html, new RegExp('模型输入 SHA-256: ' + sha(docA)));
  assert.match(html, /<td>m\.q<\/td><td>1200\.00<\/td>/);
  // Re-solve at another operating point, then check a third text: the report
  // follows the re-solve alone.
  await page.locator('.tab[data-tab="vv"]').click();
  await page.locator('#op-inputs input').first().fill('1300');
  await page.locator('#btn-op-resolve').click();
  await waitIdle(page);
  const docB = runs.at(-1).body.source;
  await page.locator('.tab[data-tab="editor"]').click();
  await page.locator('#source').fill(docB + '\n<!-- edited after the run -->');
  await page.locator('#btn-check').click();
  await waitIdle(page);
  html = await report();
  assert.doesNotMatch(html, /三工况参数灵敏度扫描/);
  assert.match(html, /<td>m\.q<\/td><td>1300\.00<\/td>/);
  assert.match(html, new RegExp('模型输入 SHA-256: ' + sha(docB)));
  assert.match(html, /复现命令: kivo solve flow\.kivo/);
  assert.ok(html.includes(page.evaluate ? docB.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;') : ''), 'the run document is in the report');
  assert.doesNotMatch(html, /edited after the run/);
  await context.close();
});

test('rough edges: a millisecond span, parity labels inside the plot, the icon', async () => {
  const t = Array.from({ length: 41 }, (_, i) => i * 0.00005);
  const { page, context } = await openPage({ route: async (route) => {
    const body = JSON.parse(route.request().postData());
    return json(body.action === 'check' ? reply({ action: 'check' }) : reply({ action: 'simulate', series: seriesOf(t, { 'buck.i_L': t.map((x) => x * 1000), 'buck.v_C': t.map((x) => x * 10000) }) }))(route);
  } });
  await waitIdle(page);
  await page.locator('.case[data-id="hybrid-buck-switching-dae"]').click();
  await waitIdle(page);
  await page.locator('#btn-run').click();
  await waitIdle(page);
  await page.locator('.tab[data-tab="results"]').click();
  assert.match((await page.locator('.tile').allInnerTexts())[1], /0\.0000→0\.0020s$/);
  await page.locator('.tab[data-tab="vv"]').click();
  for (const id of ['pipeline-hydraulics', 'hybrid-buck-switching-dae', 'illcond-high-rx-feeder-steady', 'waterhammer-transient', 'ieee14-acpf']) {
    await page.locator(`.case[data-id="${id}"]`).click();
    await waitIdle(page);
    const boxes = await page.locator('#parity-plot text.x-label').evaluateAll((els) => els.map((e) => { const b = e.getBBox(); return [e.textContent, b.x, b.x + b.width]; }));
    assert.ok(boxes.length >= 4, id);
    for (const [label, x0, x1] of boxes) assert.ok(x0 >= 0 && x1 <= 760, `${id}: ${label} spans ${x0}..${x1}`);
  }
  assert.equal(await page.locator('link[rel="icon"]').getAttribute('href'), '/favicon.ico');
  const icon = await fetch(server.origin + '/favicon.ico');
  assert.deepEqual([icon.status, icon.headers.get('content-type')], [200, 'image/svg+xml']);
  assert.match(await icon.text(), /^<svg /);
  await context.close();
});

// With the real program: the published IEEE 14-bus solution, the Joukowsky
// surge of the water hammer, the power-law line's continuity and drop, the
// transient examples against their equations integrated tightly, the hot-oil
// mass flow, and a malformed document.
test('real kivo: the earned verdicts of the examples and an XML error at its line', { skip: !process.env.KIVO_REAL }, async () => {
  const real = await startVantle(['--kivo', process.env.KIVO_REAL], {});
  try {
    const { page, context } = await openPage({ server: real });
    await waitIdle(page);
    await page.locator('.tab[data-tab="vv"]').click();
    for (const [id, n] of [['ieee14-acpf', 28], ['waterhammer-transient', 4], ['pipeline-hydraulics', 5], ['soil-thermal-96h', 5],
      ['pump-station-control', 4], ['emt-rlc-fault-switching', 5], ['emt-lvrt-converter-dae', 5], ['hybrid-buck-switching-dae', 5]]) {
      await page.locator(`.case[data-id="${id}"]`).click();
      await waitIdle(page);
      await page.locator('#btn-vv-run').click();
      await waitIdle(page);
      assert.equal(await text(page, '#vv-counter'), `${n} / ${n} VERIFIED PASS`, id);
    }
    await page.locator('.case[data-id="hot-oil-70km"]').click();
    await waitIdle(page);
    await page.locator('#btn-vv-run').click();
    await waitIdle(page);
    const mdot = await page.locator('#vv-table tbody tr', { hasText: 'm_dot' }).locator('td').allInnerTexts();
    assert.deepEqual([mdot[1], mdot[5]], ['150.030000 kg/s', 'VERIFIED PASS']);
    // The temperature drops against the line's converged heat balance.
    const drop = await page.locator('#vv-table tbody tr', { hasText: '1200 m³/h 总温降' }).locator('td').allInnerTexts();
    assert.deepEqual([drop[1], drop[5]], ['4.689229 K', 'VERIFIED PASS']);
    assert.equal(await text(page, '#vv-counter'), '6 / 6 VERIFIED PASS');
    // A document broken at line 27.
    await page.locator('.case[data-id="robertson-stiff"]').click();
    await waitIdle(page);
    const src = await page.locator('#source').inputValue();
    const lines = src.split('\n');
    lines[26] = '      <equations <broken>';
    await page.locator('.tab[data-tab="editor"]').click();
    await page.locator('#source').fill(lines.join('\n'));
    await page.locator('#btn-check').click();
    await waitIdle(page);
    assert.equal(await text(page, '#diag-badge'), '校验失败');
    assert.match(await text(page, '#diag-msg'), /^error: .*line 27, column \d+/);
    assert.doesNotMatch(await text(page, '#diag-msg'), /\/tmp\/|tovn-kivo-vantle/);
    assert.equal(await text(page, '#line-numbers .mark'), '27');
    await context.close();
  } finally { real.child.kill('SIGKILL'); }
});
