// The style system as the browser computes it: sizes, radii and colours per class,
// the four tones in both themes, and the hover, focus and disabled states.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { SLOW, launchBrowser, openApp, unexpectedConsoleErrors } from './support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Theme colours as the browser writes them in computed styles.
const COLOURS = {
  light: {
    surface: 'rgb(255, 255, 255)', surfaceAlt: 'rgb(241, 245, 249)', text2: 'rgb(51, 65, 85)',
    text3: 'rgb(71, 85, 105)', border: 'rgb(226, 232, 240)', primary: 'rgb(29, 78, 216)',
    primaryHover: 'rgb(30, 64, 175)', pass: 'rgb(21, 128, 61)', passBg: 'rgb(220, 252, 231)',
    warn: 'rgb(180, 83, 9)', warnBg: 'rgb(254, 243, 199)', danger: 'rgb(185, 28, 28)',
    dangerBg: 'rgb(254, 226, 226)', info: 'rgb(30, 64, 175)', infoBg: 'rgb(219, 234, 254)',
    shadow: 'rgba(15, 23, 42, 0.08) 0px 1px 3px 0px',
  },
  dark: {
    surface: 'rgb(17, 24, 39)', surfaceAlt: 'rgb(30, 41, 59)', text2: 'rgb(203, 213, 225)',
    text3: 'rgb(148, 163, 184)', border: 'rgb(30, 41, 59)', primary: 'rgb(59, 130, 246)',
    primaryHover: 'rgb(37, 99, 235)', pass: 'rgb(74, 222, 128)', passBg: 'rgba(21, 128, 61, 0.25)',
    warn: 'rgb(251, 191, 36)', warnBg: 'rgba(180, 83, 9, 0.25)', danger: 'rgb(248, 113, 113)',
    dangerBg: 'rgba(185, 28, 28, 0.25)', info: 'rgb(96, 165, 250)', infoBg: 'rgba(30, 64, 175, 0.25)',
    shadow: 'rgba(0, 0, 0, 0.4) 0px 2px 6px 0px',
  },
};

const WHITE = 'rgb(255, 255, 255)';

// One case per class of the style table: the element looked at and the computed
// values it must have in the theme `c`.
function classCases(c) {
  return [
    { name: 'topbar', sel: '.topbar', want: {
      position: 'sticky', top: '0px', backgroundColor: c.surface, borderBottomWidth: '1px',
      borderBottomStyle: 'solid', borderBottomColor: c.border } },
    { name: 'topbar-inner', sel: '.topbar-inner', want: { maxWidth: '920px', display: 'flex', flexWrap: 'wrap' } },
    { name: 'brand name', sel: '.brand-name', want: { fontSize: '18px', fontWeight: '800' } },
    { name: 'brand-mark', sel: '.brand-mark', want: {
      width: '34px', height: '34px', borderRadius: '9px', backgroundColor: c.primary, color: WHITE } },
    { name: 'brand-sub', sel: '#lbl-brand-sub', want: { fontSize: '13px', color: c.text3 } },
    { name: 'container', sel: 'main.container', want: {
      maxWidth: '920px', display: 'flex', flexDirection: 'column', rowGap: '16px' } },
    { name: 'card', sel: '#card-auth', want: {
      backgroundColor: c.surface, borderTopWidth: '1px', borderTopStyle: 'solid', borderTopColor: c.border,
      borderRadius: '14px', boxShadow: c.shadow } },
    { name: 'card-header', sel: '#card-device .card-header', want: {
      display: 'flex', flexWrap: 'wrap', justifyContent: 'space-between' } },
    { name: 'card-title', sel: '#title-auth', want: { fontSize: '16px', fontWeight: '700' } },
    { name: 'btn', sel: '#btn-refresh-usb', want: {
      backgroundColor: c.surface, borderTopWidth: '1px', borderTopColor: c.border,
      borderRadius: '9px', fontSize: '14px', fontWeight: '600' } },
    { name: 'btn-primary', sel: '#btn-scan-cable', want: {
      backgroundColor: c.primary, borderTopColor: c.primary, color: WHITE } },
    { name: 'btn-primary link', sel: '#btn-open-report', want: {
      backgroundColor: c.primary, color: WHITE, borderRadius: '9px' } },
    { name: 'btn-accent', sel: '#btn-scan-lock', want: { backgroundColor: c.pass, borderTopColor: c.pass } },
    { name: 'tabs', sel: '.tabs', want: { borderBottomWidth: '1px', borderBottomStyle: 'solid', borderBottomColor: c.border } },
    { name: 'tab-btn', sel: '#tab-btn-guest', want: { backgroundColor: c.surfaceAlt, color: c.text2 } },
    { name: 'tab-btn active', sel: '#tab-btn-account', want: { backgroundColor: c.primary, color: WHITE } },
    { name: 'form-grid', sel: '#form-account', want: { display: 'grid', alignItems: 'end' } },
    { name: 'field-label', sel: '#lbl-nick', want: { fontSize: '13px', fontWeight: '600' } },
    { name: 'two-tier-list', sel: '#card-device .two-tier-list', want: { display: 'flex', flexDirection: 'column' } },
    { name: 'first row', sel: '#card-device .two-tier-row:first-child', want: { borderTopStyle: 'none' } },
    { name: 'second row', sel: '#card-device .two-tier-row:nth-child(2)', want: {
      borderTopWidth: '1px', borderTopStyle: 'solid', borderTopColor: c.border } },
    { name: 'tier-top', sel: '#card-device .tier-top', want: { display: 'flex', justifyContent: 'space-between' } },
    { name: 'tier-bottom', sel: '#card-device .tier-bottom', want: { paddingLeft: '19px', color: c.text2 } },
    { name: 'tier-sub', sel: '#val-usb-udid', want: { fontSize: '13px', color: c.text3 } },
    { name: 'row-title', sel: '#lbl-usb-row', want: { fontWeight: '700' } },
    { name: 'status-dot', sel: '#dot-usb', want: { width: '10px', height: '10px', borderRadius: '50%' } },
    { name: 'dot gap', sel: '#card-device .tier-top-left', want: { columnGap: '9px' } },
    { name: 'row-badge', sel: '#badge-usb', want: { fontSize: '13px', fontWeight: '700', whiteSpace: 'nowrap' } },
    { name: 'action-bar', sel: '.action-bar', want: { display: 'flex', flexWrap: 'wrap' } },
    { name: 'toggle-demo', sel: '.toggle-demo', want: { fontSize: '13px', fontWeight: '600' } },
    { name: 'alert-box', sel: '#auth-alert', want: { borderRadius: '10px', fontSize: '13px', fontWeight: '600' } },
    { name: 'footer-note', sel: '#lbl-footer', want: { textAlign: 'center', fontSize: '13px', color: c.text3 } },
  ];
}

// Each tone on a dot, a badge and, for ok and error, an alert box.
function toneCases(c) {
  return [
    { name: 'dot-pass', cls: 'status-dot dot-pass', want: { backgroundColor: c.pass } },
    { name: 'dot-warning', cls: 'status-dot dot-warning', want: { backgroundColor: c.warn } },
    { name: 'dot-danger', cls: 'status-dot dot-danger', want: { backgroundColor: c.danger } },
    { name: 'dot-info', cls: 'status-dot dot-info', want: { backgroundColor: c.info } },
    { name: 'badge-pass', cls: 'row-badge badge-pass', want: { color: c.pass, backgroundColor: c.passBg } },
    { name: 'badge-warning', cls: 'row-badge badge-warning', want: { color: c.warn, backgroundColor: c.warnBg } },
    { name: 'badge-danger', cls: 'row-badge badge-danger', want: { color: c.danger, backgroundColor: c.dangerBg } },
    { name: 'badge-info', cls: 'row-badge badge-info', want: { color: c.info, backgroundColor: c.infoBg } },
    { name: 'alert-ok', cls: 'alert-box alert-ok', want: { color: c.pass, backgroundColor: c.passBg } },
    { name: 'alert-error', cls: 'alert-box alert-error', want: { color: c.danger, backgroundColor: c.dangerBg } },
  ];
}

async function computed(page, selector, props) {
  return page.evaluate(([sel, names]) => {
    const style = getComputedStyle(document.querySelector(sel));
    return Object.fromEntries(names.map((name) => [name, style[name]]));
  }, [selector, props]);
}

// Puts a probe element with `cls` into the device card and reads its style.
async function probe(page, cls, props) {
  return page.evaluate(([className, names]) => {
    const el = document.createElement('span');
    el.className = className;
    el.textContent = 'x';
    document.getElementById('card-device').appendChild(el);
    const style = getComputedStyle(el);
    const values = Object.fromEntries(names.map((name) => [name, style[name]]));
    el.remove();
    return values;
  }, [cls, props]);
}

describe('style system', () => {
  test('each class has its sizes, radii and colours, and each tone its colours, in both themes', SLOW, async (t) => {
    const s = await openApp(browser);
    t.after(() => s.close());
    const { page } = s;
    // The report card and an alert shown, so that their styles can be read.
    await page.evaluate(() => {
      document.getElementById('card-result').hidden = false;
      const box = document.getElementById('auth-alert');
      box.textContent = 'x';
      box.hidden = false;
    });
    for (const theme of ['light', 'dark']) {
      if (theme === 'dark') await page.click('#btn-theme');
      assert.equal(await page.getAttribute('html', 'data-theme'), theme);
      const c = COLOURS[theme];
      for (const k of classCases(c)) {
        assert.deepEqual(await computed(page, k.sel, Object.keys(k.want)), k.want, `${theme}: ${k.name}`);
      }
      for (const k of toneCases(c)) {
        assert.deepEqual(await probe(page, k.cls, Object.keys(k.want)), k.want, `${theme}: ${k.name}`);
      }
      // Badges are pills: the radius reaches half their height.
      const pill = await page.evaluate(() => {
        const el = document.getElementById('badge-usb');
        return parseFloat(getComputedStyle(el).borderTopLeftRadius) >= el.getBoundingClientRect().height / 2;
      });
      assert.equal(pill, true, `${theme}: badge pill`);
    }
    assert.deepEqual(unexpectedConsoleErrors(s.recorder), []);
  });

  test('hover, focus and disabled states', SLOW, async (t) => {
    const s = await openApp(browser);
    t.after(() => s.close());
    const { page } = s;
    const c = COLOURS.light;
    // Each case: how to reach the state, the element, and what it must look like.
    const cases = [
      { name: 'plain button hovered', act: () => page.hover('#btn-refresh-usb'), sel: '#btn-refresh-usb',
        want: { backgroundColor: c.surfaceAlt } },
      { name: 'primary button hovered', act: () => page.hover('#btn-scan-cable'), sel: '#btn-scan-cable',
        want: { backgroundColor: c.primaryHover, color: WHITE } },
      { name: 'accent button hovered', act: () => page.hover('#btn-scan-lock'), sel: '#btn-scan-lock',
        want: { backgroundColor: c.pass, opacity: '0.92' } },
      { name: 'input focused', act: () => page.focus('#inp-nick'), sel: '#inp-nick',
        want: { outlineStyle: 'solid', outlineWidth: '2px', outlineColor: c.primary } },
      { name: 'button disabled',
        act: () => page.evaluate(() => { document.getElementById('btn-refresh-usb').disabled = true; }),
        sel: '#btn-refresh-usb', want: { opacity: '0.55' } },
    ];
    for (const k of cases) {
      await page.mouse.move(0, 0);
      await k.act();
      assert.deepEqual(await computed(page, k.sel, Object.keys(k.want)), k.want, k.name);
    }
    assert.deepEqual(unexpectedConsoleErrors(s.recorder), []);
  });
});
