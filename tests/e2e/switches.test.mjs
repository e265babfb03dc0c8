// The language, theme and demo switches, and how status replies are rendered.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  SLOW, afterStatus, eventually, launchBrowser, openApp, replyOf, settle, signInAccount,
  statusView, unexpectedConsoleErrors,
} from './support/harness.mjs';
import { DEMO_DEVICE, LABELLED, NOT_SIGNED_IN_SCAN, THEMES, TITLE, WORDS } from './support/labels.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function labelsOf(page) {
  return page.evaluate((ids) => Object.fromEntries(
    ids.map((id) => [id, document.getElementById(id).textContent])), Object.keys(LABELLED.vi));
}

async function fixedTexts(page) {
  return page.evaluate(() => ({
    title: document.title,
    brand: document.querySelector('.brand-name').textContent,
    placeholders: ['inp-nick', 'inp-pass', 'inp-guest-code'].map((id) => document.getElementById(id).placeholder),
    names: ['btn-lang', 'btn-theme'].map((id) => document.getElementById(id).getAttribute('aria-label')),
  }));
}

async function themeColours(page) {
  return page.evaluate((names) => {
    const style = getComputedStyle(document.documentElement);
    return Object.fromEntries(names.map((name) => [name, style.getPropertyValue(name).trim()]));
  }, Object.keys(THEMES.light));
}

function normalised(colours) {
  return Object.fromEntries(Object.entries(colours).map(([k, v]) => [k, v.toUpperCase().replace(/\s+/g, ' ')]));
}

describe('switches', () => {
  test('the language switch relabels the page and renders the status again', SLOW, async (t) => {
    const s = await openApp(browser, { demo: true });
    t.after(() => s.close());
    const { page } = s;
    const fixed = await fixedTexts(page);
    assert.equal(fixed.title, TITLE);
    assert.equal(fixed.brand, 'Velmora PC');

    // An alert standing before the switch keeps its language.
    await replyOf(page, '/api/local/scan', () => page.click('#btn-scan-cable'));
    await eventually(async () => assert.equal(await page.locator('#scan-alert').textContent(), NOT_SIGNED_IN_SCAN));

    const status = await afterStatus(page, () => page.click('#btn-lang'));
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.locator('#lbl-lang').textContent(), 'VI');
    assert.equal(await page.locator('#lbl-theme').textContent(), 'Dark');
    assert.deepEqual(await labelsOf(page), LABELLED.en);
    assert.deepEqual(await fixedTexts(page), fixed);
    await eventually(async () => {
      const view = await statusView(page);
      assert.deepEqual(view['badge-auth-state'], { text: 'Unauthenticated', cls: 'row-badge badge-warning' });
      assert.deepEqual(view['badge-driver'], { text: 'Ready', cls: 'row-badge badge-pass' });
      assert.equal(view['val-driver-msg'].text, status.driver.driverMessageEn);
      assert.deepEqual(view['badge-usb'], { text: '1 device(s)', cls: 'row-badge badge-pass' });
      assert.equal(view['val-usb-device'].text, DEMO_DEVICE.line);
    });
    assert.equal(await page.locator('#scan-alert').textContent(), NOT_SIGNED_IN_SCAN);
    // The switch asked for the status once more, with the demo switch as it stands.
    assert.deepEqual(s.recorder.apiRequests.filter((r) => r.path === '/api/local/status').map((r) => r.search),
      ['?demo=0', '?demo=1']);

    // Signed in, the badge is English and the detail line keeps its fixed wording;
    // the report asked for is English too.
    await signInAccount(page);
    await eventually(async () => {
      const view = await statusView(page);
      assert.deepEqual(view['badge-auth-state'], { text: 'Authenticated', cls: 'row-badge badge-pass' });
      assert.equal(view['val-session-detail'].text, 'Account · Quota: 5');
    });
    await afterStatus(page, () => page.click('#btn-scan-cable'));
    const scans = s.recorder.apiRequests.filter((r) => r.path === '/api/local/scan');
    assert.equal(JSON.parse(scans[1].body).lang, 'en');
    const report = await page.locator('#result-rows').textContent();

    await afterStatus(page, () => page.click('#btn-lang'));
    assert.equal(await page.getAttribute('html', 'lang'), 'vi');
    assert.equal(await page.locator('#lbl-lang').textContent(), 'EN');
    assert.equal(await page.locator('#lbl-theme').textContent(), 'Tối');
    assert.deepEqual(await labelsOf(page), LABELLED.vi);
    await eventually(async () => {
      const view = await statusView(page);
      assert.deepEqual(view['badge-auth-state'], { text: 'Đã xác thực', cls: 'row-badge badge-pass' });
      assert.equal(view['badge-usb'].text, '1 thiết bị');
    });
    // The report keeps the language it came in.
    assert.equal(await page.locator('#result-rows').textContent(), report);
    assert.deepEqual(unexpectedConsoleErrors(s.recorder, [401]), []);
  });

  test('the theme switch changes every colour at once', SLOW, async (t) => {
    const s = await openApp(browser);
    t.after(() => s.close());
    const { page } = s;
    assert.deepEqual(normalised(await themeColours(page)), normalised(THEMES.light));

    await page.click('#btn-theme');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    assert.deepEqual(normalised(await themeColours(page)), normalised(THEMES.dark));
    assert.equal(await page.locator('#lbl-theme').textContent(), 'Sáng');
    const used = () => page.evaluate(() => ({
      body: getComputedStyle(document.body).backgroundColor,
      card: getComputedStyle(document.querySelector('.card')).backgroundColor,
      badge: getComputedStyle(document.getElementById('badge-auth-state')).backgroundColor,
      badgeText: getComputedStyle(document.getElementById('badge-auth-state')).color,
      primary: getComputedStyle(document.getElementById('btn-scan-cable')).backgroundColor,
    }));
    assert.deepEqual(await used(), {
      body: 'rgb(11, 17, 32)', card: 'rgb(17, 24, 39)', badge: 'rgba(180, 83, 9, 0.25)',
      badgeText: 'rgb(251, 191, 36)', primary: 'rgb(59, 130, 246)',
    });
    // The theme button names the other theme, in the page's language.
    await afterStatus(page, () => page.click('#btn-lang'));
    assert.equal(await page.locator('#lbl-theme').textContent(), 'Light');
    await page.click('#btn-theme');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
    assert.equal(await page.locator('#lbl-theme').textContent(), 'Dark');
    assert.deepEqual(normalised(await themeColours(page)), normalised(THEMES.light));
    assert.deepEqual(await used(), {
      body: 'rgb(248, 250, 252)', card: 'rgb(255, 255, 255)', badge: 'rgb(254, 243, 199)',
      badgeText: 'rgb(180, 83, 9)', primary: 'rgb(29, 78, 216)',
    });
    // Without the attribute the light colours apply.
    await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
    assert.deepEqual(normalised(await themeColours(page)), normalised(THEMES.light));
    assert.deepEqual(unexpectedConsoleErrors(s.recorder), []);
  });

  test('the demo switch asks for the status with its state', SLOW, async (t) => {
    const s = await openApp(browser);
    t.after(() => s.close());
    const { page } = s;
    const statuses = () => s.recorder.apiRequests.filter((r) => r.path === '/api/local/status').map((r) => r.search);

    let status = await afterStatus(page, () => page.check('#chk-demo'));
    assert.equal(status.demoMode, true);
    await eventually(async () => {
      const view = await statusView(page);
      assert.equal(view.demoTicked, true);
      assert.deepEqual(view['badge-driver'], { text: WORDS.vi.driverReady, cls: 'row-badge badge-pass' });
      assert.deepEqual(view['badge-usb'], { text: '1 thiết bị', cls: 'row-badge badge-pass' });
      assert.equal(view['val-usb-device'].text, DEMO_DEVICE.line);
      assert.equal(view['val-usb-udid'].text, 'UDID: ' + DEMO_DEVICE.udid);
    });
    status = await afterStatus(page, () => page.uncheck('#chk-demo'));
    assert.equal(status.demoMode, false);
    await settle(page);
    const view = await statusView(page);
    assert.equal(view.demoTicked, false);
    assert.equal(view['badge-usb'].text, WORDS.vi.devices(status.driver.devices.length));
    await afterStatus(page, () => page.click('#btn-refresh-usb'));
    await settle(page);
    assert.deepEqual(statuses(), ['?demo=0', '?demo=1', '?demo=0', '?demo=0']);
    assert.deepEqual(unexpectedConsoleErrors(s.recorder), []);
  });

  test('in demo mode from start-up the switch is ticked and springs back', SLOW, async (t) => {
    const s = await openApp(browser, { demo: true });
    t.after(() => s.close());
    const { page } = s;
    assert.equal(s.firstStatus.demoMode, true);
    await settle(page);
    assert.equal(await page.isChecked('#chk-demo'), true);
    // Ticking it from the script asked for nothing more.
    assert.deepEqual(s.recorder.apiRequests.map((r) => r.path + r.search), ['/api/local/status?demo=0']);

    // Unticking asks with demo 0; the reply still says demo, so it is ticked again.
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    await page.route('**/api/local/status*', async (route) => {
      await gate;
      await route.continue();
    });
    const replyPromise = page.waitForResponse((r) => r.url().includes('/api/local/status'));
    await page.locator('#chk-demo').click();
    assert.equal(await page.isChecked('#chk-demo'), false);
    release();
    const reply = await (await replyPromise).json();
    assert.equal(reply.demoMode, true);
    await eventually(async () => assert.equal(await page.isChecked('#chk-demo'), true));
    await settle(page);
    assert.deepEqual(s.recorder.apiRequests.map((r) => r.path + r.search),
      ['/api/local/status?demo=0', '/api/local/status?demo=0']);
    assert.deepEqual(unexpectedConsoleErrors(s.recorder), []);
  });

  test('status replies are rendered field by field, and unreadable ones change nothing', SLOW, async (t) => {
    const s = await openApp(browser);
    t.after(() => s.close());
    const { page } = s;
    const longId = 'A1B2C3D4E5'.repeat(20);
    const device = (over) => ({
      deviceId: 1, udid: longId, productId: 4776, modelHint: '', connectionType: 'USB', locationId: 1, ...over,
    });
    // Each case: the status reply, the language, and what the page must show.
    const cases = [
      {
        name: 'two devices, the first without a model hint',
        lang: 'vi',
        reply: {
          ok: true, serverUrl: 'https://svc.example', demoMode: false,
          driver: { endpoint: 'tcp://127.0.0.1:27015', driverReady: true, driverMessageVi: 'Sẵn sàng VI',
            driverMessageEn: 'Ready EN', devices: [device({}), device({ udid: 'second', modelHint: 'iPhone 15' })] },
          session: { authType: 'guest_pass', token: 'tok', nick: 'KVT-****-5678', quota: 3 },
        },
        view: {
          'badge-auth-state': ['Đã xác thực', 'row-badge badge-pass'], 'val-session-title': ['KVT-****-5678', 'row-title'],
          'val-session-detail': ['Guest Pass · Quota: 3', ''], 'dot-driver': ['', 'status-dot dot-pass'],
          'badge-driver': ['Sẵn sàng', 'row-badge badge-pass'], 'val-driver-msg': ['Sẵn sàng VI', ''],
          'val-driver-endpoint': ['Endpoint: tcp://127.0.0.1:27015 · Server: https://svc.example', 'tier-sub'],
          'dot-usb': ['', 'status-dot dot-pass'], 'badge-usb': ['2 thiết bị', 'row-badge badge-pass'],
          'val-usb-device': ['iPhone (ProductID: 0x12a8)', ''], 'val-usb-udid': ['UDID: ' + longId, 'tier-sub'],
          sessionHidden: false,
        },
        udid: longId,
      },
      {
        name: 'English, no English driver message, unlimited account',
        lang: 'en',
        reply: {
          ok: true, serverUrl: '', demoMode: false,
          driver: { endpoint: '', driverReady: false, driverMessageVi: 'Chỉ có tiếng Việt', driverMessageEn: '',
            devices: [device({}), device({}), device({ udid: 'x' })] },
          session: { authType: 'account', token: 'tok', nick: '', quota: 9, unlimited: true },
        },
        view: {
          'badge-auth-state': ['Authenticated', 'row-badge badge-pass'], 'val-session-title': ['—', 'row-title'],
          'val-session-detail': ['Account · Unlimited', ''], 'dot-driver': ['', 'status-dot dot-warning'],
          'badge-driver': ['Not Ready', 'row-badge badge-warning'], 'val-driver-msg': ['—', ''],
          'val-driver-endpoint': ['Endpoint: — · Server: —', 'tier-sub'],
          'dot-usb': ['', 'status-dot dot-pass'], 'badge-usb': ['3 device(s)', 'row-badge badge-pass'],
          'val-usb-device': ['iPhone (ProductID: 0x12a8)', ''], 'val-usb-udid': ['UDID: ' + longId, 'tier-sub'],
          sessionHidden: false,
        },
        udid: longId,
      },
      {
        name: 'a device without fields, a session without token',
        lang: 'en',
        reply: { ok: true, driver: { driverReady: true, devices: [{}] }, session: { token: '', nick: 'x' } },
        view: {
          'badge-auth-state': ['Unauthenticated', 'row-badge badge-warning'], 'val-session-title': ['—', 'row-title'],
          'val-session-detail': ['Account · Unlimited', ''], 'dot-driver': ['', 'status-dot dot-pass'],
          'badge-driver': ['Ready', 'row-badge badge-pass'], 'val-driver-msg': ['—', ''],
          'val-driver-endpoint': ['Endpoint: — · Server: —', 'tier-sub'],
          'dot-usb': ['', 'status-dot dot-pass'], 'badge-usb': ['1 device(s)', 'row-badge badge-pass'],
          'val-usb-device': ['iPhone (ProductID: 0x0)', ''], 'val-usb-udid': ['UDID: ', 'tier-sub'],
          sessionHidden: true,
        },
        udid: '',
      },
      {
        name: 'no driver object, code session without quota',
        lang: 'vi',
        reply: { ok: true, session: { authType: 'guest_pass', token: 't', nick: 'KVT-****-0001' } },
        view: {
          'badge-auth-state': ['Đã xác thực', 'row-badge badge-pass'], 'val-session-title': ['KVT-****-0001', 'row-title'],
          'val-session-detail': ['Guest Pass · Quota: 0', ''], 'dot-driver': ['', 'status-dot dot-warning'],
          'badge-driver': ['Chưa sẵn sàng', 'row-badge badge-warning'], 'val-driver-msg': ['—', ''],
          'val-driver-endpoint': ['Endpoint: — · Server: —', 'tier-sub'],
          'dot-usb': ['', 'status-dot dot-warning'], 'badge-usb': ['0 thiết bị', 'row-badge badge-warning'],
          'val-usb-device': [WORDS.vi.noUsb, ''], 'val-usb-udid': ['—', 'tier-sub'],
          sessionHidden: false,
        },
        udid: '',
      },
    ];
    let lang = 'vi';
    for (const c of cases) {
      await page.route('**/api/local/status*', (route) => route.fulfill({
        status: 200, contentType: 'application/json', body: JSON.stringify(c.reply),
      }));
      await afterStatus(page, () => page.click(lang === c.lang ? '#btn-refresh-usb' : '#btn-lang'));
      lang = c.lang;
      await settle(page);
      const view = await statusView(page);
      delete view.demoTicked;
      const want = Object.fromEntries(Object.entries(c.view).map(
        ([k, v]) => [k, Array.isArray(v) ? { text: v[0], cls: v[1] } : v]));
      assert.deepEqual(view, want, c.name);
      // A scan asks for the first device listed.
      await page.route('**/api/local/scan', (route) => route.fulfill({
        status: 401, contentType: 'application/json', body: '{"ok":false,"error":"x"}',
      }));
      await replyOf(page, '/api/local/scan', () => page.click('#btn-scan-cable'));
      const scans = s.recorder.apiRequests.filter((r) => r.path === '/api/local/scan');
      assert.equal(JSON.parse(scans.at(-1).body).udid, c.udid, c.name);
      await page.unroute('**/api/local/scan');
      await page.unroute('**/api/local/status*');
    }

    // Unreadable replies and failed requests leave the last display and the udid.
    await page.route('**/api/local/status*', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify(cases[0].reply),
    }));
    await afterStatus(page, () => page.click('#btn-lang'));
    await settle(page);
    await page.unroute('**/api/local/status*');
    const shown = await statusView(page);
    const unreadable = [
      (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '<html>' }),
      (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }),
      (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '"text"' }),
      (route) => route.abort('connectionrefused'),
    ];
    for (const handler of unreadable) {
      await page.route('**/api/local/status*', handler);
      await page.click('#btn-refresh-usb');
      await settle(page);
      assert.deepEqual(await statusView(page), shown);
      await page.unroute('**/api/local/status*');
    }
    await page.route('**/api/local/scan', (route) => route.fulfill({
      status: 401, contentType: 'application/json', body: '{"ok":false,"error":"x"}',
    }));
    await replyOf(page, '/api/local/scan', () => page.click('#btn-scan-cable'));
    const scans = s.recorder.apiRequests.filter((r) => r.path === '/api/local/scan');
    assert.equal(JSON.parse(scans.at(-1).body).udid, longId);
    assert.deepEqual(unexpectedConsoleErrors(s.recorder, [401]).filter(
      (text) => !text.includes('net::ERR_CONNECTION_REFUSED')), []);
  });
});
