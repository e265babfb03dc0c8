// Scans with and without the lock check, and how the report is rendered.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  SLOW, afterStatus, eventually, launchBrowser, openApp, replyOf, settle, signInAccount,
  signInCode, statusView, unexpectedConsoleErrors,
} from './support/harness.mjs';
import { DEMO_DEVICE, NOT_SIGNED_IN_SCAN, WORDS } from './support/labels.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// What the report card shows: its visibility, the link, and each row.
async function reportView(page) {
  return page.evaluate(() => {
    const card = document.getElementById('card-result');
    const link = document.getElementById('btn-open-report');
    const rows = [...document.getElementById('result-rows').children].map((row) => ({
      cls: row.className,
      dot: row.querySelector('.tier-top-left > .status-dot').className,
      title: row.querySelector('.tier-top-left > .row-title').textContent,
      badge: row.querySelector('.tier-top > .row-badge')
        ? [row.querySelector('.tier-top > .row-badge').className, row.querySelector('.tier-top > .row-badge').textContent]
        : null,
      bottom: row.querySelector('.tier-bottom').textContent,
      elements: row.querySelectorAll('*').length,
    }));
    return {
      shown: !card.hidden,
      link: { shown: !link.hidden, href: link.getAttribute('href'), target: link.target, rel: link.rel },
      rows,
    };
  });
}

async function scanAlert(page) {
  return page.evaluate(() => {
    const box = document.getElementById('scan-alert');
    return { text: box.textContent, cls: box.className, hidden: box.hidden };
  });
}

function toneOf(code) {
  return code === 'e' ? 'danger' : code === 'w' ? 'warning' : 'pass';
}

// The rows the report card must show for a scan reply.
function expectedRows(reply) {
  const rows = [{
    cls: 'two-tier-row', dot: 'status-dot dot-pass', title: reply.summary || 'Đã hoàn tất kiểm định cáp',
    badge: ['row-badge badge-pass', reply.resultId || 'OK'], bottom: reply.conclusion || '—', elements: 6,
  }];
  for (const row of Array.isArray(reply.rows) ? reply.rows : []) {
    rows.push({
      cls: 'two-tier-row', dot: `status-dot dot-${toneOf(row.tone)}`, title: row.k || '—', badge: null,
      bottom: row.v || '—', elements: 5,
    });
  }
  return rows;
}

describe('scan', () => {
  test('without a sign-in the refusal shows in the device card and no report appears', SLOW, async (t) => {
    const s = await openApp(browser);
    t.after(() => s.close());
    const { page } = s;
    const result = await replyOf(page, '/api/local/scan', () => page.click('#btn-scan-cable'));
    assert.equal(result.status, 401);
    await eventually(async () => {
      assert.deepEqual(await scanAlert(page),
        { text: NOT_SIGNED_IN_SCAN, cls: 'alert-box alert-error', hidden: false });
    });
    assert.equal((await reportView(page)).shown, false);
    const scan = s.recorder.apiRequests.find((r) => r.path === '/api/local/scan');
    // No device listed: the scan still goes out, with an empty udid.
    assert.equal(scan.body, JSON.stringify({
      udid: '', demo: false, withLockCheck: false, lang: 'vi', autoOpenReport: true,
    }));
    assert.equal(scan.headers['content-type'], 'application/json');
    assert.equal(scan.headers.authorization, undefined);
    await settle(page);
    // A refused scan asks for no status.
    assert.equal(s.recorder.apiRequests.filter((r) => r.path === '/api/local/status').length, 1);
    // The sign-in card's alert is not the place for it.
    assert.equal(await page.locator('#auth-alert').isHidden(), true);
    assert.deepEqual(unexpectedConsoleErrors(s.recorder, [401]), []);
  });

  test('a scan of the simulated iPhone shows progress, then the service report', SLOW, async (t) => {
    const s = await openApp(browser);
    t.after(() => s.close());
    const { page } = s;
    await signInAccount(page);
    const status = await afterStatus(page, () => page.check('#chk-demo'));
    assert.equal(status.demoMode, true);
    await eventually(async () => {
      assert.equal((await statusView(page))['val-usb-udid'].text, 'UDID: ' + DEMO_DEVICE.udid);
    });

    // Hold the scan until the progress text has been seen.
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    await page.route('**/api/local/scan', async (route) => {
      await gate;
      await route.continue();
    });
    const replyPromise = page.waitForResponse((r) => r.url().includes('/api/local/scan'));
    await page.click('#btn-scan-cable');
    await eventually(async () => {
      assert.deepEqual(await scanAlert(page),
        { text: WORDS.vi.scanningMsg, cls: 'alert-box alert-ok', hidden: false });
    });
    // The buttons stay usable while a scan runs.
    assert.equal(await page.locator('#btn-scan-cable').isEnabled(), true);
    assert.equal(await page.locator('#btn-scan-lock').isEnabled(), true);
    const statusAfter = page.waitForResponse((r) => r.url().includes('/api/local/status'));
    release();
    const response = await replyPromise;
    assert.equal(response.status(), 200);
    const reply = await response.json();
    await statusAfter;

    const scan = s.recorder.apiRequests.find((r) => r.path === '/api/local/scan');
    assert.equal(scan.body, JSON.stringify({
      udid: DEMO_DEVICE.udid, demo: true, withLockCheck: false, lang: 'vi', autoOpenReport: true,
    }));
    assert.ok(Array.isArray(reply.rows) && reply.rows.length > 0, 'the stand-in service sends rows');
    assert.match(reply.serverReportUrl, /^https?:\/\//);
    await eventually(async () => {
      const view = await reportView(page);
      assert.equal(view.shown, true);
      assert.deepEqual(view.link, {
        shown: true, href: reply.serverReportUrl, target: '_blank', rel: 'noopener',
      });
      assert.deepEqual(view.rows, expectedRows(reply));
    });
    assert.equal((await scanAlert(page)).hidden, true);
    // A scan without the lock check leaves the quota alone.
    await eventually(async () => {
      assert.equal((await statusView(page))['val-session-detail'].text, 'Account · Quota: 5');
    });
    assert.deepEqual(unexpectedConsoleErrors(s.recorder), []);
  });

  test('a scan with the lock check updates the quota on display', SLOW, async (t) => {
    // Both kinds of session: the account's quota and the code's credits.
    const cases = [
      { name: 'account', signIn: (page) => signInAccount(page), detail: 'Account · Quota: ', start: 5 },
      { name: 'code', signIn: (page) => signInCode(page), detail: 'Guest Pass · Quota: ', start: 3 },
    ];
    for (const c of cases) {
      const s = await openApp(browser, { demo: true });
      t.after(() => s.close());
      const { page } = s;
      await c.signIn(page);
      await eventually(async () => {
        assert.equal((await statusView(page))['val-session-detail'].text, c.detail + c.start, c.name);
      });
      const replyPromise = page.waitForResponse((r) => r.url().includes('/api/local/scan'));
      const status = await afterStatus(page, async () => {
        await page.click('#btn-scan-lock');
        await replyPromise;
      });
      const reply = await (await replyPromise).json();
      assert.equal(reply.ok, true, c.name);
      assert.ok(reply.lockCheck, `${c.name}: the stand-in service answers the lock check`);
      assert.equal(status.session.quota, reply.lockCheck.quota, c.name);
      if (reply.lockCheck.quotaCharged) assert.equal(reply.lockCheck.quota, c.start - 1, c.name);
      const scan = s.recorder.apiRequests.find((r) => r.path === '/api/local/scan');
      // Demo mode from start-up ticked the switch, so the scan asks for the simulation.
      assert.equal(scan.body, JSON.stringify({
        udid: DEMO_DEVICE.udid, demo: true, withLockCheck: true, lang: 'vi', autoOpenReport: true,
      }), c.name);
      await eventually(async () => {
        assert.equal((await statusView(page))['val-session-detail'].text, c.detail + reply.lockCheck.quota, c.name);
        assert.deepEqual((await reportView(page)).rows, expectedRows(reply), c.name);
      });
      assert.deepEqual(unexpectedConsoleErrors(s.recorder), [], c.name);
    }
  });

  test('report rows take their tone from the reply, and texts stay text', SLOW, async (t) => {
    const s = await openApp(browser, { demo: true });
    t.after(() => s.close());
    const { page } = s;
    const markup = '<img src="x" onerror="window.__injected = true">';
    // Each case is one scan reply; the report card must show exactly its rows.
    const cases = [
      {
        name: 'every tone',
        reply: {
          ok: true, resultId: 'R-77', summary: 'Tóm tắt', conclusion: 'Kết luận',
          serverReportUrl: 'https://vps.example/report.html?id=R-77&token=t',
          rows: [
            { k: 'error', v: 'e', tone: 'e' }, { k: 'warning', v: 'w', tone: 'w' },
            { k: 'empty', v: 'x', tone: '' }, { k: 'missing', v: 'x' }, { k: 'other', v: 'x', tone: 'ok' },
            { k: 'capital', v: 'x', tone: 'E' }, { k: 'not text', v: 'x', tone: 1 },
          ],
        },
        dots: ['danger', 'warning', 'pass', 'pass', 'pass', 'pass', 'pass'],
        link: 'https://vps.example/report.html?id=R-77&token=t',
      },
      {
        name: 'markup in every text',
        reply: {
          ok: true, resultId: '<b>id</b>', summary: markup, conclusion: '<script>window.__injected = true</script>',
          serverReportUrl: 'http://127.0.0.1:1/report.html?id=<x>',
          rows: [{ k: '<i>k</i>', v: markup, tone: 'e' }],
        },
        dots: ['danger'],
        link: 'http://127.0.0.1:1/report.html?id=<x>',
      },
      {
        name: 'empty texts and no rows',
        reply: { ok: true, resultId: '', summary: '', conclusion: '', serverReportUrl: '', rows: null },
        dots: [], link: null,
      },
      {
        name: 'rows missing, link a script address',
        reply: { ok: true, serverReportUrl: 'javascript:window.__injected=true' },
        dots: [], link: null,
      },
      {
        name: 'rows not a list, link relative',
        reply: { ok: true, serverReportUrl: '/report.html?id=1', rows: { k: 'x' } },
        dots: [], link: null,
      },
      {
        name: 'rows with empty entries, link back',
        reply: { ok: true, serverReportUrl: 'https://vps.example/r2', rows: [{}, { k: '', v: '' }] },
        dots: ['pass', 'pass'], link: 'https://vps.example/r2',
      },
    ];
    for (const c of cases) {
      await page.route('**/api/local/scan', (route) => route.fulfill({
        status: 200, contentType: 'application/json; charset=utf-8', body: JSON.stringify(c.reply),
      }));
      await afterStatus(page, () => page.click('#btn-scan-cable'));
      await eventually(async () => {
        const view = await reportView(page);
        assert.equal(view.shown, true, c.name);
        assert.deepEqual(view.rows.slice(1).map((r) => r.dot), c.dots.map((d) => `status-dot dot-${d}`), c.name);
        const rows = expectedRows(c.reply);
        rows.forEach((row, i) => {
          if (i > 0) row.dot = `status-dot dot-${c.dots[i - 1]}`;
        });
        assert.deepEqual(view.rows, rows, c.name);
        if (c.link) assert.deepEqual(view.link, { shown: true, href: c.link, target: '_blank', rel: 'noopener' }, c.name);
        else assert.equal(view.link.shown, false, c.name);
      });
      if (!c.link) {
        // A hidden link takes no space, although buttons are inline-flex.
        assert.deepEqual(await page.evaluate(() => {
          const link = document.getElementById('btn-open-report');
          const box = link.getBoundingClientRect();
          return [getComputedStyle(link).display, box.width, box.height];
        }), ['none', 0, 0], c.name);
      }
      await page.unroute('**/api/local/scan');
    }
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.deepEqual(unexpectedConsoleErrors(s.recorder), []);
  });

  test('a failed scan keeps the last report and says why', SLOW, async (t) => {
    const s = await openApp(browser, { demo: true });
    t.after(() => s.close());
    const { page } = s;
    await signInAccount(page);
    await afterStatus(page, () => page.click('#btn-scan-cable'));
    let shown;
    await eventually(async () => {
      shown = await reportView(page);
      assert.equal(shown.shown, true);
      assert.ok(shown.rows.length > 1);
    });

    const cases = [
      { name: 'refusal with a message', fulfill: { status: 502, body: '{"ok":false,"error":"gửi dữ liệu cáp thất bại (HTTP 500)"}' },
        expect: 'gửi dữ liệu cáp thất bại (HTTP 500)' },
      { name: 'refusal without a message', fulfill: { status: 502, body: '{"ok":false}' },
        expect: 'Lỗi kiểm định thiết bị.' },
      { name: 'reply that is not JSON', fulfill: { status: 200, body: 'not json' }, expect: /\S/ },
      { name: 'request that fails', abort: true, expect: /\S/ },
    ];
    for (const c of cases) {
      await page.route('**/api/local/scan', (route) => (c.abort ? route.abort('connectionreset')
        : route.fulfill({ contentType: 'application/json', ...c.fulfill })));
      const before = s.recorder.apiRequests.length;
      await page.click('#btn-scan-lock');
      await eventually(async () => {
        const alert = await scanAlert(page);
        assert.equal(alert.cls, 'alert-box alert-error', c.name);
        assert.equal(alert.hidden, false, c.name);
        if (typeof c.expect === 'string') assert.equal(alert.text, c.expect, c.name);
        else {
          assert.match(alert.text, c.expect, c.name);
          assert.notEqual(alert.text, WORDS.vi.scanningMsg, c.name);
        }
      });
      await settle(page);
      assert.deepEqual(await reportView(page), shown, c.name);
      // A failed scan asks for no status.
      assert.deepEqual(s.recorder.apiRequests.slice(before).map((r) => r.path), ['/api/local/scan'], c.name);
      await page.unroute('**/api/local/scan');
    }
    assert.deepEqual(unexpectedConsoleErrors(s.recorder, [502]).filter(
      (text) => !text.includes('net::ERR_CONNECTION_RESET')), []);
  });
});
