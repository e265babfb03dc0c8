// What the page shows and asks for when it loads, served by the real program.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  SLOW, eventually, launchBrowser, openApp, serviceHost, settle, statusView, unexpectedConsoleErrors,
} from './support/harness.mjs';
import { LABELLED, TITLE, WORDS } from './support/labels.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('page load', () => {
  test('shows the load-time state, then renders the one status reply it asked for', SLOW, async (t) => {
    // The status reply is held back until the load-time state has been looked at.
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    const s = await openApp(browser, {
      waitForStatus: false,
      routes: (page) => page.route('**/api/local/status*', async (route) => {
        await gate;
        await route.continue();
      }),
    });
    t.after(() => s.close());
    const { page } = s;

    const before = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        lang: document.documentElement.getAttribute('lang'),
        theme: document.documentElement.getAttribute('data-theme'),
        title: document.title,
        langButton: $('lbl-lang').textContent,
        themeButton: $('lbl-theme').textContent,
        demoTicked: $('chk-demo').checked,
        accountTab: [$('tab-btn-account').className, $('tab-btn-account').getAttribute('aria-selected')],
        guestTab: [$('tab-btn-guest').className, $('tab-btn-guest').getAttribute('aria-selected')],
        hidden: ['form-account', 'form-guest', 'auth-session-box', 'auth-alert', 'scan-alert',
          'card-result'].map((id) => [id, $(id).hidden, getComputedStyle($(id)).display === 'none']),
        reportLinkTarget: $('btn-open-report').getAttribute('href'),
        resultRows: $('result-rows').children.length,
        alerts: [$('auth-alert').textContent, $('scan-alert').textContent],
        placeholders: ['inp-nick', 'inp-pass', 'inp-guest-code'].map((id) => $(id).placeholder),
      };
    });
    assert.equal(before.lang, 'vi');
    assert.equal(before.theme, 'light');
    assert.equal(before.title, TITLE);
    assert.equal(before.langButton, 'EN');
    assert.equal(before.themeButton, 'Tối');
    assert.equal(before.demoTicked, false);
    assert.deepEqual(before.accountTab, ['tab-btn active', 'true']);
    assert.deepEqual(before.guestTab, ['tab-btn', 'false']);
    assert.deepEqual(before.hidden, [
      ['form-account', false, false], ['form-guest', true, true], ['auth-session-box', true, true],
      ['auth-alert', true, true], ['scan-alert', true, true], ['card-result', true, true],
    ]);
    assert.equal(before.reportLinkTarget, '#');
    assert.equal(before.resultRows, 0);
    assert.deepEqual(before.alerts, ['', '']);
    assert.match(before.placeholders[0], /^Ví dụ: \S+/);
    assert.equal(before.placeholders[1], 'Nhập mật khẩu');
    assert.match(before.placeholders[2], /^KVT-\d{4}-\d{4}$/);
    for (const [id, text] of Object.entries(LABELLED.vi)) {
      assert.equal(await page.locator('#' + id).textContent(), text, id);
    }

    assert.deepEqual(await statusView(page), {
      'badge-auth-state': { text: 'Chưa xác thực', cls: 'row-badge badge-warning' },
      'val-session-title': { text: '—', cls: 'row-title' },
      'val-session-detail': { text: '—', cls: '' },
      'dot-driver': { text: '', cls: 'status-dot dot-info' },
      'badge-driver': { text: 'Đang kiểm tra', cls: 'row-badge badge-info' },
      'val-driver-msg': { text: 'Đang kiểm tra kết nối tới dịch vụ usbmuxd...', cls: '' },
      'val-driver-endpoint': { text: '—', cls: 'tier-sub' },
      'dot-usb': { text: '', cls: 'status-dot dot-info' },
      'badge-usb': { text: '0 thiết bị', cls: 'row-badge badge-info' },
      'val-usb-device': { text: 'Chưa phát hiện iPhone qua cáp USB.', cls: '' },
      'val-usb-udid': { text: '—', cls: 'tier-sub' },
      sessionHidden: true,
      demoTicked: false,
    });

    const replyPromise = page.waitForResponse((r) => r.url().includes('/api/local/status'));
    release();
    const reply = await (await replyPromise).json();
    await settle(page);

    // Exactly one request to the local API, the status with demo 0.
    assert.deepEqual(s.recorder.apiRequests.map((r) => [r.method, r.path, r.search, r.body]),
      [['GET', '/api/local/status', '?demo=0', null]]);

    assert.equal(reply.demoMode, false);
    assert.equal(reply.session, null);
    assert.equal(reply.serverUrl, s.service.url);
    const driver = reply.driver;
    const tone = driver.driverReady ? 'pass' : 'warning';
    const count = driver.devices.length;
    const view = await statusView(page);
    assert.deepEqual(view['badge-auth-state'], { text: 'Chưa xác thực', cls: 'row-badge badge-warning' });
    assert.equal(view.sessionHidden, true);
    assert.equal(view['dot-driver'].cls, `status-dot dot-${tone}`);
    assert.deepEqual(view['badge-driver'], {
      text: driver.driverReady ? WORDS.vi.driverReady : WORDS.vi.driverMissing,
      cls: `row-badge badge-${tone}`,
    });
    assert.equal(view['val-driver-msg'].text, driver.driverMessageVi);
    assert.equal(view['val-driver-endpoint'].text,
      `Endpoint: ${driver.endpoint} · Server: ${s.service.url}`);
    assert.equal(view['dot-usb'].cls, `status-dot dot-${count ? 'pass' : 'warning'}`);
    assert.deepEqual(view['badge-usb'], {
      text: WORDS.vi.devices(count), cls: `row-badge badge-${count ? 'pass' : 'warning'}`,
    });
    if (count === 0) {
      assert.equal(view['val-usb-device'].text, WORDS.vi.noUsb);
      assert.equal(view['val-usb-udid'].text, '—');
    }
    assert.equal(view.demoTicked, false);
    assert.deepEqual(unexpectedConsoleErrors(s.recorder), []);
  });

  test('is the built document: no placeholder left, nothing loaded from elsewhere', SLOW, async (t) => {
    const s = await openApp(browser, { waitForStatus: false });
    t.after(() => s.close());
    const { page } = s;
    const requested = [];
    page.on('request', (r) => requested.push(r.url()));
    const response = await page.goto(s.url + '/index.html');
    await settle(page);
    const headers = response.headers();
    assert.equal(headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(headers['cache-control'], 'no-store');
    const html = await response.text();
    assert.ok(!html.includes('@VELMORA_SERVICE_HOST@'), 'host placeholder left in the served page');
    assert.ok(html.includes(serviceHost));
    // Only the page itself and its status request, both on the program's own origin.
    assert.deepEqual(requested, [s.url + '/index.html', s.url + '/api/local/status?demo=0']);

    const doc = await page.evaluate(() => ({
      styles: document.querySelectorAll('style').length,
      scripts: [...document.querySelectorAll('script')].map((el) => el.src),
      lastIsScript: document.body.lastElementChild.tagName,
      styleInHead: document.head.querySelectorAll('style').length,
      externals: document.querySelectorAll('img, iframe, link[rel="stylesheet"], script[src], object, embed').length,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]').content,
    }));
    assert.deepEqual(doc, {
      styles: 1, scripts: [''], lastIsScript: 'SCRIPT', styleInHead: 1, externals: 0,
      charset: 'UTF-8', viewport: 'width=device-width, initial-scale=1',
    });
    assert.deepEqual(unexpectedConsoleErrors(s.recorder), []);
  });

  test('keeps text at 13 px or more, sizes every box border-box, colours headings by card', SLOW, async (t) => {
    const s = await openApp(browser, { demo: true });
    t.after(() => s.close());
    const { page } = s;
    // Shown states too: the session box, an alert and the report card.
    await page.evaluate(() => {
      for (const id of ['auth-session-box', 'auth-alert', 'card-result']) document.getElementById(id).hidden = false;
      document.getElementById('auth-alert').textContent = 'x';
    });
    const style = await page.evaluate(() => {
      const all = [...document.querySelectorAll('body, body *')];
      const withText = all.filter((el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()));
      const $ = (sel) => getComputedStyle(document.querySelector(sel));
      return {
        small: withText.filter((el) => parseFloat(getComputedStyle(el).fontSize) < 13)
          .map((el) => `${el.id || el.className}: ${getComputedStyle(el).fontSize}`),
        base: getComputedStyle(document.body).fontSize,
        notBorderBox: all.filter((el) => getComputedStyle(el).boxSizing !== 'border-box').map((el) => el.tagName),
        headingIcons: ['card-auth', 'card-device', 'card-result'].map(
          (id) => getComputedStyle(document.querySelector(`#${id} .card-title-group > svg`)).color),
        primaryText: $('#btn-scan-cable').color,
        accent: [$('#btn-scan-lock').backgroundColor, $('#btn-scan-lock').color],
        logout: [$('#btn-logout').fontSize, $('#btn-logout').paddingTop, $('#btn-logout').paddingLeft],
        sessionGap: $('#auth-session-box').marginTop,
        sticky: $('.topbar').position,
        badgeWrap: $('#badge-driver').whiteSpace,
      };
    });
    assert.deepEqual(style, {
      small: [], base: '14px', notBorderBox: [],
      headingIcons: ['rgb(29, 78, 216)', 'rgb(29, 78, 216)', 'rgb(21, 128, 61)'],
      primaryText: 'rgb(255, 255, 255)', accent: ['rgb(21, 128, 61)', 'rgb(255, 255, 255)'],
      logout: ['13px', '4px', '10px'], sessionGap: '12px', sticky: 'sticky', badgeWrap: 'nowrap',
    });
  });

  test('draws every icon as a 17 px outline hidden from assistive technology', SLOW, async (t) => {
    const s = await openApp(browser);
    t.after(() => s.close());
    const icons = await s.page.evaluate(() => [...document.querySelectorAll('svg')].map((svg) => {
      const box = svg.getBoundingClientRect();
      const style = getComputedStyle(svg);
      const shapes = [...svg.querySelectorAll('*')];
      return {
        where: svg.parentElement.id || svg.parentElement.className,
        cls: svg.getAttribute('class'),
        viewBox: svg.getAttribute('viewBox'),
        hidden: svg.getAttribute('aria-hidden') === 'true' || svg.closest('[aria-hidden="true"]') !== null,
        fill: style.fill,
        stroke: style.stroke === style.color,
        width: style.strokeWidth,
        caps: style.strokeLinecap,
        joins: style.strokeLinejoin,
        shapesFilled: shapes.filter((el) => getComputedStyle(el).fill !== 'none').length,
        size: svg.closest('[hidden]') ? '17x17' : `${box.width}x${box.height}`,
      };
    }));
    // phone, globe, moon, padlock, person, key, sign-in, check, tray, rescan, shield,
    // padlock, document, external link
    assert.equal(icons.length, 14);
    for (const icon of icons) {
      const brand = icon.where === 'brand-mark';
      assert.deepEqual(icon, {
        where: icon.where, cls: 'icon-svg', viewBox: '0 0 24 24', hidden: true, fill: 'none',
        stroke: true, width: brand ? '2.2px' : '2px', caps: 'round', joins: 'round',
        shapesFilled: 0, size: '17x17',
      }, icon.where);
    }
    const names = await s.page.evaluate(() => ['btn-lang', 'btn-theme'].map(
      (id) => document.getElementById(id).getAttribute('aria-label')));
    assert.deepEqual(names, ['Đổi ngôn ngữ VI/EN', 'Chế độ Sáng / Tối']);
  });
});
