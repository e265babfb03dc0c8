// Layout at a phone's width and a desktop's, long texts, the hidden state, and the
// screenshots for looking at the page by eye (written under build/e2e-screenshots/).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  SLOW, afterStatus, eventually, launchBrowser, openApp, screenshotPath, settle, signInAccount,
  unexpectedConsoleErrors,
} from './support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Boxes of the cells of a form, and whether anything on the page reaches past the
// viewport's width.
async function layoutOf(page, formId) {
  return page.evaluate((id) => {
    const cells = [...document.getElementById(id).children].map((el) => {
      const box = el.getBoundingClientRect();
      return { top: Math.round(box.top), bottom: Math.round(box.bottom), left: Math.round(box.left), width: Math.round(box.width) };
    });
    const width = document.documentElement.clientWidth;
    const outside = [...document.querySelectorAll('body *')].filter((el) => {
      const box = el.getBoundingClientRect();
      return box.width > 0 && (box.right > width + 0.5 || box.left < -0.5);
    }).map((el) => el.id || el.className || el.tagName);
    return { cells, outside, scrollWidth: document.documentElement.scrollWidth, width };
  }, formId);
}

function stacked(cells) {
  return cells.every((c, i) => i === 0 || (c.top > cells[i - 1].top && c.left === cells[0].left));
}

function sideBySide(cells) {
  // Cells are aligned to their bottom edge.
  return cells.every((c, i) => i === 0 || (c.bottom === cells[0].bottom && c.left > cells[i - 1].left));
}

async function noSpace(page, id) {
  return page.evaluate((elId) => {
    const el = document.getElementById(elId);
    const box = el.getBoundingClientRect();
    return { hidden: el.hidden, display: getComputedStyle(el).display, width: box.width, height: box.height };
  }, id);
}

const NO_SPACE = { hidden: true, display: 'none', width: 0, height: 0 };

async function scan(page) {
  await afterStatus(page, () => page.click('#btn-scan-cable'));
  await eventually(async () => assert.equal(await page.locator('#card-result').isVisible(), true));
  await settle(page);
}

async function shoot(page, name) {
  await page.mouse.move(0, 0);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: screenshotPath(name), fullPage: true });
}

describe('layout', () => {
  test('at 360 px each form stacks its fields and nothing overflows', SLOW, async (t) => {
    const s = await openApp(browser, { demo: true, width: 360, height: 740 });
    t.after(() => s.close());
    const { page } = s;
    let layout = await layoutOf(page, 'form-account');
    assert.equal(layout.cells.length, 3);
    assert.ok(stacked(layout.cells), JSON.stringify(layout.cells));
    assert.deepEqual(layout.outside, []);
    assert.ok(layout.scrollWidth <= layout.width, `${layout.scrollWidth} > ${layout.width}`);

    await page.click('#tab-btn-guest');
    layout = await layoutOf(page, 'form-guest');
    assert.equal(layout.cells.length, 2);
    assert.ok(stacked(layout.cells), JSON.stringify(layout.cells));
    assert.deepEqual(layout.outside, []);

    // Signed in, with a report on display, in English and Vietnamese.
    await signInAccount(page);
    await scan(page);
    for (const lang of ['vi', 'en']) {
      layout = await layoutOf(page, 'form-account');
      assert.deepEqual(layout.outside, [], lang);
      assert.ok(layout.scrollWidth <= layout.width, lang);
      if (lang === 'vi') await afterStatus(page, () => page.click('#btn-lang'));
    }
    assert.deepEqual(unexpectedConsoleErrors(s.recorder), []);
  });

  test('at 1280 px the form fields stand side by side', SLOW, async (t) => {
    const s = await openApp(browser, { width: 1280 });
    t.after(() => s.close());
    const { page } = s;
    const account = await layoutOf(page, 'form-account');
    assert.ok(sideBySide(account.cells), JSON.stringify(account.cells));
    await page.click('#tab-btn-guest');
    const guest = await layoutOf(page, 'form-guest');
    assert.ok(sideBySide(guest.cells), JSON.stringify(guest.cells));
    // The main column is at most 920 px wide and centred.
    const column = await page.evaluate(() => {
      const box = document.querySelector('main.container').getBoundingClientRect();
      return { width: box.width, left: box.left, right: document.documentElement.clientWidth - box.right };
    });
    assert.equal(column.width, 920);
    assert.ok(Math.abs(column.left - column.right) <= 1, JSON.stringify(column));
  });

  test('a 200-character identifier breaks inside its row', SLOW, async (t) => {
    const longId = 'F'.repeat(200);
    const s = await openApp(browser, {
      width: 360,
      routes: async (page) => {
        await page.route('**/api/local/status*', (route) => route.fulfill({
          status: 200, contentType: 'application/json', body: JSON.stringify({
            ok: true, serverUrl: 'https://svc.example/' + 'p'.repeat(120), demoMode: true,
            driver: { endpoint: 'tcp://127.0.0.1:27015', driverReady: true, driverMessageVi: 'x', driverMessageEn: 'x',
              devices: [{ udid: longId, productId: 4776, modelHint: 'M'.repeat(200) }] },
            session: { authType: 'account', token: 't', nick: 'N'.repeat(200), quota: 1 },
          }),
        }));
        await page.route('**/api/local/scan', (route) => route.fulfill({
          status: 200, contentType: 'application/json', body: JSON.stringify({
            ok: true, resultId: 'R'.repeat(40), summary: 'S'.repeat(200), conclusion: 'C'.repeat(200),
            serverReportUrl: 'https://svc.example/r', rows: [{ k: 'K'.repeat(200), v: longId, tone: 'w' }],
          }),
        }));
      },
    });
    t.after(() => s.close());
    const { page } = s;
    await scan(page);
    const boxes = await page.evaluate(() => {
      const card = document.getElementById('card-device').getBoundingClientRect();
      const lines = ['val-usb-udid', 'val-usb-device', 'val-driver-endpoint', 'val-session-title'].map((id) => {
        const box = document.getElementById(id).getBoundingClientRect();
        const lineHeight = parseFloat(getComputedStyle(document.getElementById(id)).lineHeight);
        return { id, inside: box.left >= card.left && box.right <= card.right, lines: Math.round(box.height / lineHeight) };
      });
      const rows = [...document.querySelectorAll('#result-rows .tier-bottom, #result-rows .row-title')].map((el) => {
        const box = el.getBoundingClientRect();
        return { inside: box.right <= card.right, multiline: box.height > 2 * parseFloat(getComputedStyle(el).lineHeight) };
      });
      return { cardWidth: card.width, lines, rows, scrollWidth: document.documentElement.scrollWidth };
    });
    for (const line of boxes.lines) {
      assert.ok(line.inside, line.id);
      assert.ok(line.lines > 1, line.id);
    }
    assert.deepEqual((await layoutOf(page, 'form-account')).outside, []);
    for (const row of boxes.rows) assert.deepEqual(row, { inside: true, multiline: true });
    assert.ok(boxes.scrollWidth <= 360, String(boxes.scrollWidth));
    assert.deepEqual((await layoutOf(page, 'form-account')).outside, []);
    // Badges never wrap, even beside a long title.
    const badge = await page.evaluate(() => {
      const el = document.querySelector('#result-rows .row-badge');
      return { height: el.getBoundingClientRect().height, lineHeight: parseFloat(getComputedStyle(el).lineHeight) };
    });
    assert.ok(badge.height < 2 * badge.lineHeight, JSON.stringify(badge));
    await shoot(page, 'long-identifiers-360');
    assert.deepEqual(unexpectedConsoleErrors(s.recorder), []);
  });

  test('the hidden forms, session box and report link take no space', SLOW, async (t) => {
    const s = await openApp(browser, { demo: true });
    t.after(() => s.close());
    const { page } = s;
    assert.deepEqual(await noSpace(page, 'form-guest'), NO_SPACE);
    assert.deepEqual(await noSpace(page, 'auth-session-box'), NO_SPACE);
    assert.deepEqual(await noSpace(page, 'card-result'), NO_SPACE);
    assert.deepEqual(await noSpace(page, 'auth-alert'), NO_SPACE);
    assert.deepEqual(await noSpace(page, 'scan-alert'), NO_SPACE);
    await page.click('#tab-btn-guest');
    assert.deepEqual(await noSpace(page, 'form-account'), NO_SPACE);
    assert.equal((await noSpace(page, 'form-guest')).display, 'grid');
    await page.click('#tab-btn-account');
    assert.deepEqual(await noSpace(page, 'form-guest'), NO_SPACE);
    assert.equal((await noSpace(page, 'form-account')).display, 'grid');

    // Shown when signed in, gone again after signing out.
    await signInAccount(page);
    await eventually(async () => assert.equal((await noSpace(page, 'auth-session-box')).display, 'flex'));
    await afterStatus(page, () => page.click('#btn-logout'));
    await eventually(async () => assert.deepEqual(await noSpace(page, 'auth-session-box'), NO_SPACE));

    await page.route('**/api/local/scan', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: '{"ok":true,"serverReportUrl":""}',
    }));
    await scan(page);
    assert.deepEqual(await noSpace(page, 'btn-open-report'), NO_SPACE);
    assert.equal((await noSpace(page, 'card-result')).hidden, false);
    assert.deepEqual(unexpectedConsoleErrors(s.recorder), []);
  });

  test('screenshots: both themes and languages, phone and desktop widths, before and after a scan', SLOW, async (t) => {
    const s = await openApp(browser, { demo: true });
    t.after(() => s.close());
    const { page } = s;
    await shoot(page, 'signed-out-1280-light-vi');
    await signInAccount(page);
    for (const width of [360, 1280]) {
      await page.setViewportSize({ width, height: width === 360 ? 740 : 900 });
      for (const theme of ['light', 'dark']) {
        for (const lang of ['vi', 'en']) {
          await afterStatus(page, () => page.reload());
          await settle(page);
          if (lang === 'en') await afterStatus(page, () => page.click('#btn-lang'));
          if (theme === 'dark') await page.click('#btn-theme');
          await settle(page);
          await shoot(page, `${width}-${theme}-${lang}-before-scan`);
          await scan(page);
          await shoot(page, `${width}-${theme}-${lang}-after-scan`);
        }
      }
    }
    // The code tab and an error, as a user who mistyped sees them.
    await page.click('#tab-btn-guest');
    await page.fill('#inp-guest-code', 'KVT-12');
    await page.click('#btn-submit-guest');
    await eventually(async () => assert.equal(await page.locator('#auth-alert').isVisible(), true));
    await shoot(page, '1280-dark-en-code-refused');
    assert.deepEqual(unexpectedConsoleErrors(s.recorder, [401]), []);
  });
});
