// Signing in with an account or a single-check code, refusals, and signing out,
// through the real program and the stand-in service.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  SLOW, afterStatus, eventually, launchBrowser, openApp, replyOf, settle, signInAccount, signInCode,
  statusView, unexpectedConsoleErrors,
} from './support/harness.mjs';
import { WORDS } from './support/labels.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function alertOf(page, id) {
  return page.evaluate((boxId) => {
    const box = document.getElementById(boxId);
    return { text: box.textContent, cls: box.className, hidden: box.hidden };
  }, id);
}

describe('sign-in', () => {
  test('an account sign-in sends the trimmed nick and shows the session', SLOW, async (t) => {
    const s = await openApp(browser);
    t.after(() => s.close());
    const { page } = s;
    await page.fill('#inp-nick', '  demo ');
    await page.fill('#inp-pass', 'demo123');
    // Enter in the password field submits the form.
    const status = await afterStatus(page, () => page.press('#inp-pass', 'Enter'));
    assert.equal(status.session.authType, 'account');
    assert.equal(status.session.nick, 'demo');
    assert.equal(status.session.quota, 5);

    const login = s.recorder.apiRequests.find((r) => r.path === '/api/local/login');
    assert.equal(login.method, 'POST');
    assert.equal(login.body, JSON.stringify({ nick: 'demo', password: 'demo123' }));
    assert.equal(login.headers['content-type'], 'application/json');
    assert.equal(login.headers.authorization, undefined);

    await eventually(async () => {
      const view = await statusView(page);
      assert.deepEqual(view['badge-auth-state'], { text: 'Đã xác thực', cls: 'row-badge badge-pass' });
      assert.equal(view.sessionHidden, false);
      assert.equal(view['val-session-title'].text, 'demo');
      assert.equal(view['val-session-detail'].text, 'Account · Quota: 5');
    });
    assert.deepEqual(await alertOf(page, 'auth-alert'), { text: '', cls: 'alert-box', hidden: true });
    // The inputs keep what was typed.
    assert.equal(await page.inputValue('#inp-nick'), '  demo ');
    assert.equal(await page.inputValue('#inp-pass'), 'demo123');
    // Load, sign-in, and the status after it.
    assert.deepEqual(s.recorder.apiRequests.map((r) => r.path + r.search),
      ['/api/local/status?demo=0', '/api/local/login', '/api/local/status?demo=0']);
    assert.deepEqual(unexpectedConsoleErrors(s.recorder), []);
  });

  test('a code redemption sends only the trimmed code and shows the code session', SLOW, async (t) => {
    const s = await openApp(browser);
    t.after(() => s.close());
    const { page } = s;
    await page.click('#tab-btn-guest');
    await page.fill('#inp-guest-code', ' KVT-1234-5678  ');
    const status = await afterStatus(page, () => page.press('#inp-guest-code', 'Enter'));
    assert.equal(status.session.authType, 'guest_pass');
    assert.equal(status.session.quota, 3);
    const redeem = s.recorder.apiRequests.find((r) => r.path === '/api/local/guest-pass');
    assert.equal(redeem.body, JSON.stringify({ code: 'KVT-1234-5678' }));
    assert.equal(redeem.headers['content-type'], 'application/json');

    await eventually(async () => {
      const view = await statusView(page);
      assert.deepEqual(view['badge-auth-state'], { text: 'Đã xác thực', cls: 'row-badge badge-pass' });
      assert.equal(view.sessionHidden, false);
      // The nick of a code session is its masked code.
      assert.equal(view['val-session-title'].text, status.session.nick);
      assert.match(view['val-session-title'].text, /5678$/);
      assert.equal(view['val-session-detail'].text, 'Guest Pass · Quota: 3');
    });
    assert.deepEqual(unexpectedConsoleErrors(s.recorder), []);
  });

  test('refusals appear in the sign-in card in the error tone, and the session stays', SLOW, async (t) => {
    const s = await openApp(browser);
    t.after(() => s.close());
    const { page } = s;

    // Table of refusals: what is typed, and the message the local API answers with
    // (null: the stand-in service's own words, taken from the reply).
    const cases = [
      { name: 'empty fields', tab: 'account', nick: '', pass: '',
        message: 'vui lòng nhập đầy đủ tài khoản (nick) và mật khẩu' },
      { name: 'blank nick', tab: 'account', nick: '   ', pass: 'demo123',
        message: 'vui lòng nhập đầy đủ tài khoản (nick) và mật khẩu' },
      { name: 'wrong password', tab: 'account', nick: 'demo', pass: 'wrong', message: null },
      { name: 'code of the wrong form', tab: 'guest', code: 'ABC-1234',
        message: 'mã lượt lẻ phải có định dạng KVT-XXXX-XXXX' },
      { name: 'unknown code', tab: 'guest', code: 'KVT-9999-0000', message: null },
    ];
    for (const c of cases) {
      let result;
      if (c.tab === 'account') {
        await page.click('#tab-btn-account');
        await page.fill('#inp-nick', c.nick);
        await page.fill('#inp-pass', c.pass);
        result = await replyOf(page, '/api/local/login', () => page.click('#btn-submit-login'));
      } else {
        await page.click('#tab-btn-guest');
        await page.fill('#inp-guest-code', c.code);
        result = await replyOf(page, '/api/local/guest-pass', () => page.click('#btn-submit-guest'));
      }
      assert.equal(result.status, 401, c.name);
      assert.equal(result.body.ok, false, c.name);
      if (c.message) assert.equal(result.body.error, c.message, c.name);
      assert.ok(result.body.error.trim() !== '', c.name);
      await eventually(async () => {
        assert.deepEqual(await alertOf(page, 'auth-alert'),
          { text: result.body.error, cls: 'alert-box alert-error', hidden: false }, c.name);
      });
      // The scan card's alert is not the place for these.
      assert.equal((await alertOf(page, 'scan-alert')).hidden, true, c.name);
    }
    await settle(page);
    // A refusal asks for no status.
    assert.equal(s.recorder.apiRequests.filter((r) => r.path === '/api/local/status').length, 1);

    // Signed in, a refused attempt leaves the session on display; the next success
    // hides the alert.
    await signInAccount(page);
    await page.click('#tab-btn-guest');
    await page.fill('#inp-guest-code', 'KVT-12');
    await replyOf(page, '/api/local/guest-pass', () => page.click('#btn-submit-guest'));
    await eventually(async () => {
      assert.equal((await alertOf(page, 'auth-alert')).text, 'mã lượt lẻ phải có định dạng KVT-XXXX-XXXX');
    });
    const status = await afterStatus(page, () => page.click('#btn-refresh-usb'));
    assert.equal(status.session.authType, 'account');
    await eventually(async () => {
      assert.equal((await statusView(page))['val-session-detail'].text, 'Account · Quota: 5');
    });
    await signInCode(page);
    await eventually(async () => {
      assert.equal((await alertOf(page, 'auth-alert')).hidden, true);
      assert.equal((await statusView(page))['val-session-detail'].text, 'Guest Pass · Quota: 3');
    });
    assert.deepEqual(unexpectedConsoleErrors(s.recorder, [401]), []);
  });

  test('replies without a message and failed requests use the fallbacks', SLOW, async (t) => {
    const s = await openApp(browser);
    t.after(() => s.close());
    const { page } = s;
    const cases = [
      { name: 'login refused without error', path: '/api/local/login',
        reply: { status: 401, body: '{"ok":false}' }, expect: 'Đăng nhập thất bại.' },
      { name: 'login with empty error', path: '/api/local/login',
        reply: { status: 401, body: '{"ok":false,"error":""}' }, expect: 'Đăng nhập thất bại.' },
      { name: 'code refused without error', path: '/api/local/guest-pass',
        reply: { status: 401, body: '{"ok":false}' }, expect: 'Mã lượt lẻ không hợp lệ.' },
      { name: 'code reply ok missing', path: '/api/local/guest-pass',
        reply: { status: 200, body: '{}' }, expect: 'Mã lượt lẻ không hợp lệ.' },
      { name: 'login reply not JSON', path: '/api/local/login',
        reply: { status: 200, body: '<html>oops</html>' }, expect: /\S/ },
      { name: 'login request failed', path: '/api/local/login', abort: true, expect: /\S/ },
      { name: 'code request failed', path: '/api/local/guest-pass', abort: true, expect: /\S/ },
    ];
    for (const c of cases) {
      await page.route('**' + c.path, (route) => (c.abort ? route.abort('connectionrefused')
        : route.fulfill({ status: c.reply.status, contentType: 'application/json', body: c.reply.body })));
      const guest = c.path.endsWith('guest-pass');
      await page.click(guest ? '#tab-btn-guest' : '#tab-btn-account');
      // A distinct message first, so that each case shows its own outcome.
      await page.evaluate(() => {
        const box = document.getElementById('auth-alert');
        box.textContent = '';
        box.hidden = true;
      });
      await page.click(guest ? '#btn-submit-guest' : '#btn-submit-login');
      await eventually(async () => {
        const alert = await alertOf(page, 'auth-alert');
        assert.equal(alert.hidden, false, c.name);
        assert.equal(alert.cls, 'alert-box alert-error', c.name);
        if (typeof c.expect === 'string') assert.equal(alert.text, c.expect, c.name);
        else assert.match(alert.text, c.expect, c.name);
      });
      await page.unroute('**' + c.path);
    }
    await settle(page);
    assert.equal(s.recorder.apiRequests.filter((r) => r.path === '/api/local/status').length, 1);
    assert.deepEqual(unexpectedConsoleErrors(s.recorder, [401]).filter(
      (text) => !text.includes('net::ERR_CONNECTION_REFUSED')), []);
  });

  test('sign-out asks for the status and shows the signed-out state', SLOW, async (t) => {
    const s = await openApp(browser);
    t.after(() => s.close());
    const { page } = s;
    await signInAccount(page);
    await eventually(async () => assert.equal((await statusView(page)).sessionHidden, false));

    const status = await afterStatus(page, () => page.click('#btn-logout'));
    assert.equal(status.session, null);
    const logout = s.recorder.apiRequests.find((r) => r.path === '/api/local/logout');
    assert.equal(logout.method, 'POST');
    assert.equal(logout.body, null);
    assert.equal(logout.headers['content-type'], undefined);
    await eventually(async () => {
      const view = await statusView(page);
      assert.deepEqual(view['badge-auth-state'], { text: WORDS.vi.badgeUnauth, cls: 'row-badge badge-warning' });
      assert.equal(view.sessionHidden, true);
    });
    assert.equal((await alertOf(page, 'auth-alert')).hidden, true);

    // With the local server gone, a sign-out shows nothing and changes nothing.
    await signInAccount(page);
    await eventually(async () => assert.equal((await statusView(page)).sessionHidden, false));
    const shown = await statusView(page);
    await page.route('**/api/local/**', (route) => route.abort('connectionrefused'));
    await page.click('#btn-logout');
    await settle(page);
    assert.deepEqual(await statusView(page), shown);
    assert.equal((await alertOf(page, 'auth-alert')).hidden, true);
    assert.equal((await alertOf(page, 'scan-alert')).hidden, true);
    assert.deepEqual(unexpectedConsoleErrors(s.recorder).filter(
      (text) => !text.includes('net::ERR_CONNECTION_REFUSED')), []);
  });
});
