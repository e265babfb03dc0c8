// Shared pieces of the browser tests: the real velmora-pc and the stand-in analysis
// service as child processes, Debian's Chromium driven by playwright-core, and a page
// wrapper that records every local API request and every console error.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..', '..');

// Paths come from CTest (tests/e2e/e2e.cmake); the defaults fit a plain build/ tree.
export const velmoraPcPath =
  process.env.VELMORA_PC || path.join(repoRoot, 'build', 'src', 'main', 'velmora-pc');
export const devServicePath =
  process.env.VELMORA_DEV_SERVICE ||
  path.join(repoRoot, 'build', 'tools', 'dev-service', 'velmora-dev-service');
export const screenshotDir =
  process.env.VELMORA_E2E_SCREENSHOTS || path.join(repoRoot, 'build', 'e2e-screenshots');
// The host name the page names: that of the build's default service address.
export const serviceHost = hostOf(process.env.VELMORA_DEFAULT_SERVER_URL || 'https://vps.velmora.example');

function hostOf(url) {
  return new URL(url.trim()).hostname;
}

// Chromium found on PATH (Debian names it chromium), or the one a setting names.
export function findChromium() {
  const named = process.env.VELMORA_CHROMIUM;
  if (named) return named;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const candidate = path.join(dir || '.', name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error('no Chromium on PATH (install the Debian package chromium or set VELMORA_CHROMIUM)');
}

const children = new Set();

// A child that is still running when the test process goes away is killed with it.
process.on('exit', () => {
  for (const child of children) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
});

// Starts `file` with `args` and waits until a line of its output matches `pattern`;
// resolves with the match and a stop() that ends the process and waits for it.
function startAndWaitFor(file, args, pattern, what) {
  if (!fs.existsSync(file)) {
    return Promise.reject(new Error(`${what} not built: ${file}`));
  }
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  let output = '';
  let exited = null;
  const exitPromise = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      exited = { code, signal };
      children.delete(child);
      resolve();
    });
  });
  const stop = async () => {
    if (exited) return;
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
    await exitPromise;
    clearTimeout(timer);
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      stop();
      reject(new Error(`${what} printed no start-up line within 15 s; output so far:\n${output}`));
    }, 15000);
    const onData = (chunk) => {
      output += chunk.toString('utf8');
      const match = pattern.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve({ match, stop, output: () => output, child });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    exitPromise.then(() => {
      clearTimeout(timer);
      reject(new Error(`${what} ended (${JSON.stringify(exited)}) before it was ready:\n${output}`));
    });
  });
}

// The stand-in analysis service on a free port, with its default principals: the
// account demo / demo123 (quota 5) and the code KVT-1234-5678 (3 credits).
export async function startDevService(extraArgs = []) {
  const started = await startAndWaitFor(devServicePath, ['--port', '0', ...extraArgs],
    /(http:\/\/127\.0\.0\.1:\d+)/, 'velmora-dev-service');
  return { url: started.match[1], stop: started.stop };
}

// velmora-pc on a free loopback port, never opening a browser, talking to `serverUrl`.
export async function startVelmora(serverUrl, { demo = false } = {}) {
  const args = ['--port', '0', '--no-browser', '--server', serverUrl];
  if (demo) args.push('--demo');
  const started = await startAndWaitFor(velmoraPcPath, args,
    /\[velmora-pc\] Đang chạy tại (http:\/\/127\.0\.0\.1:\d+) \(VPS: ([^,]*), Demo: (true|false)\)/,
    'velmora-pc');
  return { url: started.match[1], vps: started.match[2], stop: started.stop, output: started.output };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic'],
  });
}

// Everything one test needs: the two programs, a browser context and a page on the
// program's address. close() ends them all, whatever state the test left them in.
export async function openApp(browser, { demo = false, width = 1280, height = 900, routes, waitForStatus = true } = {}) {
  const stoppers = [];
  const close = async () => {
    for (const stop of stoppers.reverse()) {
      try {
        await stop();
      } catch {
        // keep closing the rest
      }
    }
  };
  try {
    const service = await startDevService();
    stoppers.push(service.stop);
    const app = await startVelmora(service.url, { demo });
    stoppers.push(app.stop);
    const context = await browser.newContext({ viewport: { width, height } });
    context.setDefaultTimeout(15000);
    stoppers.push(() => context.close());
    const page = await context.newPage();
    const recorder = recordPage(page);
    if (routes) await routes(page);
    if (!waitForStatus) {
      await page.goto(app.url + '/');
      return { page, app, service, recorder, firstStatus: null, close, url: app.url };
    }
    const loaded = page.waitForResponse((r) => r.url().includes('/api/local/status'));
    await page.goto(app.url + '/');
    const firstStatus = await (await loaded).json();
    // Rendered once the driver row has left its load-time tone.
    await page.waitForFunction(() => !document.getElementById('badge-driver').className.includes('badge-info'));
    return { page, app, service, recorder, firstStatus, close, url: app.url };
  } catch (err) {
    await close();
    throw err;
  }
}

// Records the local API requests the page makes and the errors it reports.
export function recordPage(page) {
  const apiRequests = [];
  const consoleErrors = [];
  const state = { pending: new Set(), lastChange: Date.now() };
  inflightOf.set(page, state);
  const done = (request) => {
    state.pending.delete(request);
    state.lastChange = Date.now();
  };
  // A request counts as settled once its reply has arrived: the page does not read
  // the body of every reply (sign-out), and an unread body never "finishes".
  page.on('response', (response) => done(response.request()));
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  page.on('request', (request) => {
    state.pending.add(request);
    state.lastChange = Date.now();
    const url = new URL(request.url());
    if (url.pathname.startsWith('/api/')) {
      apiRequests.push({
        method: request.method(),
        path: url.pathname,
        search: url.search,
        body: request.postData(),
        headers: request.headers(),
      });
    }
  });
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  page.on('pageerror', (err) => consoleErrors.push('page error: ' + err.message));
  return { apiRequests, consoleErrors };
}

// Console errors other than the browser's own notes about API replies whose status
// the test itself provoked (a refused sign-in is answered with 401, for example).
export function unexpectedConsoleErrors(recorder, allowedStatuses = []) {
  return recorder.consoleErrors.filter((text) => {
    const m = /Failed to load resource: the server responded with a status of (\d+)/.exec(text);
    return !(m && allowedStatuses.includes(Number(m[1])));
  });
}

export function screenshotPath(name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  return path.join(screenshotDir, name + '.png');
}

// Waits for the status reply that follows `action` and returns its body.
export async function afterStatus(page, action) {
  const reply = page.waitForResponse((r) => r.url().includes('/api/local/status'));
  await action();
  return (await reply).json();
}

// Waits for the reply of `pathPart` that follows `action`, then for the status reply
// that the page asks for after it, when one is expected.
export async function replyOf(page, pathPart, action) {
  const reply = page.waitForResponse((r) => r.url().includes(pathPart));
  await action();
  const response = await reply;
  return { status: response.status(), body: await response.json().catch(() => null) };
}

export async function classOf(page, selector) {
  return page.locator(selector).getAttribute('class');
}

export async function textOf(page, selector) {
  return page.locator(selector).textContent();
}

// Signs in with the account through the page and waits for the status that shows it.
export async function signInAccount(page, nick = 'demo', password = 'demo123') {
  await page.click('#tab-btn-account');
  await page.fill('#inp-nick', nick);
  await page.fill('#inp-pass', password);
  return afterStatus(page, () => page.click('#btn-submit-login'));
}

export async function signInCode(page, code = 'KVT-1234-5678') {
  await page.click('#tab-btn-guest');
  await page.fill('#inp-guest-code', code);
  return afterStatus(page, () => page.click('#btn-submit-guest'));
}

// Options for each test: generous, since each starts two programs and a page.
export const SLOW = { timeout: 120000 };

// Retries `check` (which throws on failure, as assert does) until it passes or
// `timeout` ms have gone by; then throws its last failure.
export async function eventually(check, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > end) throw err;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
}

const inflightOf = new WeakMap();

// Lets the page finish handling the replies it has: waits until no request has been
// waiting for its reply for 300 ms, then for two turns of the page's event loop.
export async function settle(page) {
  const state = inflightOf.get(page);
  while (state.pending.size > 0 || Date.now() - state.lastChange < 300) {
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 20)));
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 20)));
}

// A snapshot of what the page shows in the places the status rendering owns.
export async function statusView(page) {
  return page.evaluate(() => {
    const ids = ['badge-auth-state', 'val-session-title', 'val-session-detail', 'dot-driver',
      'badge-driver', 'val-driver-msg', 'val-driver-endpoint', 'dot-usb', 'badge-usb',
      'val-usb-device', 'val-usb-udid'];
    const view = {};
    for (const id of ids) {
      const el = document.getElementById(id);
      view[id] = { text: el.textContent, cls: el.className };
    }
    view.sessionHidden = document.getElementById('auth-session-box').hidden;
    view.demoTicked = document.getElementById('chk-demo').checked;
    return view;
  });
}
