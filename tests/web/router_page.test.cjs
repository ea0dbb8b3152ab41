'use strict';
// The control page of tessaray-ziridod over `router-sim videohub`, in headless Chromium: an
// output that the router reports locked by another of its clients shows the router's lock and
// cannot be switched from the page, and a switch the router refuses is said in its words.

const { test } = require('node:test');
const assert = require('node:assert');
const { TEST_OPTIONS, startDaemonWithVideohub, openPage, rowSource, waitForText } = require('./page_support.cjs');

const row = (page, output) => page.locator(`#outputs li[data-output="${output}"]`);
const inputButton = (page, input) => page.locator(`#inputs button[data-input="${input}"]`);
const messageMatches = (page, pattern) =>
  page.waitForFunction((source) => new RegExp(source).test(document.querySelector('#message').textContent), pattern.source);
const routingBlocksFor = (lines, output) =>
  lines.filter((line) => line.includes(`VIDEO OUTPUT ROUTING:\\n${output} `)).length;

test('shows the router\'s lock, switches nothing into it, and says what the router refused', TEST_OPTIONS, async () => {
  const program = await startDaemonWithVideohub(['--inputs', '8', '--outputs', '8', '--locked-outputs', '2',
                                                  '--nak-outputs', '3']);
  const { page, problems } = await openPage(program);
  await page.waitForSelector('#outputs li[data-output="2"].locked.router-locked');
  const badge = row(page, 2).locator('.lock');
  assert.ok(await badge.isVisible());
  assert.strictEqual(await badge.textContent(), 'Locked at the router');
  assert.match(await badge.getAttribute('title'), /^Locked at the router/);
  assert.ok(!(await row(page, 1).locator('.lock').isVisible()));
  assert.ok(!(await row(page, 1).evaluate((li) => li.classList.contains('router-locked'))));

  // The router's output: its words, and nothing to press.
  await row(page, 2).click();
  await waitForText(page.locator('#picker-lock'), 'Output 3 is locked by another client of the router');
  assert.ok(await inputButton(page, 6).isDisabled());
  assert.ok(await page.locator('#input-choice').isDisabled());

  // A refused switch is said in the router's words; the row keeps the router's input.
  await row(page, 3).click();
  assert.ok(!(await inputButton(page, 6).isDisabled()));
  await inputButton(page, 6).click();
  await messageMatches(page, /Output 4: The router refused the switch/);
  await waitForText(rowSource(page, 3), '4 Input 4');

  // An output nobody holds switches.
  await row(page, 4).click();
  await inputButton(page, 6).click();
  await waitForText(rowSource(page, 4), '7 Input 7');
  assert.strictEqual(routingBlocksFor(program.simLines, 4), 1);
  assert.strictEqual(routingBlocksFor(program.simLines, 3), 1);
  assert.strictEqual(routingBlocksFor(program.simLines, 2), 0, program.simLines.join('\n'));
  assert.deepStrictEqual(problems, []);
  await page.close();
});
