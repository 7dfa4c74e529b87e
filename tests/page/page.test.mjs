// The main window's page in headless Chromium, with the three bound calls faked: the fake records
// every call and answers with state records built from the fixture the host's golden test also
// checks, so both ends read one contract.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const html = fs.readFileSync(path.join(root, 'src/ui/web/page.html'), 'utf8');
const table = fs.readFileSync(path.join(root, 'src/ui/web/i18n.json'), 'utf8');
const base = JSON.parse(fs.readFileSync(path.join(root, 'tests/data/ui/state.json'), 'utf8'));
const goldenDir = path.join(here, 'goldens');
const PAGE_URL = 'http://orvalesca.page/';

// The page as the program loads it: the first marker replaced by the whole table.
const marker = '/*I18N*/{}';
assert.ok(html.includes(marker), 'the page holds the translation marker');
const localized = html.replace(marker, () => table);

let ctx, profile;
const foreign = [];

before(async () => {
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orv-page-'));
  ctx = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.ORV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 980, height: 720 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--font-render-hinting=none', '--force-color-profile=srgb'],
  });
  ctx.on('request', (r) => {
    const u = r.url();
    if (u !== PAGE_URL && !u.startsWith('data:')) foreign.push(u);
  });
});

after(async () => {
  await ctx?.close();
  fs.rmSync(profile, { recursive: true, force: true });
  assert.deepEqual(foreign, [], 'the page loaded nothing from outside');
});

const state = (over = {}) => ({ ...structuredClone(base), ...over });

// A fresh page whose bridge answers with the given state; answers can be changed with setState,
// and every call lands in window.__calls.
async function open(s, { bridge = true, fileAnswers = null } = {}) {
  const page = await ctx.newPage();
  page.on('pageerror', (e) => { throw e; });
  await page.route(PAGE_URL, (r) => r.fulfill({ contentType: 'text/html; charset=utf-8', body: localized }));
  if (bridge)
    await page.addInitScript(([s0, files]) => {
      window.__state = s0;
      window.__calls = [];
      window.__files = files;
      const answer = () => Promise.resolve(JSON.stringify(window.__state));
      window.orvalescaState = () => { window.__calls.push(['state']); return answer(); };
      window.orvalescaAct = (n, a) => { window.__calls.push(['act', n, a]); return answer(); };
      window.orvalescaFile = (op, a, b) => {
        window.__calls.push(['file', op, a, op === 'piece' ? atob(b).length : b]);
        if (op === 'begin') {
          const id = window.__files && window.__files.length ? window.__files.shift() : 'f' + window.__calls.length;
          return Promise.resolve(id);
        }
        return Promise.resolve('ok');
      };
    }, [s, fileAnswers]);
  await page.goto(PAGE_URL);
  if (bridge) await page.waitForFunction(() => typeof S === "object" && S.version);
  return page;
}
const acts = (page) => page.evaluate(() => window.__calls.filter((c) => c[0] === 'act').map((c) => c.slice(1)));
const push = (page, s) => page.evaluate((x) => { window.__state = x; render(x); }, s);
const visible = (page, sel) => page.locator(sel).isVisible();

test('every view opens from the navigation and only one section shows at a time', async () => {
  const page = await open(state());
  for (const [entry, id] of [['Phones', 'phones'], ['Voice control', 'remote'], ['Settings', 'settings'], ['Home', 'home']]) {
    await page.getByRole('button', { name: entry, exact: true }).click();
    for (const other of ['home', 'phones', 'remote', 'settings', 'practice'])
      assert.equal(await visible(page, '#' + other), other === id, `${entry}: #${other}`);
    assert.equal(await page.locator('nav .entry[aria-current="page"]').getAttribute('data-page'), id);
  }
  await push(page, state({ page: 'practice' }));
  assert.ok(await visible(page, '#practice'));
  assert.equal(await page.locator('nav .entry[aria-current="page"]').getAttribute('data-page'), 'remote');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'practiceBox');
  await page.close();
});

test('the five languages set lang and dir, and a key combination stays left to right', async () => {
  const page = await open(state());
  const cases = { en: ['ltr', 'Home'], he: ['rtl', JSON.parse(table).he['Home']], es: ['ltr', JSON.parse(table).es['Home']],
    ru: ['ltr', JSON.parse(table).ru['Home']], ar: ['rtl', JSON.parse(table).ar['Home']] };
  for (const [lang, [dir, home]] of Object.entries(cases)) {
    await push(page, state({ uiLang: lang, uiLangSet: lang }));
    const got = await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir,
      document.querySelector('#homeTitle').textContent.trim(), getComputedStyle(document.querySelector('#hotkeyTip .keys')).direction]);
    assert.deepEqual(got, [lang, dir, home, 'ltr'], lang);
    assert.equal(await page.locator('#uilang').inputValue(), lang);
  }
  // Back to English, every text is its English source again.
  await push(page, state({ uiLang: 'en', uiLangSet: '' }));
  assert.equal(await page.locator('#homeTitle').textContent(), 'Home');
  assert.equal(await page.locator('#uilang option[value=""]').textContent(), 'Automatic');
  await page.close();
});

test('every control sends its action with its argument', async () => {
  const s = state({ paused: false, live: true, sound: false, look: 'island', mode: 'auto', trayTip: true, fwBlocked: true,
    phoneFiles: true, fileSend: { name: 'a.pdf', pct: 40, sent: 1048576, size: 2621440, queued: 2, line: '' },
    update: { version: '2.5.0', state: 'available' }, vpn: 'WireGuard' });
  const page = await open(s);
  const click = async (sel) => { await page.locator(sel).first().click(); };
  const home = [
    ['#pauseBtn', ['pause', '']], ['[data-a="mic"]', ['mic', '']], ['[data-a="lang"]', ['lang', '']],
    ['#fwCard [data-a="firewall"]', ['firewall', '']], ['[data-a="traytip"][data-arg="settings"]', ['traytip', 'settings']],
    ['[data-a="traytip"][data-arg="ok"]', ['traytip', 'ok']], ['#updateNow', ['update', '']], ['#updateLater', ['updatelater', '']],
    ['[data-a="fxcancel"]', ['fxcancel', '']], ['#fxPick', ['fxpick', '']], ['[data-a="newqr"]', ['newqr', '']],
    ['#btSettings', ['btsettings', '']],
  ];
  for (const [sel, want] of home) {
    await page.evaluate(() => { window.__calls = []; });
    await click(sel);
    await page.waitForFunction(() => window.__calls.length > 0);
    assert.deepEqual((await acts(page))[0], want, sel);
  }
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const settings = [
    ['[data-seg="mode"] [data-v="clipboard"]', ['mode', 'clipboard']], ['[data-key="live"]', ['live', '0']],
    ['[data-key="sound"]', ['sound', '1']], ['[data-key="quietMedia"]', ['quiet', '0']], ['[data-key="followLayout"]', ['layout', '0']],
    ['[data-key="saveVoice"]', ['savevoice', '1']], ['[data-key="speaker"]', ['speaker', '1']], ['[data-key="remote"]', ['remote', '1']],
    ['[data-seg="look"] [data-v="halo"]', ['look', 'halo']], ['[data-key="islandAlways"]', ['islandalways', '0']],
    ['[data-key="showBubble"]', ['bubble', '0']], ['[data-key="autostart"]', ['autostart', '0']],
    ['[data-key="updateAuto"]', ['updateauto', '0']], ['#updateBtn', ['update', '']],
    ['#settings [data-a="firewall"]', ['firewall', '']], ['[data-a="log"]', ['log', '']], ['#shareBtn', ['share', '']],
    ['[data-a="uninstall"]', ['uninstall', '']],
  ];
  for (const [sel, want] of settings) {
    await page.evaluate(() => { window.__calls = []; });
    await click('#settings ' + sel.replace(/^#settings /, ''));
    await page.waitForFunction(() => window.__calls.length > 0);
    assert.deepEqual((await acts(page))[0], want, sel);
  }
  assert.equal(await page.locator('#shareBtn').textContent(), 'Copied');
  await page.evaluate(() => { window.__calls = []; });
  await page.locator('#uilang').selectOption('ru');
  await page.evaluate(() => { const o = document.querySelector('#opacity'); o.value = '55'; o.dispatchEvent(new Event('change')); });
  await page.locator('#reportBtn').click();
  assert.ok(await page.evaluate(() => document.activeElement.id === 'reportText'));
  await page.locator('#reportText').fill('it <b>broke</b>');
  await page.locator('#reportSend').click();
  assert.ok(await visible(page, '#reportNote'));
  await page.locator('[data-a="reportfile"]').click();
  await page.getByRole('button', { name: 'Voice control', exact: true }).click();
  await page.locator('#remote [data-key="confirmDangerous"]').click();
  await page.waitForFunction(() => window.__calls.length >= 5);
  assert.deepEqual(await acts(page), [['uilang', 'ru'], ['opacity', '55'], ['report', 'it <b>broke</b>'], ['reportfile', ''], ['confirm', '1']]);
  await page.close();
});

test('the statistics reset asks first, and a push does not move the slider being dragged', async () => {
  const page = await open(state({ statsBig: 'about 12 min saved', statsSub: '1,234 words spoken instead of typed on this PC, since Mar 5' }));
  page.once('dialog', (d) => d.accept());
  await page.locator('#stats').dblclick();
  await page.waitForFunction(() => window.__calls.some((c) => c[1] === 'resetstats'));
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.locator('#opacity').focus();
  await page.locator('#opacity').fill('40');
  await push(page, state({ bubbleOpacity: 80 }));
  assert.equal(await page.locator('#opacity').inputValue(), '40');
  await page.locator('#opacity').blur();
  await push(page, state({ bubbleOpacity: 80 }));
  assert.equal(await page.locator('#opacity').inputValue(), '80');
  await page.close();
});

test('the pairing card shows the code in two halves and keeps the page on Home', async () => {
  const page = await open(state());
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await push(page, state({ pairing: { device: 'Pixel 8', code: '482913' } }));
  assert.ok(await visible(page, '#home'));
  assert.equal(await page.locator('#pairCode').textContent(), '482 913');
  assert.equal(await page.locator('#pairAsk').textContent(), 'Pixel 8 wants to pair with this PC. Enter this code on it:');
  await push(page, state({ pairing: { device: '', code: '111222' } }));
  assert.match(await page.locator('#pairAsk').textContent(), /^A phone wants/);
  // The host leaves a nameless phone's name empty: the page names it in its own language.
  await push(page, state({ uiLang: 'he', uiLangSet: 'he', pairing: { device: '', code: '111222' } }));
  assert.ok((await page.locator('#pairAsk').textContent()).startsWith(JSON.parse(table).he['A phone'] + ' '));
  await push(page, state({ uiLang: 'en', uiLangSet: '' , pairing: { device: '', code: '111222' } }));
  await push(page, state({ pairing: null }));
  assert.equal(await visible(page, '#pairCard'), false);
  // The QR image is the state's PNG, drawn from a data address.
  const qr = await page.evaluate(() => { const i = document.querySelector('#qr'); return [i.src.slice(0, 22), i.naturalWidth, i.alt]; });
  assert.deepEqual(qr, ['data:image/png;base64,', 320, 'Pairing QR code']);
  await page.close();
});

test('phone names and state texts are shown as text, never as markup', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const page = await open(state({
    phones: [{ name: evil, connected: true, id: 'aaaa' }, { name: 'Galaxy', connected: false, id: 'bbbb' }],
    devices: [evil], host: '<b>PC</b>', bluetooth: '<i>bt</i>', updateLine: '<u>x</u>',
    update: { version: '<s>9</s>', notes: '<script>window.__pwned=2</script>', state: 'available' },
  }));
  await page.getByRole('button', { name: 'Phones', exact: true }).click();
  const names = await page.locator('#phoneList .name').allTextContents();
  assert.deepEqual(names, [evil, 'Galaxy']);
  assert.equal(await page.locator('#statusTitle').textContent(), 'Connected to ' + evil);
  assert.equal(await page.locator('#pcHost').textContent(), '<b>PC</b>');
  assert.equal(await page.locator('#updateNotes').textContent(), '<script>window.__pwned=2</script>');
  assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 1);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // Forget names the phone by its id: a row from an older state cannot reach another phone.
  await page.evaluate(() => { window.__calls = []; });
  await page.locator('#phoneList .phone').nth(1).getByRole('button').click();
  await page.waitForFunction(() => window.__calls.length > 0);
  assert.deepEqual(await acts(page), [['forget', 'bbbb']]);
  assert.deepEqual(await page.locator('#phoneList .tag').allTextContents(), ['online', 'offline']);
  await push(page, state({ phones: [] }));
  assert.ok(await visible(page, '#noPhones'));
  await page.close();
});

test('hotkey capture: physical keys, a modifier required, Backspace turns it off', async () => {
  const page = await open(state());
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const mic = page.locator('[data-hk="mic"]');
  await mic.focus();
  // The key that carries D and the Hebrew ג: its key is the Hebrew letter, its code KeyD.
  await page.evaluate(() => document.querySelector('[data-hk="mic"]').dispatchEvent(
    new KeyboardEvent('keydown', { key: 'ג', code: 'KeyD', ctrlKey: true, altKey: true, bubbles: true, cancelable: true })));
  await page.waitForFunction(() => window.__calls.some((c) => c[1] === 'hotkey'));
  assert.deepEqual((await acts(page)).at(-1), ['hotkey', 'mic:ctrl+alt+d']);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.hk), undefined, 'the box lets the focus go');
  await page.evaluate(() => { window.__calls = []; });
  const lang = page.locator('[data-hk="lang"]');
  await lang.focus();
  await page.keyboard.press('q');
  assert.equal(await lang.inputValue(), 'add Ctrl / Alt / Shift');
  await page.keyboard.press('Shift+ArrowLeft');
  await page.waitForFunction(() => window.__calls.length > 0);
  await page.locator('[data-hk="voice"]').focus();
  await page.keyboard.press('Backspace');
  await page.waitForFunction(() => window.__calls.length > 1);
  assert.deepEqual(await acts(page), [['hotkey', 'lang:shift+left'], ['hotkey', 'voice:']]);
  await push(page, state({ hotkey: 'ctrl+alt+d', voiceHotkey: '' }));
  assert.equal(await mic.inputValue(), 'Ctrl + Alt + D');
  assert.equal(await page.locator('[data-hk="voice"]').inputValue(), 'off');
  await page.close();
});

test('dropped files are uploaded in pieces, one at a time, a refused one skipped', async () => {
  const page = await open(state({ phoneFiles: true }), { fileAnswers: ['up1', ''] });
  await page.evaluate(() => {
    const big = new File([new Uint8Array(2500000)], 'big.bin');
    const small = new File(['hi'], 'refused.txt');
    const dt = new DataTransfer();
    dt.items.add(big);
    dt.items.add(small);
    window.__calls = [];
    document.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
    document.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await page.waitForFunction(() => window.__calls.filter((c) => c[0] === 'state').length >= 2, null, { timeout: 20000 });
  const calls = await page.evaluate(() => window.__calls);
  assert.deepEqual(calls, [
    ['file', 'begin', 'big.bin', '2500000'], ['file', 'piece', 'up1', 1048576], ['file', 'piece', 'up1', 1048576],
    ['file', 'piece', 'up1', 402848], ['file', 'end', 'up1', ''], ['state'],
    ['file', 'begin', 'refused.txt', '2'], ['state'],
  ]);
  assert.equal(await page.evaluate(() => document.body.classList.contains('dragging')), false);
  await page.close();
});

test('without the bridge the page only logs its actions', async () => {
  const page = await open(state(), { bridge: false });
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  await page.locator('[data-a="mic"]').click();
  await page.waitForTimeout(100);
  assert.ok(logs.some((l) => l.startsWith('act mic')), logs.join('|'));
  await page.close();
});

test('tx translates the program\'s lines through the regular-expression entries', async () => {
  const page = await open(state({ uiLang: 'ru' }));
  const ru = JSON.parse(table).ru;
  const got = await page.evaluate(() => [tx('Bluetooth: radio off or unavailable (code 5)'), tx('about 12 min saved'), tx('something else'), tx('')]);
  assert.equal(got[0], ru['~^Bluetooth: radio off or unavailable.*$']);
  assert.equal(got[1], ru['~^about (\\d+) min saved$'].replace('$1', '12'));
  assert.deepEqual(got.slice(2), ['something else', '']);
  await page.close();
});

test('at 200 % zoom every control of Settings stays within the window and reachable by keyboard', async () => {
  const page = await open(state());
  await page.setViewportSize({ width: 490, height: 360 }); // 980 × 720 at 200 %
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, 'no sideways scrolling: ' + overflow);
  const wanted = await page.locator('#settings button:visible, #settings input:visible, #settings select:visible').count();
  const reached = new Set();
  for (let i = 0; i < 120 && reached.size < wanted; i++) {
    await page.keyboard.press('Tab');
    const id = await page.evaluate(() => {
      const a = document.activeElement;
      return a && a.closest('#settings') ? a.outerHTML.slice(0, 120) : null;
    });
    if (id) reached.add(id);
  }
  assert.equal(reached.size, wanted);
  await page.close();
});

// Screenshots compared in the browser itself, pixel by pixel, within a small tolerance.
async function sameImage(page, a, b) {
  return page.evaluate(async ([x, y]) => {
    const load = (b64) => new Promise((done) => { const i = new Image(); i.onload = () => done(i); i.src = 'data:image/png;base64,' + b64; });
    const [ia, ib] = await Promise.all([load(x), load(y)]);
    if (ia.width !== ib.width || ia.height !== ib.height) return 1;
    const px = (img) => { const c = document.createElement('canvas'); c.width = img.width; c.height = img.height;
      const g = c.getContext('2d'); g.drawImage(img, 0, 0); return g.getImageData(0, 0, c.width, c.height).data; };
    const da = px(ia), db = px(ib);
    let off = 0;
    for (let i = 0; i < da.length; i += 4)
      if (Math.abs(da[i] - db[i]) + Math.abs(da[i + 1] - db[i + 1]) + Math.abs(da[i + 2] - db[i + 2]) > 48) off++;
    return off / (da.length / 4);
  }, [a, b]);
}

for (const [lang, view] of [['en', 'home'], ['en', 'settings'], ['he', 'home'], ['he', 'settings']]) {
  test(`screenshot of ${view} in ${lang} matches its golden`, async () => {
    const page = await open(state({ uiLang: lang, qr: '' }));
    await page.emulateMedia({ colorScheme: 'light', reducedMotion: 'reduce' });
    await page.evaluate((v) => show(v), view);
    const shot = (await page.screenshot()).toString('base64');
    const file = path.join(goldenDir, `${view}-${lang}.png`);
    if (process.env.ORV_UPDATE_GOLDENS || !fs.existsSync(file)) {
      fs.mkdirSync(goldenDir, { recursive: true });
      fs.writeFileSync(file, Buffer.from(shot, 'base64'));
      if (!process.env.ORV_UPDATE_GOLDENS) assert.fail(`no golden yet: wrote ${path.relative(root, file)}; run again`);
    }
    const diff = await sameImage(page, fs.readFileSync(file).toString('base64'), shot);
    assert.ok(diff <= 0.005, `${(diff * 100).toFixed(2)} % of the pixels differ`);
    await page.close();
  });
}

// Every text the page can show has an entry in each language: the texts of its markup (as the
// page collects them for translation) and every literal it passes to t(), but for the few listed
// that stay as they are on purpose.
test('every text the page shows has a translation in each language', async () => {
  // The product's name, the same in every language.
  const untranslated = new Set(['Orvalesca']);
  const page = await open(state());
  const markup = await page.evaluate(() => {
    if (!collected) collectTexts();
    return I18N_NODES.map((n) => n.src.trim());
  });
  const script = html.slice(html.indexOf('<script'));
  const literals = [...script.matchAll(/\bt\((?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)")/g)]
    .map((m) => (m[1] ?? m[2]).replace(/\\(.)/g, '$1'));
  assert.ok(markup.length > 100 && literals.length > 40, `${markup.length} texts, ${literals.length} literals`);
  const tables = JSON.parse(table);
  const missing = [];
  for (const lang of ['he', 'es', 'ru', 'ar'])
    for (const s of new Set([...markup, ...literals]))
      if (!untranslated.has(s) && !Object.prototype.hasOwnProperty.call(tables[lang], s)) missing.push(`${lang}: ${s}`);
  assert.deepEqual(missing, []);
  await page.close();
});

// The Voice control and Practice views, from a small catalogue.
const he = (title, say, also = '', desc = '') => ({ title, say, also, desc });
const item = (id, cat, en, hebrew, more = {}) => ({ id, cat, tone: 'green', icon: 'volume', dev: 'pc', en, he: hebrew, ...more });
const catalogue = (over = {}) => ({
  lang: 'en', assistant: true, hidden: [], missing: [],
  catalog: {
    v: 3,
    dictation: [{ en: { say: 'send', note: 'presses Enter', out: 'Enter' }, he: { say: 'שלח', note: 'לוחץ Enter', out: 'Enter' } }],
    groups: [
      { id: 'pc', en: { title: 'This PC', sub: 'lock and power' }, he: { title: 'המחשב', sub: '' }, items: [
        item('lock', 'power', he('Lock', 'lock'), he('נעילה', 'נעל')),
        item('vol', 'media', he('Loudness', 'louder', 'VOLUME up · turn it up'), he('עוצמה', 'הגבר', 'תגביר · עוד'), { top: true }),
      ] },
      { id: 'apps', en: { title: 'Apps' }, he: { title: 'אפליקציות' }, items: [
        item('open', 'apps', he('Open an app', 'open Chrome'), he('פתיחה', 'פתח כרום'), { dev: 'weird', tone: 'nope', icon: 'nope' }),
        item('cam', 'apps', he('Camera', 'take a photo', '', 'Needs the "camera"'), he('מצלמה', 'צלם'), { dev: 'phone' }),
        item('sec', 'apps', he('Secret', 'secret thing'), he('סוד', 'סוד')),
        item('vol2', 'media', he('Mute', 'mute', '', 'silence the volume'), he('השתק', 'השתק')),
      ] },
    ],
  },
  ...over,
});
const vstate = (over = {}) => state({ wake: 'Orva, אורה', guide: catalogue(), ...over });
const listTitles = (page) => page.locator('#vgList .item .ititle b').allTextContents();
const clickAct = async (page, sel) => {
  await page.evaluate(() => { window.__calls = []; });
  await page.locator(sel).first().click();
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'act'));
  return (await acts(page))[0];
};

test('without a catalogue the built-in list shows, and without a phone nothing offers to run', async () => {
  const page = await open(state({ devices: [], wake: ' ,Orva', heard: [{ at: '10:00', text: 'x', state: 'fail', t: 5 }] }));
  await page.evaluate(() => show('remote'));
  assert.ok(await visible(page, '#vgBuiltin'));
  assert.ok(!(await visible(page, '#vgCat')));
  assert.ok(!(await visible(page, '#vgLang')));
  assert.ok(await visible(page, '#remoteTitle'));
  const rows = await page.locator('#vgBuiltin .vrow').count();
  assert.equal(rows, 24);
  assert.deepEqual(new Set(await page.locator('#vgBuiltin .wk').allTextContents()), new Set(['Orva']));
  assert.ok(!(await visible(page, '#vgPractice')));
  // With a catalogue but no phone: still no try, teach or practice button.
  await push(page, vstate({ devices: [], heard: [{ at: '10:00', text: 'x', state: 'fail', t: 5 }] }));
  assert.equal(await page.locator('#guideBody .trybtn').count(), 0);
  assert.equal(await page.locator('#guideBody [data-teach]').count(), 0);
  assert.ok(!(await visible(page, '#vgPractice')));
  await push(page, vstate({ heard: [{ at: '10:00', text: 'x', state: 'fail', t: 5 }] }));
  assert.ok(await page.locator('#guideBody .trybtn').count() > 0);
  assert.equal(await page.locator('#guideBody [data-teach]').count(), 1);
  assert.equal(await page.locator('#vgPractice').textContent(), '2-minute practice');
  await page.close();
});

test('a Hebrew catalogue opens in Hebrew, right to left in its own view only, with the Hebrew name', async () => {
  const page = await open(vstate({ guide: catalogue({ lang: 'he' }) }));
  await page.evaluate(() => show('remote'));
  const got = await page.evaluate(() => [document.documentElement.dir, $('guideBody').dir, $('vgTitle').textContent,
    $('vgWakeName').textContent, getComputedStyle($('vgList')).direction, getComputedStyle(document.querySelector('nav')).direction]);
  assert.deepEqual(got, ['ltr', 'rtl', 'שליטה קולית', 'אורה', 'rtl', 'ltr']);
  assert.equal(await page.locator('#vgLang [aria-pressed="true"]').textContent(), 'עברית');
  assert.deepEqual(new Set(await page.locator('#vgEx .wk').allTextContents()), new Set(['אורה']));
  // Switching to English: left to right, the Latin name, and the interface language is untouched.
  await page.locator('#vgLang [data-vlang="en"]').click();
  assert.deepEqual(await page.evaluate(() => [$('guideBody').dir, $('vgWakeName').textContent, document.documentElement.lang]),
    ['ltr', 'Orva', 'en']);
  // A push keeps the language chosen.
  await push(page, vstate({ guide: catalogue({ lang: 'he' }) }));
  assert.equal(await page.evaluate(() => $('vgTitle').textContent), 'Voice control');
  // Without a Hebrew name the Hebrew view takes the first; with no name at all, "computer".
  for (const [wake, want] of [['Orva', 'Orva'], [',', 'computer'], ['', 'computer']])
    assert.equal(await page.evaluate((w) => { S.wake = w; return vgWake('he'); }, wake), want, wake);
  await page.close();
});

test('search and categories pick the items, top ones first', async () => {
  const page = await open(vstate({ guide: catalogue({ hidden: ['sec'], missing: ['cam'] }) }));
  await page.evaluate(() => show('remote'));
  const cases = [
    // [search, category, titles]
    ['', '', ['Loudness', 'Lock', 'Open an app', 'Camera', 'Mute']],
    ['VOLUME', '', ['Loudness', 'Mute']],       // also and desc, in any case
    ['"volume"', '', ['Loudness', 'Mute']],     // quote marks ignored
    ['“CAMERA”', '', ['Camera']],
    ['open ch', '', ['Open an app']],           // say
    ['lock', '', ['Lock']],                     // title
    ['', 'pc', ['Loudness', 'Lock']],           // the group "pc" whatever the items' categories
    ['', 'media', ['Loudness', 'Mute']],
    ['', 'apps', ['Open an app', 'Camera']],
    ['', 'dictation', []],
    ['secret', '', []],                         // hidden
  ];
  for (const [q, chip, want] of cases) {
    await page.evaluate(([q, chip]) => { VG.chip = chip; const s = $('vgSearch'); s.value = q; s.dispatchEvent(new Event('input')); }, [q, chip]);
    assert.deepEqual(await listTitles(page), want, `${q} / ${chip}`);
  }
  await page.evaluate(() => { VG.chip = ''; const s = $('vgSearch'); s.value = 'zzz'; s.dispatchEvent(new Event('input')); });
  assert.match(await page.locator('#vgList .none').textContent(), /^Nothing matches\. You can just ask: Orvawhat can I say$/);
  await page.evaluate(() => { const s = $('vgSearch'); s.value = ''; s.dispatchEvent(new Event('input')); });
  assert.match(await page.locator('#vgList h2').first().textContent(), /^While dictating · No name/);
  assert.equal(await page.locator('#vgList .tile kbd').textContent(), 'Enter');
  // Tags: where it acts (an unknown value counts as both) and the permission one.
  const tags = await page.locator('#vgList .item').evaluateAll((rows) => rows.map((r) => [...r.querySelectorAll('.tag')].map((t) => t.textContent).join('+')));
  assert.deepEqual(tags, ['On the PC', 'On the PC', 'Phone + PC', 'On the phone+Needs a phone permission', 'On the PC']);
  assert.deepEqual(await page.locator('#vgList h2').allTextContents(), ['While dictating · No name: on its own, or at the end of a sentence', 'This PC · lock and power', 'Apps']);
  // Clicking a category chip selects it.
  await page.locator('#vgChips [data-vchip="apps"]').click();
  assert.deepEqual(await listTitles(page), ['Open an app', 'Camera']);
  assert.equal(await page.locator('#vgChips [aria-pressed="true"]').textContent(), 'Apps & windows');
  await page.close();
});

test('a push while the list is scrolled keeps its nodes; a keystroke over 300 items redraws quickly', async () => {
  const many = catalogue();
  many.catalog.groups = [{ id: 'apps', en: { title: 'Many' }, he: { title: 'הרבה' },
    items: Array.from({ length: 300 }, (_, i) => item('i' + i, 'apps', he('Item ' + i, 'say ' + i, 'other ' + i, 'volume ' + (i % 7)), he('פריט', 'אמור'))) }];
  const page = await open(vstate({ guide: many }));
  await page.evaluate(() => show('remote'));
  await page.evaluate(() => { document.querySelector('main').scrollTop = 2000; window.__first = document.querySelector('#vgList .item'); });
  const before = await page.evaluate(() => document.querySelector('main').scrollTop);
  assert.ok(before > 1000);
  await push(page, vstate({ guide: many, heard: [] }));
  assert.deepEqual(await page.evaluate(() => [window.__first === document.querySelector('#vgList .item'), document.querySelector('main').scrollTop]), [true, before]);
  // Another phone connected is a reason to redraw (the try buttons change).
  await push(page, vstate({ guide: many, devices: [] }));
  assert.ok(await page.evaluate(() => window.__first !== document.querySelector('#vgList .item')));
  const ms = await page.evaluate(() => {
    const s = $('vgSearch');
    const t0 = performance.now();
    s.value = 'volume 3';
    s.dispatchEvent(new Event('input'));
    document.body.offsetHeight;
    return performance.now() - t0;
  });
  assert.equal(await page.locator('#vgList .item').count(), 43);
  assert.ok(ms < 100, `${ms.toFixed(1)} ms`);
  await page.close();
});

test('heard rows by state; an old pending one loses its tag', async () => {
  const now = Date.UTC(2027, 0, 1, 10, 0, 0);
  const heard = [
    { at: '10:00', text: 'open crome', state: 'fix', fix: 'open Chrome', t: now - 1000 },
    { at: '09:59', text: 'volume up', state: 'ok', reply: 'Volume 40', t: now - 2000 },
    { at: '09:59', text: 'blah', state: 'fail', t: now - 3000 },
    { at: '09:58', text: 'lights', state: 'taught', fix: 'lock', t: now - 4000 },
    { at: '09:58', text: 'hello there', state: 'typed', fix: 'hello', t: now - 5000 },
    { at: '09:57', text: 'waiting', state: 'pending', t: now - 119000 },
    { at: '09:57', text: 'old one', state: 'pending', t: now - 121000 },
    { at: '09:50', text: 'lost', state: 'sent', t: now - 600000 },
    { at: '09:40', text: 'ninth', state: 'ok', t: now - 900000 },
  ];
  const page = await open(vstate({ heard }));
  await page.clock.setFixedTime(now);
  await page.evaluate(() => { show('remote'); VG.heardDrawn = ''; renderGuide(S); });
  const rows = await page.locator('#vgHeardList .hrow').evaluateAll((rs) => rs.map((r) =>
    [r.querySelector('.say').textContent, r.querySelector('.tag') ? r.querySelector('.tag').textContent : '', !!r.querySelector('[data-teach]')]));
  assert.deepEqual(rows, [
    ['Orvaopen crome', 'Didn’t understand', true], ['Orvavolume up', '✓ Volume 40', false], ['Orvablah', 'Didn’t understand', true],
    ['Orvalights', 'Learned: lock', false], ['hello there', 'Typed as text', false], ['Orvawaiting', '…', false],
    ['Orvaold one', '', false], ['Orvalost', '', false],
  ]);
  assert.deepEqual(await page.locator('#vgHeardList .tipline').allTextContents(), ['Maybe: Orvaopen Chrome', 'Without the name it’s typed. Try: Orvahello']);
  assert.equal(await page.locator('#vgHeardList .tag').first().getAttribute('title'), 'Didn’t understand');
  assert.deepEqual(await page.locator('#vgHeardTabs .chip').allTextContents(), ['Latest', 'Not understood (2)']);
  await page.locator('#vgHeardTabs [data-htab="miss"]').click();
  assert.equal(await page.locator('#vgHeardList .hrow').count(), 2);
  assert.deepEqual(await clickAct(page, '#vgHeardClear'), ['heardclear', 'miss']);
  // No misses left: back to the latest entries.
  await push(page, vstate({ heard: heard.filter((e) => e.state !== 'fail' && e.state !== 'fix') }));
  assert.equal(await page.locator('#vgHeardTabs [aria-pressed="true"]').textContent(), 'Latest');
  assert.deepEqual(await clickAct(page, '#vgHeardClear'), ['heardclear', '']);
  assert.deepEqual(await clickAct(page, '#vgHeardList [data-a="heardrm"]'), ['heardrm', String(now - 2000)]);
  await push(page, vstate({ heard: [] }));
  assert.ok(!(await visible(page, '#vgHeard')));
  await page.close();
});

test('the teach box keeps its text across a push and scores the phrases', async () => {
  const heard = [{ at: '10:00', text: 'turn it loud', state: 'fail', t: 77 }];
  const page = await open(vstate({ heard }));
  await page.evaluate(() => show('remote'));
  await page.locator('[data-teach="77"]').click();
  assert.ok(await page.evaluate(() => document.activeElement.id === 'vgTeachQ'));
  assert.match(await page.locator('#vgTeach p').textContent(), /^From now on “turn it loud” runs the command you pick\.$/);
  // Nothing typed: the words of the heard text count.
  assert.deepEqual((await page.locator('#vgTeachOpts .say span:last-child').allTextContents()).slice(0, 1), ['turn it up']);
  assert.ok(!(await visible(page, '#vgTeachUse')));
  await page.locator('#vgTeachQ').fill('mu');
  await push(page, vstate({ heard }));
  assert.equal(await page.locator('#vgTeachQ').inputValue(), 'mu');
  assert.deepEqual(await page.locator('#vgTeachOpts .say span:last-child').allTextContents(), ['mute']);
  assert.equal(await page.locator('#vgTeachUse').textContent(), 'Use “mu”');
  assert.deepEqual(await clickAct(page, '#vgTeachOpts .chip'), ['teach', '77|mute']);
  assert.equal(await page.locator('#vgTeach').count(), 0);
  // The scores as a table: [heard, fix, typed] -> the phrases in order.
  const cases = [
    [['turn it loud', '', ''], ['turn it up', 'louder']],     // two words, then one contained
    [['xyz', 'mute', ''], ['mute']],                        // the phone's suggestion first
    [['xyz', '', 'open'], ['open Chrome']],                 // typed: only phrases that score
    [['xyz', '', 'lo'], ['lock', 'louder']],                // contained, even without a whole word; ties in order
    [['הגבר בבקשה', '', ''], ['הגבר']],                     // Hebrew text: the Hebrew phrases
    [['xyz', '', 'secret'], ['secret thing']],
  ];
  for (const [[text, fix, typed], want] of cases) {
    const got = await page.evaluate(([a, b, c]) => teachScores(a, b, c).filter((o) => o.score > 0).map((o) => o.p), [text, fix, typed]);
    assert.deepEqual(got, want, `${text} / ${fix} / ${typed}`);
  }
  assert.equal(await page.evaluate(() => teachScores('abc', '', '').length), 8); // at most 8
  // The typed text is sent as it stands.
  await page.locator('[data-teach="77"]').click();
  await page.locator('#vgTeachQ').fill('lights on');
  assert.deepEqual(await clickAct(page, '#vgTeachUse'), ['teach', '77|lights on']);
  await page.close();
});

test('the Try it card, case by case', async () => {
  const page = await open(vstate());
  await page.evaluate(() => show('remote'));
  const heard = (state, more = {}) => ({ at: '10:00', text: 'open crome', state, t: 5, ...more });
  const cases = [
    // [try, look, orb, head, body, again]
    [{ stage: 'nophone', phrase: 'mute', lang: 'en', phone: '' }, 'warn', '!', 'The phone isn’t connected right now', 'Open Orvalesca on the phone, it reconnects by itself, then click again.', true],
    [{ stage: 'starting', phrase: 'mute', lang: 'en', phone: '' }, 'listen', '', 'Starting the mic on the phone…', 'Orvamute', false],
    [{ stage: 'listening', phrase: 'mute', lang: 'en', phone: '<b>Pixel</b>' }, 'listen', '', '<b>Pixel</b> is listening. Say:', 'Orvamute', false],
    [{ stage: 'silent', phrase: 'mute', lang: 'en', phone: 'P' }, 'warn', '!', 'I didn’t hear anything. Is the phone close enough?', 'Orvamute', true],
    [{ stage: 'heard', phrase: 'mute', lang: 'en', phone: 'P', heard: heard('ok', { reply: 'Muted' }) }, 'ok', '✓', 'It worked!', 'Orvaopen cromeMuted', false],
    [{ stage: 'heard', phrase: 'mute', lang: 'en', phone: 'P', heard: heard('pending') }, 'listen', '', 'Heard it, working…', 'Orvaopen crome', false],
    [{ stage: 'heard', phrase: 'mute', lang: 'en', phone: 'P', heard: heard('typed') }, 'warn', '!', 'That was typed as text: the name was missing at the start', 'Heard: open cromeOrvamute', true],
    [{ stage: 'heard', phrase: 'mute', lang: 'en', phone: 'P', heard: heard('fix', { fix: 'open Chrome' }) }, 'warn', '?', 'I heard it, but didn’t understand', 'Heard: Orvaopen crome Maybe: Orvaopen Chrome', true],
  ];
  for (const [tr, look, orb, head, body, again] of cases) {
    await push(page, vstate({ try: tr }));
    const got = await page.evaluate(() => { const c = $('vgTry'); return [c.dataset.look, c.querySelector('.orb').textContent,
      c.querySelector('.head').textContent, c.querySelector('.tbody').textContent, !!c.querySelector('.again')]; });
    assert.deepEqual(got, [look, orb, head, body, again], tr.stage + ' ' + (tr.heard ? tr.heard.state : ''));
  }
  assert.deepEqual(await clickAct(page, '#vgTry .again'), ['try', 'en|mute']);
  assert.deepEqual(await clickAct(page, '#vgTry [data-a="tryclose"]'), ['tryclose', '']);
  // In Hebrew with the Hebrew name; gone without an attempt.
  await push(page, vstate({ try: { stage: 'starting', phrase: 'השתק', lang: 'he', phone: '' } }));
  assert.deepEqual(await page.evaluate(() => [$('vgTry').dir, $('vgTry').querySelector('.head').textContent, $('vgTry').querySelector('.wk').textContent]),
    ['rtl', 'מפעיל את המיקרופון בהטלפון…', 'אורה']);
  await push(page, vstate({ try: null }));
  assert.ok(!(await visible(page, '#vgTry')));
  await page.close();
});

test('every Voice control action with its argument', async () => {
  const page = await open(vstate({ guide: catalogue({ lang: 'he' }), heard: [{ at: '1', text: 'נעלל', state: 'fix', fix: 'נעל', t: 9 }] }));
  await page.evaluate(() => show('remote'));
  assert.deepEqual(await clickAct(page, '#vgList .trybtn'), ['try', 'he|הגבר']);
  assert.deepEqual(await clickAct(page, '#vgPractice'), ['practice', '']);
  assert.deepEqual(await clickAct(page, '#vgHeardList [data-a="heardrm"]'), ['heardrm', '9']);
  await page.locator('[data-teach="9"]').click();
  assert.deepEqual(await clickAct(page, '#vgTeachOpts .chip'), ['teach', '9|נעל']);
  assert.deepEqual(await clickAct(page, '#remote [data-key="confirmDangerous"]'), ['confirm', '1']);
  await page.close();
});

test('practice: steps, Done!, the chat and its keys', async () => {
  const practice = { n: 6, steps: ['one', 'two', 'three', 'four', 'five'], key: 'ok', lang: 'en', text: '' };
  const page = await open(vstate({ practice, page: 'practice' }));
  assert.equal(await page.locator('#practiceStep').textContent(), 'Done!');
  assert.deepEqual(await page.locator('#practiceSteps .num').allTextContents(), ['✓', '✓', '✓', '✓', '✓']);
  assert.equal(await page.locator('#practiceTag').textContent(), 'Typed only here');
  await push(page, vstate({ practice: { ...practice, n: 3, key: 'miss', text: '<b>Say</b>' } }));
  assert.equal(await page.locator('#practiceStep').textContent(), 'Step 3 of 5');
  assert.deepEqual(await page.locator('#practiceSteps li').evaluateAll((l) => l.map((x) => x.className + ':' + x.querySelector('.num').textContent)),
    ['done:✓', 'done:✓', 'cur miss:3', ':4', ':5']);
  assert.equal(await page.locator('#practiceTag').textContent(), '<b>Say</b>');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'practiceBox');
  await page.keyboard.type('first line');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('second');
  assert.equal(await page.locator('#practiceBox').inputValue(), 'first line\nsecond');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#practiceBox').inputValue(), '');
  assert.deepEqual(await page.locator('#practiceChat .bubble').allTextContents(), ['first line\nsecond']);
  await page.keyboard.press('Enter'); // nothing typed: no bubble
  assert.equal(await page.locator('#practiceChat .bubble').count(), 1);
  await push(page, vstate({ practice: { ...practice, n: 1, key: '', lang: 'he' } }));
  assert.deepEqual(await page.evaluate(() => [$('practice').dir, $('practiceTitle').textContent, $('practiceBox').dir, document.documentElement.dir]),
    ['rtl', 'תרגול', 'rtl', 'ltr']);
  await page.close();
});

test('markup from the catalogue, the heard log and phone names is shown as text', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const g = catalogue();
  g.catalog.groups[0].en.title = evil;
  g.catalog.groups[0].items[0].en = he(evil, evil, evil, evil);
  g.catalog.groups[0].items[0].icon = '"><script>window.__pwned=3</script>';
  g.catalog.groups[0].items[0].tone = 'red;background:url(x)';
  const page = await open(vstate({ guide: g, wake: evil, heard: [{ at: evil, text: evil, state: 'ok', reply: evil, t: 1 }],
    try: { stage: 'listening', phrase: evil, lang: 'en', phone: evil } }));
  await page.evaluate(() => show('remote'));
  assert.equal(await page.locator('#vgList h2').nth(1).textContent(), evil + ' · lock and power');
  assert.equal(await page.locator('#vgList .item b').nth(1).textContent(), evil);
  assert.equal(await page.locator('#vgHeardList .tag').first().textContent(), '✓ ' + evil);
  assert.equal(await page.locator('#vgTry .head').textContent(), evil + ' is listening. Say:');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#guideBody img, #guideBody script').length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.close();
});

test('a catalogue of the wrong shape leaves the other views working', async () => {
  const shapes = [
    { catalog: { groups: 'no', dictation: 5 } },
    { catalog: { groups: [null, 7, { items: [null, { en: 'x' }, { en: { title: 5, say: null } }] }] }, hidden: 'x', missing: null },
    { catalog: [], lang: 5 },
    { catalog: 'text' },
  ];
  const page = await open(vstate());
  for (const guide of shapes) {
    await push(page, vstate({ guide, statsBig: 'about 1 min saved', heard: [{ text: null, state: 5 }], try: { stage: 7 }, practice: { steps: 'x' } }));
    assert.equal(await page.locator('#statsBig').textContent(), 'about 1 min saved', JSON.stringify(guide));
  }
  await page.evaluate(() => show('settings'));
  assert.ok(await visible(page, '#settings'));
  await page.close();
});

for (const [lang, view] of [['en', 'remote'], ['he', 'remote'], ['en', 'practice'], ['he', 'practice']]) {
  test(`screenshot of ${view} in ${lang} matches its golden`, async () => {
    const s = vstate({ qr: '', guide: catalogue({ lang }), heard: [{ at: '10:00', text: lang === 'he' ? 'תגביר' : 'turn it up', state: 'ok', reply: 'OK', t: 1 }],
      practice: { n: 2, steps: ['a', 'b', 'c'], key: '', lang, text: '' } });
    const page = await open(s);
    await page.emulateMedia({ colorScheme: 'light', reducedMotion: 'reduce' });
    await page.evaluate((v) => show(v), view);
    // The practice box takes the focus shortly after the page shows: the picture waits for it.
    if (view === 'practice') await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'practiceBox');
    const shot = (await page.screenshot()).toString('base64');
    const file = path.join(goldenDir, `${view}-${lang}.png`);
    if (process.env.ORV_UPDATE_GOLDENS || !fs.existsSync(file)) {
      fs.mkdirSync(goldenDir, { recursive: true });
      fs.writeFileSync(file, Buffer.from(shot, 'base64'));
      if (!process.env.ORV_UPDATE_GOLDENS) assert.fail(`no golden yet: wrote ${path.relative(root, file)}; run again`);
    }
    const diff = await sameImage(page, fs.readFileSync(file).toString('base64'), shot);
    assert.ok(diff <= 0.005, `${(diff * 100).toFixed(2)} % of the pixels differ`);
    await page.close();
  });
}
