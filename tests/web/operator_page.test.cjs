'use strict';
// The control page as an operator's panel, in headless Chromium over the web-fixture program:
// it shows locks and leaves locked outputs alone, filters the inputs, arms switches in take
// mode, undoes the last switch, keeps presets, says when the router did not take a switch,
// and keeps names readable on a phone at 288 x 288.

const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { TEST_OPTIONS, startFixture, openPage, rowSource, waitForText, shot } = require('./page_support.cjs');

const row = (page, output) => page.locator(`#outputs li[data-output="${output}"]`);
const inputButton = (page, input) => page.locator(`#inputs button[data-input="${input}"]`);
const messageMatches = (page, pattern) =>
  page.waitForFunction((source) => new RegExp(source).test(document.querySelector('#message').textContent), pattern.source);
const visibleInputs = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#inputs li:not([hidden]) button')].map((b) => b.dataset.input));

test('shows the locks and refuses to switch a locked output', TEST_OPTIONS, async () => {
  const fixture = await startFixture(['--inputs', '8', '--outputs', '8']);
  fixture.send('lock 2 1');
  const { page, problems } = await openPage(fixture);
  await page.waitForSelector('#outputs li[data-output="2"].locked');
  assert.ok(await row(page, 2).locator('.lock').isVisible());
  assert.ok(!(await row(page, 3).locator('.lock').isVisible()));

  await row(page, 2).click();
  await page.waitForSelector('#picker-lock:not([hidden])');
  await inputButton(page, 6).click();
  await messageMatches(page, /Output 3 .* is locked/);
  await page.selectOption('#input-choice', '5');
  // A switch of another output goes through; the locked one never reached the router.
  await row(page, 4).click();
  await inputButton(page, 6).click();
  await fixture.switched(4, 6, page);
  assert.deepStrictEqual(fixture.switches, ['4 6']);

  // Unlocked elsewhere: the page follows and switches it.
  fixture.send('lock 2 0');
  await page.waitForSelector('#outputs li[data-output="2"]:not(.locked)');
  await row(page, 2).click();
  await inputButton(page, 6).click();
  await fixture.switched(2, 6, page);
  assert.deepStrictEqual(problems, []);
  await page.close();
});

test('filters the inputs of the picker by number or name', TEST_OPTIONS, async () => {
  const fixture = await startFixture(['--inputs', '288', '--outputs', '288']);
  const { page, problems } = await openPage(fixture);
  await page.waitForFunction(() => document.querySelectorAll('#inputs button').length === 288);
  await row(page, 0).click();
  await page.fill('#input-filter', 'input 28');
  assert.deepStrictEqual(await visibleInputs(page), ['27', ...Array.from({ length: 9 }, (_, i) => String(279 + i))]);
  await page.fill('#input-filter', '<img');  // operator text is matched as text
  assert.deepStrictEqual(await visibleInputs(page), ['1']);
  await page.fill('#input-filter', 'nothing like this');
  assert.deepStrictEqual(await visibleInputs(page), []);
  await page.fill('#input-filter', '');
  assert.strictEqual((await visibleInputs(page)).length, 288);
  assert.deepStrictEqual(problems, []);
  await page.close();
});

test('take mode arms a switch that Take or Enter sends and Escape disarms; undo switches back', TEST_OPTIONS, async () => {
  const fixture = await startFixture(['--inputs', '8', '--outputs', '8']);
  const { page, problems } = await openPage(fixture);
  await page.waitForFunction(() => document.querySelectorAll('#outputs li').length === 8);
  assert.ok(await page.locator('#undo').isDisabled());
  await page.check('#take-mode');

  await row(page, 3).click();
  await inputButton(page, 5).click();
  await page.waitForSelector('#inputs button[data-input="5"].armed');
  assert.ok(await page.locator('#take').isEnabled());
  await page.keyboard.press('Escape');
  await page.waitForSelector('#inputs button.armed', { state: 'detached' });
  assert.ok(await page.locator('#take').isDisabled());
  assert.ok(await page.locator('#picker').isVisible(), 'the first Escape only disarms');

  await inputButton(page, 6).click();
  await page.locator('#take').click();
  await fixture.switched(3, 6, page);
  await waitForText(rowSource(page, 3), '7 Input 7');

  await row(page, 1).click();
  await inputButton(page, 0).click();
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Enter');
  await fixture.switched(1, 0, page);
  assert.deepStrictEqual(fixture.switches, ['3 6', '1 0']);

  // Kept in this browser.
  await page.reload();
  await page.waitForSelector('#state.connected');
  assert.ok(await page.isChecked('#take-mode'));
  await page.uncheck('#take-mode');

  await row(page, 5).click();
  await inputButton(page, 2).click();
  await fixture.switched(5, 2, page);
  await waitForText(rowSource(page, 5), '3 Input 3');
  await page.waitForSelector('#undo:not([disabled])');
  await page.locator('#undo').click();
  await fixture.switched(5, 5, page);
  await waitForText(rowSource(page, 5), '6 Input 6');
  assert.deepStrictEqual(problems, []);
  await page.close();
});

test('saves, recalls and deletes presets, leaving locked outputs alone', TEST_OPTIONS, async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zirido-web-presets-'));
  try {
    const fixture = await startFixture(['--inputs', '8', '--outputs', '8', '--settings', path.join(folder, 'settings.json')]);
    const { page, problems } = await openPage(fixture);
    await page.waitForFunction(() => document.querySelectorAll('#outputs li').length === 8);
    await page.fill('#preset-name', 'Evening <news>');
    await page.locator('#preset-save').click();
    await messageMatches(page, /Saved preset "Evening <news>" \(8 outputs\)/);
    await page.waitForSelector('#preset-list option[value="Evening <news>"]', { state: 'attached' });

    // The router moves outputs 0 and 1; output 1 is then locked.
    fixture.send('route 0 7');
    fixture.send('route 1 7');
    fixture.send('lock 1 1');
    await waitForText(rowSource(page, 1), '8 Input 8');
    await page.waitForSelector('#outputs li[data-output="1"].locked');
    await page.selectOption('#preset-list', 'Evening <news>');
    await page.locator('#preset-recall').click();
    await messageMatches(page, /Recalled "Evening <news>": 1 switched; locked, left alone: output 2/);
    await fixture.switched(0, 0, page);
    await waitForText(rowSource(page, 0), '1 Input 1');
    assert.deepStrictEqual(fixture.switches, ['0 0']);

    page.once('dialog', (dialog) => dialog.accept());
    await page.locator('#preset-delete').click();
    await messageMatches(page, /Deleted preset/);
    await page.waitForSelector('#preset-list option[value="Evening <news>"]', { state: 'detached' });
    assert.deepStrictEqual(problems, []);
    await page.close();
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('says when the router did not take a switch', TEST_OPTIONS, async () => {
  const fixture = await startFixture(['--inputs', '8', '--outputs', '8']);
  const { page, problems } = await openPage(fixture);
  await page.waitForFunction(() => document.querySelectorAll('#outputs li').length === 8);
  fixture.send('refuse 1');
  await row(page, 2).click();
  await inputButton(page, 5).click();
  await fixture.switched(2, 5, page);
  await messageMatches(page, /Output 3 .*did not take 6 Input 6: the router reports 3 Input 3/);
  assert.strictEqual(await rowSource(page, 2).textContent(), '3 Input 3');
  // Nothing to undo: the switch did not happen.
  assert.ok(await page.locator('#undo').isDisabled());

  fixture.send('refuse 0');
  await inputButton(page, 4).click();
  await fixture.switched(2, 4, page);
  await waitForText(rowSource(page, 2), '5 Input 5');
  assert.deepStrictEqual(problems, []);
  await page.close();
});

test('keeps names readable at 288 x 288 on a phone and on a desktop', TEST_OPTIONS, async () => {
  const fixture = await startFixture(['--inputs', '288', '--outputs', '288']);
  fixture.send('lock 0 1');
  for (const [viewport, name] of [[{ width: 390, height: 844 }, 'index-288-phone.png'],
                                  [{ width: 1280, height: 900 }, 'index-288-desktop.png']]) {
    const { page, problems } = await openPage(fixture, viewport);
    await page.waitForFunction(() => document.querySelectorAll('#inputs button').length === 288);
    await page.waitForSelector('#outputs li[data-output="0"].locked');
    await row(page, 0).click();
    await page.waitForSelector('#picker-lock:not([hidden])');
    // No input name is cut off: every button shows all of its text.
    const cut = await page.evaluate(() => [...document.querySelectorAll('#inputs button')]
      .filter((b) => b.scrollWidth > b.clientWidth + 1).map((b) => b.textContent));
    if (viewport.width < 760) assert.deepStrictEqual(cut, []);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    await shot(page, name);
    assert.deepStrictEqual(problems, []);
    await page.close();
  }
});
