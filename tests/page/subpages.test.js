'use strict';

// The two sub-pages: the printer list (request ids, optimistic hiding,
// profiles, the properties dialog's outcome) and the download folders (the
// list, removal, and adding through the host's folder picker).

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { pageSession } = require('./harness');

const session = pageSession();

const OFFICE = { name: 'Office', hidden: false, hasCustomProfile: false };
const LABELS = { name: 'Labels', hidden: true, hasCustomProfile: true };
const OFFICE_LINE = 'Office | Visible ✓ | Using printer default';
const LABELS_LINE = 'Labels | Hidden ○ | Custom Quillmark settings saved · Reset to default';
const HOSTILE_NAMES = ['"><img src=x onerror=alert(1)>', `O'Brien "Labels"`];

// Each child of a list as one line: rows by what they show, notes and
// banners by their text.
async function listLines(sp, listId) {
  return sp.page.locator(`#${listId}`).evaluate((list) => [...list.children].map((el) => {
    const text = (selector) => el.querySelector(selector).textContent;
    if (el.classList.contains('printer-row')) {
      const check = el.querySelector('.check').classList.contains('checked') ? '✓' : '○';
      const reset = el.querySelector('.profile-reset').hidden ? '' : ' · Reset to default';
      const queue = el.querySelector('.printer-queue');
      const state = queue.textContent ? ` | ${queue.textContent}` : '';
      return `${text('.printer-name')} | ${text('.printer-state-text')} ${check}${state} | ${text('.printer-profile-text')}${reset}`;
    }
    if (el.classList.contains('folder-row')) return `${text('.folder-name')} | ${text('.folder-path')}`;
    return `${el.className}: ${el.textContent}`;
  }));
}

const printerLines = (sp) => listLines(sp, 'printerSettingsList');
const folderLines = (sp) => listLines(sp, 'downloadPathsList');

function rowPart(sp, rowClass, index, part) {
  return sp.page.locator(`.${rowClass}`).nth(index).locator(part);
}

async function showPrinters(sp, printers) {
  await sp.openSubPage('#menuPrinterSettings');
  await sp.answerPrinters(printers);
}

async function requestIds(sp) {
  return (await sp.calls('getPrinterSettings')).map(([id]) => id);
}

// The back button, then the menu item again: every opening is a new request.
async function reopen(sp, item) {
  await sp.click('#menuBtn');
  await sp.openSubPage(item);
}

// A saved properties dialog reloads the printer list: a new request, made
// without going through the menu.
async function reloadPrinters(sp, printers) {
  await sp.program('showPrinterPropertiesResult', 'any', true, '');
  if (printers) await sp.answerPrinters(printers);
}

test('only the latest printer request is applied, whatever order the results arrive in', async () => {
  // Results name their request by its position among the case's requests.
  const cases = [
    { name: 'reverse order', openings: 2, results: [[1, [LABELS], ''], [0, [OFFICE], '']], lines: [LABELS_LINE] },
    { name: 'in order', openings: 2, results: [[0, [OFFICE], ''], [1, [LABELS], '']], lines: [LABELS_LINE] },
    { name: 'only the older one', openings: 2, results: [[0, [OFFICE], '']], lines: ['list-note: Loading…'] },
    { name: 'an older error', openings: 2, results: [[1, [OFFICE], ''], [0, null, 'enumeration failed']], lines: [OFFICE_LINE] },
    { name: 'an error for the latest', openings: 1, results: [[0, null, 'printer service unavailable']], lines: ['list-note: printer service unavailable'] },
    { name: 'no list', openings: 1, results: [[0, null, '']], lines: ['list-note: No printers detected'] },
    { name: 'an empty list', openings: 1, results: [[0, [], '']], lines: ['list-note: No printers detected'] },
    { name: 'after leaving the sub-page', openings: 1, leave: true, results: [[0, [OFFICE, LABELS], '']], lines: [OFFICE_LINE, LABELS_LINE] },
  ];
  const sp = session.page;
  await sp.openSubPage('#menuPrinterSettings');
  for (const { name, openings, leave, results, lines } of cases) {
    const earlier = (await requestIds(sp)).length;
    for (let i = 0; i < openings; i++) await reloadPrinters(sp);
    if (leave) await sp.click('#menuBtn');
    const ids = (await requestIds(sp)).slice(earlier);
    assert.equal(new Set(ids).size, openings, `${name}: every load is its own request`);
    for (const [request, printers, message] of results) {
      await sp.program('setPrinterSettingsResult', ids[request], printers, message);
    }
    assert.deepEqual(await printerLines(sp), lines, name);
  }
});

test('each printer shows its queue\'s state where the host gives one, literally', async () => {
  const sp = session.page;
  await showPrinters(sp, [
    { ...OFFICE, state: 'ready' },
    { ...LABELS, state: 'stopped (<b>out of paper</b>)' },
    { name: 'Desk', hidden: false, hasCustomProfile: false, state: 'not accepting jobs' },
    { name: 'Shed', hidden: false, hasCustomProfile: false },
  ]);
  assert.deepEqual(await printerLines(sp), [
    'Office | Visible ✓ | ready | Using printer default',
    'Labels | Hidden ○ | stopped (<b>out of paper</b>) | Custom Quillmark settings saved · Reset to default',
    'Desk | Visible ✓ | not accepting jobs | Using printer default',
    'Shed | Visible ✓ | Using printer default',
  ]);
});

test('every row action passes the printer\'s exact name, however it is written', async () => {
  const actions = [
    { part: '.printer-name', hostFunction: 'setPrinterHidden', args: (name) => [name, true], reloads: false },
    { part: '.printer-state', hostFunction: 'setPrinterHidden', args: (name) => [name, true], reloads: false },
    { part: '.printer-gear', hostFunction: 'openPrinterProperties', args: (name) => [name], reloads: false },
    { part: '.profile-reset', hostFunction: 'clearPrinterProperties', args: (name) => [name], reloads: true },
  ];
  const printers = HOSTILE_NAMES.map((name) => ({ name, hidden: false, hasCustomProfile: true }));
  const sp = session.page;
  await sp.openSubPage('#menuPrinterSettings');
  for (const { part, hostFunction, args, reloads } of actions) {
    for (const [index, name] of HOSTILE_NAMES.entries()) {
      const what = `${part} of ${name}`;
      await reloadPrinters(sp, printers);
      assert.deepEqual(await printerLines(sp),
          HOSTILE_NAMES.map((n) => `${n} | Visible ✓ | Custom Quillmark settings saved · Reset to default`), what);
      const requests = (await requestIds(sp)).length;
      await rowPart(sp, 'printer-row', index, part).click();
      assert.deepEqual((await sp.calls(hostFunction)).at(-1), args(name), what);
      assert.equal((await requestIds(sp)).length - requests, reloads ? 1 : 0, `${what}: reloads the list: ${reloads}`);
    }
  }
  assert.equal(await sp.page.locator('img').count(), 0, 'no markup from a name');
});

test('a toggle shows at once, and only a refused save reloads the true state', async () => {
  const cases = [
    { name: 'saved', outcome: { resolve: null }, settled: ['Office | Hidden ○ | Using printer default'], reloads: 1 },
    { name: 'refused', outcome: { reject: 'printer is gone' }, settled: ['list-note: Loading…'], reloads: 2 },
  ];
  const sp = session.page;
  for (const { name, outcome, settled, reloads } of cases) {
    await sp.reset();
    await showPrinters(sp, [OFFICE]);
    await sp.setAnswer('setPrinterHidden', { hold: true });
    await rowPart(sp, 'printer-row', 0, '.printer-name').click();
    assert.deepEqual(await printerLines(sp), ['Office | Hidden ○ | Using printer default'], `${name}: flipped before the host answers`);
    await sp.settle('setPrinterHidden', outcome);
    assert.deepEqual(await printerLines(sp), settled, name);
    assert.equal((await requestIds(sp)).length, reloads, name);
    if (reloads === 2) {
      await sp.answerPrinters([OFFICE]);
      assert.deepEqual(await printerLines(sp), [OFFICE_LINE], `${name}: the true state returns`);
    }
  }

  // Toggling again flips back, from the page's own list.
  await sp.reset();
  await showPrinters(sp, [LABELS]);
  for (let i = 0; i < 2; i++) await rowPart(sp, 'printer-row', 0, '.printer-state').click();
  assert.deepEqual(await sp.calls('setPrinterHidden'), [['Labels', false], ['Labels', true]]);
  assert.deepEqual(await printerLines(sp), [LABELS_LINE]);
});

test('a profile reset and the properties dialog\'s outcome reload only on success', async () => {
  const cases = [
    { name: 'reset saved', act: (sp) => rowPart(sp, 'printer-row', 0, '.profile-reset').click(), reloads: true },
    {
      name: 'reset refused',
      act: async (sp) => {
        await sp.setAnswer('clearPrinterProperties', { reject: 'cannot write the profile' });
        await rowPart(sp, 'printer-row', 0, '.profile-reset').click();
      },
      reloads: false,
    },
    { name: 'dialog saved', act: (sp) => sp.program('showPrinterPropertiesResult', 'Labels', true, ''), reloads: true },
    { name: 'dialog cancelled', act: (sp) => sp.program('showPrinterPropertiesResult', 'Labels', false, ''), reloads: false },
    {
      name: 'dialog failed',
      act: (sp) => sp.program('showPrinterPropertiesResult', 'Labels', false, 'printer driver not installed'),
      reloads: false,
      banner: 'error-banner: printer driver not installed',
    },
  ];
  const sp = session.page;
  for (const { name, act, reloads, banner } of cases) {
    await sp.reset();
    await showPrinters(sp, [LABELS]);
    await act(sp);
    const lines = reloads ? ['list-note: Loading…'] : [LABELS_LINE];
    assert.deepEqual(await printerLines(sp), banner ? [banner, ...lines] : lines, name);
    assert.equal((await requestIds(sp)).length, reloads ? 2 : 1, name);
  }
});

test('error banners stand 4 s each, above rows that re-render beneath them', async () => {
  const sp = session.page;
  await showPrinters(sp, [OFFICE]);
  const steps = [
    [0, () => sp.program('showPrinterPropertiesResult', 'Office', false, 'first'), ['first']],
    [1_000, () => rowPart(sp, 'printer-row', 0, '.printer-name').click(), ['first']],
    [1_000, () => sp.program('showPrinterPropertiesResult', 'Office', false, 'second'), ['second', 'first']],
    [1_999, null, ['second', 'first']],
    [1, null, ['second']],
    [1_999, null, ['second']],
    [1, null, []],
  ];
  for (const [waitMs, act, banners] of steps) {
    await sp.runFor(waitMs);
    if (act) await act();
    const lines = await printerLines(sp);
    assert.deepEqual(lines.slice(0, -1), banners.map((text) => `error-banner: ${text}`));
    assert.match(lines.at(-1), /^Office \|/, 'the row stays below');
  }
});

test('the folder list shows each folder literally, and an empty list says so', async () => {
  const hostile = [
    { name: HOSTILE_NAMES[0], path: '/srv/<b>bold</b>' },
    { name: HOSTILE_NAMES[1], path: `/home/o'brien/"Labels"` },
  ];
  const cases = [
    { name: 'no list', answer: { resolve: null }, lines: ['list-note: No folders set up yet'] },
    { name: 'an empty list', answer: { resolve: [] }, lines: ['list-note: No folders set up yet'] },
    { name: 'hostile names and paths', answer: { resolve: hostile }, lines: hostile.map((f) => `${f.name} | ${f.path}`) },
    { name: 'a refused read keeps the rows', answer: { reject: 'config locked' }, lines: hostile.map((f) => `${f.name} | ${f.path}`) },
  ];
  const sp = session.page;
  await sp.openSubPage('#menuDownloadPaths');
  for (const { name, answer, lines } of cases) {
    await sp.setAnswer('getDownloadPaths', answer);
    await reopen(sp, '#menuDownloadPaths');
    assert.deepEqual(await folderLines(sp), lines, name);
  }
  assert.equal(await sp.page.locator('img, #downloadPathsList b').count(), 0, 'no markup from a folder');
});

test('removing folders passes the exact name and reloads; the last removal leaves the empty text', async () => {
  const invoices = { name: 'Invoices', path: '/home/anna/Invoices' };
  const obrien = { name: HOSTILE_NAMES[1], path: '/srv/labels' };
  const sp = session.page;
  await sp.setAnswer('getDownloadPaths', { resolve: [invoices, obrien] });
  await sp.openSubPage('#menuDownloadPaths');

  // Each removal: the row clicked and its folder's name, the host's answer,
  // and the list the host holds afterwards.
  const removals = [
    { row: 1, name: obrien.name, answer: { reject: 'cannot save the configuration' }, after: [invoices, obrien], reloads: 0 },
    { row: 1, name: obrien.name, answer: { resolve: null }, after: [invoices], reloads: 1 },
    { row: 0, name: invoices.name, answer: { resolve: null }, after: [], reloads: 1 },
  ];
  for (const { row, name, answer, after, reloads } of removals) {
    const before = (await sp.calls('getDownloadPaths')).length;
    await sp.setAnswer('removeDownloadPath', answer);
    await sp.setAnswer('getDownloadPaths', { resolve: after });
    await rowPart(sp, 'folder-row', row, '.folder-remove').click();
    assert.equal((await sp.calls('removeDownloadPath')).at(-1)[0], name);
    assert.equal((await sp.calls('getDownloadPaths')).length - before, reloads, name);
    const lines = after.length ? after.map((f) => `${f.name} | ${f.path}`) : ['list-note: No folders set up yet'];
    assert.deepEqual(await folderLines(sp), lines, name);
  }
});

async function formState(sp) {
  return sp.page.evaluate(() => ({
    form: !document.getElementById('addFolderForm').hidden,
    addButton: !document.getElementById('addFolderBtn').hidden,
    path: document.getElementById('addFolderPath').textContent,
    name: document.getElementById('addFolderName').value,
  }));
}

const CLOSED = { form: false, addButton: true };

function closed(state) {
  return { form: state.form, addButton: state.addButton };
}

test('adding a folder: picker, name, refusals as banners, then save', async () => {
  const sp = session.page;
  const picked = '/home/anna/Gift receipts';
  await sp.setAnswer('getDownloadPaths', { resolve: [] });
  await sp.openSubPage('#menuDownloadPaths');
  assert.deepEqual(closed(await formState(sp)), CLOSED, 'closed at first');

  await sp.click('#addFolderBtn');
  assert.deepEqual(await sp.hostCallNames(), ['getMenuState', 'getDownloadPaths', 'pickFolder'], 'the button only asks the host for a folder');
  await sp.program('showFolderPicked', '');
  assert.deepEqual(closed(await formState(sp)), CLOSED, 'a cancelled picker leaves the form closed');

  await sp.program('showFolderPicked', '/tmp/first pick');
  await sp.page.locator('#addFolderName').pressSequentially('old name');
  await sp.program('showFolderPicked', picked);
  assert.deepEqual(await formState(sp), { form: true, addButton: false, path: picked, name: '' });
  assert.equal(await sp.page.evaluate(() => document.activeElement.id), 'addFolderName', 'the name field has the focus');

  await sp.page.keyboard.type(`  ${'n'.repeat(45)}`);
  assert.equal((await formState(sp)).name, `  ${'n'.repeat(38)}`, 'the field refuses a 41st character');

  // Refusals, plain text as the host sends them or an error object, each
  // stand in a banner while the form keeps what was typed.
  const refusals = [
    [{ reject: 'keep the name under 40 characters' }, 'keep the name under 40 characters'],
    [{ reject: { message: 'that folder doesn\'t exist any more' } }, 'that folder doesn\'t exist any more'],
  ];
  for (const [answer, banner] of refusals) {
    await sp.setAnswer('addDownloadPath', answer);
    await sp.click('#addFolderSave');
    assert.deepEqual(await folderLines(sp), [`error-banner: ${banner}`, 'list-note: No folders set up yet'], banner);
    assert.deepEqual(await formState(sp), { form: true, addButton: false, path: picked, name: `  ${'n'.repeat(38)}` });
    await sp.runFor(3_999);
    assert.equal((await folderLines(sp)).length, 2, `${banner}: still standing`);
    await sp.runFor(1);
    assert.deepEqual(await folderLines(sp), ['list-note: No folders set up yet'], `${banner}: gone after 4 s`);
  }

  // Saved with Enter; a second Enter while the host is busy adds nothing.
  const name = ' Gift receipts ';
  await sp.page.locator('#addFolderName').fill(name);
  await sp.setAnswer('addDownloadPath', { hold: true });
  await sp.setAnswer('getDownloadPaths', { resolve: [{ name: 'Gift receipts', path: picked }] });
  await sp.page.locator('#addFolderName').press('Enter');
  await sp.page.locator('#addFolderName').press('Enter');
  await sp.settle('addDownloadPath', { resolve: null });
  const added = await sp.calls('addDownloadPath');
  assert.deepEqual(added.at(-1), [name, picked], 'the name goes exactly as typed');
  assert.equal(added.length, refusals.length + 1, 'one save per confirmation');
  assert.deepEqual(closed(await formState(sp)), CLOSED, 'saving closes the form');
  assert.deepEqual(await folderLines(sp), [`Gift receipts | ${picked}`], 'and reloads the list');
});

test('Cancel and reopening the sub-page close the form', async () => {
  const cases = [
    ['Cancel', (sp) => sp.click('#addFolderCancel')],
    ['Escape', (sp) => sp.page.locator('#addFolderName').press('Escape')],
    ['reopening', (sp) => reopen(sp, '#menuDownloadPaths')],
  ];
  const sp = session.page;
  for (const [name, close] of cases) {
    await sp.reset();
    await sp.openSubPage('#menuDownloadPaths');
    await sp.program('showFolderPicked', '/srv/scans');
    await close(sp);
    assert.deepEqual(closed(await formState(sp)), CLOSED, name);
    assert.equal(await sp.page.evaluate(() => pendingFolderPath), null, `${name} forgets the folder`);
  }
});
