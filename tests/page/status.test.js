'use strict';

// What the program pushes into the page: status and view switching, the
// diagnostics grid and its uptime, the pairing screens, and how program
// texts are inserted.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { pageSession } = require('./harness');

const session = pageSession();

async function openPrinterSettingsFromMenu(sp) {
  await sp.openMenu();
  await sp.click('#menuPrinterSettings');
}

test('setStatus returns to the main view unless a sub-page is open', async () => {
  const cases = [
    { name: 'from the main view', steps: async () => {}, view: 'mainView' },
    { name: 'from the pairing view', steps: (sp) => sp.program('showPairingScreen', '2.4.1'), view: 'mainView' },
    { name: 'from the waiting view', steps: (sp) => sp.program('showWaitingScreen', 'K7QX-2MDA'), view: 'mainView' },
    { name: 'with a sub-page open', steps: openPrinterSettingsFromMenu, view: 'printerSettingsView' },
    {
      name: 'after pairing screens replaced a sub-page',
      steps: async (sp) => {
        await openPrinterSettingsFromMenu(sp);
        await sp.program('showWaitingScreen', 'K7QX-2MDA');
      },
      view: 'mainView',
    },
  ];
  const sp = session.page;
  for (const { name, steps, view } of cases) {
    await sp.reset();
    await steps(sp);
    await sp.program('setStatus', 'Connected');
    assert.equal(await sp.activeView(), view, name);
    assert.equal(await sp.text('#statusText'), 'Connected', name);
    assert.equal(await sp.hasClass('#statusDot', 'connected'), true, name);
  }
});

test('the status dot follows every status text the program sends', async () => {
  const sp = session.page;
  const cases = [
    ['Connected', 'connected', true],
    ['Pairing failed, see worker.log', 'error', false],
    ['Print failed, see worker.log', 'error', false],
    ['Reconnecting…', 'busy', true],
    ['Printing…', 'busy', true],
    ['Not paired yet', 'busy', true],
    ['Code: K7QX-2MDA', 'busy', true],
    ['Starting…', 'none', false],
  ];
  for (const [status, dotClass, animated] of cases) {
    await sp.program('setStatus', status);
    const dot = await sp.page.locator('#statusDot').evaluate((el) => ({
      className: el.className,
      breathing: getComputedStyle(el.querySelector('.dot')).animationName,
      ripple: getComputedStyle(el.querySelector('.ripple')).animationName,
    }));
    assert.equal(dot.className, `status-dot ${dotClass}`, status);
    assert.equal(dot.breathing !== 'none' && dot.ripple !== 'none', animated, `${status} animates`);
    assert.equal(await sp.text('#statusText'), status);
  }
});

test('formatUptime', async () => {
  const cases = [
    [0, '0s'],
    [-5000, '0s'],
    [999, '0s'],
    [59_999, '59s'],
    [60_000, '1m 0s'],
    [3_599_000, '59m 59s'],
    [3_600_000, '1h 0m 0s'],
    [86_399_999, '23h 59m 59s'],
    [90_061_000, '1d 1h 1m'],
    [1_000 * 86_400 * 400, '400d 0h 0m'],
  ];
  const results = await session.page.page.evaluate((all) => all.map(([ms]) => formatUptime(ms)), cases);
  assert.deepEqual(results, cases.map(([, text]) => text));
});

async function gridRows(sp) {
  return sp.page.locator('.diag-row').evaluateAll((rows) =>
    rows.map((row) => [row.querySelector('.diag-label').textContent, row.querySelector('.diag-value').textContent]));
}

test('the diagnostics grid shows known addresses, uptime and the counts in order', async () => {
  const cases = [
    {
      name: 'no addresses and no start',
      pushes: [['setPrinters', [], []]],
      rows: [['Uptime', 'Unknown'], ['Printers detected', '0'], ['Workflows using this worker', '0'], ['Printed today', '0']],
    },
    {
      name: 'everything known',
      pushes: [
        ['setNetworkInfo', '192.168.1.20', 'fe80::1', '203.0.113.7', '2001:db8::7'],
        ['setPrinters', ['Office', 'Label'], ['Label']],
        ['setStats', 3, 41],
      ],
      uptimeMs: 3_725_000,
      rows: [
        ['Local IPv4', '192.168.1.20'], ['Local IPv6', 'fe80::1'], ['Public IPv4', '203.0.113.7'],
        ['Public IPv6', '2001:db8::7'], ['Uptime', '1h 2m 5s'], ['Printers detected', '2'],
        ['Workflows using this worker', '3'], ['Printed today', '41'],
      ],
    },
    {
      name: 'some families missing, printers absent',
      pushes: [['setNetworkInfo', '', 'fe80::1', '203.0.113.7', null], ['setPrinters', null, null]],
      rows: [
        ['Local IPv6', 'fe80::1'], ['Public IPv4', '203.0.113.7'], ['Uptime', 'Unknown'],
        ['Printers detected', '0'], ['Workflows using this worker', '0'], ['Printed today', '0'],
      ],
    },
  ];
  const sp = session.page;
  for (const { name, pushes, uptimeMs, rows } of cases) {
    await sp.reset();
    for (const [fn, ...args] of pushes) await sp.program(fn, ...args);
    if (uptimeMs) await sp.program('setUptimeStart', (await sp.now()) - uptimeMs);
    assert.deepEqual(await gridRows(sp), rows, name);
  }
});

test('the uptime counts on with one timer however often the start is pushed', async () => {
  const sp = session.page;
  await sp.page.evaluate(() => {
    const live = new Set();
    const set = window.setInterval;
    const clear = window.clearInterval;
    window.setInterval = (...args) => { const id = set(...args); live.add(id); return id; };
    window.clearInterval = (id) => { live.delete(id); return clear(id); };
    window.liveIntervals = () => live.size;
  });
  const now = await sp.page.evaluate(() => Date.now());
  await sp.program('setUptimeStart', now - 10_000);
  await sp.program('setUptimeStart', now - 58_000);
  assert.equal(await sp.page.evaluate(() => window.liveIntervals()), 1);
  assert.equal(await sp.text('#diagUptimeValue'), '58s');
  await sp.runFor(2_000);
  assert.equal(await sp.text('#diagUptimeValue'), '1m 0s');
});

test('setShop shows the shop line only for a label', async () => {
  const sp = session.page;
  assert.equal(await sp.isHidden('#shopLine'), true, 'hidden at first');
  const cases = [['Store', 'Paired to Store'], ['', null], ['Corner Café', 'Paired to Corner Café']];
  for (const [label, line] of cases) {
    await sp.program('setShop', label);
    assert.equal(await sp.isHidden('#shopLine'), line === null, label);
    if (line !== null) assert.equal(await sp.text('#shopLine'), line);
  }
});

test('setLastJob shows where the last job ended up, under the status, only once there is one', async () => {
  const sp = session.page;
  assert.equal(await sp.isHidden('#lastJobLine'), true, 'hidden at first');
  const cases = [
    ['Job 7: sent to "Office"', false],
    ['Job 7: printed by "Office"', false],
    ['', true],
    ['Job 8: not printed: CUPS job 12 was canceled (job-canceled-by-user)', false],
  ];
  for (const [text, hidden] of cases) {
    await sp.program('setLastJob', text);
    assert.equal(await sp.isHidden('#lastJobLine'), hidden, text);
    if (!hidden) assert.equal(await sp.text('#lastJobLine'), text);
  }
  await sp.program('setStatus', 'Reconnecting…');
  assert.equal(await sp.text('#lastJobLine'), cases[3][0], 'a status change leaves it');
});

test('pairing screens', async () => {
  const sp = session.page;
  await sp.program('setHostname', 'front-desk');
  assert.equal(await sp.text('#hostname'), 'front-desk');

  await sp.program('showPairingError', 'Pairing failed: code expired');
  assert.equal(await sp.activeView(), 'pairingView');
  assert.equal(await sp.text('#pairingError'), 'Pairing failed: code expired');

  for (const [version, line] of [['', ''], ['2.4.1', 'v2.4.1']]) {
    await sp.program('showPairingScreen', version);
    assert.equal(await sp.activeView(), 'pairingView');
    assert.equal(await sp.text('#pairingVersion'), line, `version ${JSON.stringify(version)}`);
    assert.equal(await sp.text('#pairingError'), '', 'the error line is cleared');
  }

  await sp.program('showWaitingScreen', 'K7QX-2MDA');
  await sp.click('#copyCodeBtn');
  assert.equal(await sp.text('#copyCodeBtn'), 'Copied');
  await sp.program('showWaitingScreen', 'P3LM-8RTV');
  assert.equal(await sp.activeView(), 'waitingView');
  assert.equal(await sp.text('#pairingCode'), 'P3LM-8RTV');
  assert.equal(await sp.text('#copyCodeBtn'), 'Copy code', 'a new code resets the copy button');
  await sp.click('#connectStoreBtn');
  assert.equal((await sp.calls('connectStore')).length, 1);
});

test('copyPairingCode copies only an existing code and reports only success', async () => {
  const cases = [
    { name: 'no code', code: '', clipboard: null, copied: [], label: 'Copy code' },
    { name: 'a code', code: 'K7QX-2MDA', clipboard: null, copied: ['K7QX-2MDA'], label: 'Copied' },
    { name: 'clipboard refuses', code: 'K7QX-2MDA', clipboard: { reject: 'denied' }, copied: [], label: 'Copy code' },
  ];
  const sp = session.page;
  for (const { name, code, clipboard, copied, label } of cases) {
    await sp.reset();
    if (clipboard) await sp.setAnswer('clipboard', clipboard);
    await sp.program('showWaitingScreen', code);
    await sp.click('#copyCodeBtn');
    assert.deepEqual(await sp.clipboard(), copied, name);
    assert.equal(await sp.text('#copyCodeBtn'), label, name);
  }
});

test('program texts appear literally and never become markup', async () => {
  const sp = session.page;
  const hostile = `<img src=x onerror="window.pwned=1">"quotes" 'single' a\u2028b & <b>bold</b>`;
  const cases = [
    ['setStatus', [hostile], '#statusText', hostile],
    ['setShop', [hostile], '#shopLine', `Paired to ${hostile}`],
    ['setLastJob', [hostile], '#lastJobLine', hostile],
    ['setHostname', [hostile], '#hostname', hostile],
    ['setNetworkInfo', [hostile, '', '', ''], '.diag-row:first-child .diag-value', hostile],
    ['showPairingScreen', [hostile], '#pairingVersion', `v${hostile}`],
    ['showPairingError', [hostile], '#pairingError', hostile],
    ['showWaitingScreen', [hostile], '#pairingCode', hostile],
    ['showUpdateResult', [hostile], '#menuCheckUpdates', hostile],
  ];
  for (const [fn, args, selector, expected] of cases) {
    await sp.program(fn, ...args);
    assert.equal(await sp.text(selector), expected, fn);
  }
  const injected = await sp.page.evaluate(() => ({
    elements: document.querySelectorAll('img, b:not(.wait-fallback b)').length,
    pwned: window.pwned,
  }));
  assert.deepEqual(injected, { elements: 0, pwned: undefined });
  assert.equal(await sp.page.evaluate(() => escapeHtml(`<a href="x">'&'</a>`)),
      '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
});

test('the page script leaves every bound host function in place', async () => {
  const replaced = await session.page.page.evaluate(() =>
    Object.entries(window.__host.functions).filter(([name, fn]) => window[name] !== fn).map(([name]) => name));
  assert.deepEqual(replaced, []);
});

test('the page loads and takes pushes when the host bound no functions', async () => {
  const sp = await session.browser.open({ withFunctions: false });
  await sp.program('setHostname', 'front-desk');
  await sp.program('setStatus', 'Connected');
  await sp.program('setUptimeStart', Date.UTC(2026, 2, 2, 9, 0));
  assert.equal(await sp.text('#statusText'), 'Connected');
  assert.equal(await sp.page.title(), 'Quillmark Worker');
  await sp.finish();
});
