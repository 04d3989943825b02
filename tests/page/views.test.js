'use strict';

// Every view fits the 340 × 520 window with realistic content, and a
// screenshot of each is kept (in QM_SCREENSHOT_DIR, when set) for review.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { pageSession } = require('./harness');

const session = pageSession({ menuState: { version: '2.4.1', autostartEnabled: true, autoUpdate: true, installed: true } });

const MAIN_WITH_DATA = [
  ['setHostname', 'front-desk-pc'],
  ['setStatus', 'Connected'],
  ['setShop', 'Corner Café Roasters'],
  ['setPrinters', ['Office LaserJet', 'Label Printer', 'Kitchen'], []],
  ['setNetworkInfo', '192.168.1.20', 'fe80::1c2b:3ff:fe4d:5e6f', '203.0.113.7', '2001:db8:85a3:8d3:1319:8a2e:370:7348'],
  ['setStats', 4, 128],
  ['setUptimeStart', Date.UTC(2026, 2, 1, 7, 12)],
];

const PRINTERS = [
  { name: 'Office LaserJet Pro M404dn', hidden: false, hasCustomProfile: true },
  { name: 'Zebra ZD421 Shipping Labels (USB)', hidden: false, hasCustomProfile: false },
  { name: 'Kitchen Receipt Printer', hidden: true, hasCustomProfile: false },
  { name: 'Brother QL-820NWB', hidden: false, hasCustomProfile: true },
  { name: 'PDF', hidden: true, hasCustomProfile: false },
];

const FOLDERS = [
  { name: 'Invoices', path: '/home/anna/Documents/Invoices' },
  { name: 'Packing slips', path: '/mnt/shop-share/fulfilment/packing-slips/2026/march-wholesale-orders' },
];

function many(count, record) {
  return Array.from({ length: count }, (_, i) => record(i));
}

async function showPrinters(sp, printers) {
  await sp.openSubPage('#menuPrinterSettings');
  await sp.answerPrinters(printers);
}

async function showFolders(sp, folders, picked) {
  await sp.setAnswer('getDownloadPaths', { resolve: folders });
  await sp.openSubPage('#menuDownloadPaths');
  if (!picked) return;
  await sp.program('showFolderPicked', picked);
  await sp.page.locator('#addFolderName').fill('Gift receipts');
}

// scrolls names the list that must scroll inside its view; shot false keeps
// a case out of the screenshots.
const VIEWS = [
  { name: 'main', pushes: MAIN_WITH_DATA, view: 'mainView' },
  { name: 'pairing', pushes: [['showPairingScreen', '2.4.1'], ['showPairingError', 'Could not reach the pairing service. Retrying…']], view: 'pairingView' },
  { name: 'waiting', pushes: [['showWaitingScreen', 'K7QX-2MDA']], view: 'waitingView' },
  { name: 'menu', pushes: MAIN_WITH_DATA, view: 'mainView', menu: true },
  { name: 'printers', steps: (sp) => showPrinters(sp, PRINTERS), view: 'printerSettingsView' },
  { name: 'folders', steps: (sp) => showFolders(sp, FOLDERS, '/home/anna/Documents/Gift receipts'), view: 'downloadPathsView' },
  {
    name: 'many printers',
    steps: (sp) => showPrinters(sp, many(40, (i) => ({ name: `Printer ${i}`, hidden: i % 3 === 0, hasCustomProfile: i % 2 === 0 }))),
    view: 'printerSettingsView',
    scrolls: 'printerSettingsList',
    shot: false,
  },
  {
    name: 'many folders, form open',
    steps: (sp) => showFolders(sp, many(40, (i) => ({ name: `Folder ${i}`, path: `/srv/docs/${i}` })), '/srv/new'),
    view: 'downloadPathsView',
    scrolls: 'downloadPathsList',
    shot: false,
  },
];

// Parts that reach past the window or past their view's bottom. Rows inside
// a sub-page's list may lie below its fold; the list itself may not.
async function overflow(sp) {
  return sp.page.evaluate(() => {
    const out = [];
    const root = document.scrollingElement;
    if (root.scrollHeight > root.clientHeight || root.scrollWidth > root.clientWidth) out.push('document');
    for (const el of document.querySelectorAll('.view.active, .view.active *, .dropdown.open, .dropdown.open *')) {
      if (el.parentElement.closest('.sub-list')) continue;
      const box = el.getBoundingClientRect();
      if (box.width > 0 && (box.bottom > innerHeight || box.right > innerWidth)) out.push(el.id || el.className);
    }
    const view = document.querySelector('.view.active');
    if (view.scrollHeight > view.clientHeight) out.push(`${view.id} content`);
    return out;
  });
}

test('every view fits the window', async () => {
  const dir = process.env.QM_SCREENSHOT_DIR;
  if (dir) fs.mkdirSync(dir, { recursive: true });
  const sp = session.page;
  for (const { name, pushes = [], steps, view, menu, scrolls, shot = true } of VIEWS) {
    await sp.reset();
    for (const [fn, ...args] of pushes) await sp.program(fn, ...args);
    if (steps) await steps(sp);
    if (menu) await sp.openMenu();
    assert.equal(await sp.activeView(), view, name);
    assert.deepEqual(await overflow(sp), [], name);
    if (scrolls) {
      const list = await sp.page.locator(`#${scrolls}`).evaluate((el) => ({ scroll: el.scrollHeight, client: el.clientHeight }));
      assert.ok(list.scroll > list.client, `${name}: the list scrolls`);
    }
    if (dir && shot) {
      await sp.page.mouse.move(0, 519);
      await sp.page.screenshot({ path: path.join(dir, `page-${name}.png`), animations: 'disabled' });
    }
  }
});
