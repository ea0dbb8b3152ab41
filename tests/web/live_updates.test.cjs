'use strict';
// The control page follows the router live: the headless program on a simulated Videohub,
// switched by a second client of the simulator, and the page in headless Chromium. While the
// stream is up the page makes no request at all; refused the stream, it polls and says so.
//
// Environment (besides page_support's): ZIRIDO_DAEMON (tessaray-ziridod), ZIRIDO_ROUTER_SIM.

const { test, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { TEST_OPTIONS, openPage, rowSource, waitForText, shot } = require('./page_support.cjs');
const { patience, start, freePort } = require('../support/programs.cjs');

// The simulator and the program on it; `env` adds to the program's environment.
async function startRouter(env = {}) {
  const sim = await start(process.env.ZIRIDO_ROUTER_SIM,
                          ['videohub', '--listen', '127.0.0.1:0', '--inputs', '12', '--outputs', '8'],
                          /listening on 127\.0\.0\.1:(\d+)/);
  const hubPort = Number(sim.match[1]);
  const httpPort = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zirido-live-'));
  const settings = path.join(dir, 'settings.json');
  fs.writeFileSync(settings, JSON.stringify({
    'Connection Method': 4, 'Videohub Static IP Address': `127.0.0.1:${hubPort}`, HTTPPortNumber: httpPort,
  }));
  await start(process.env.ZIRIDO_DAEMON, ['--settings', settings, '--dbus', 'none'], /Router status: Connected/,
              { cwd: dir, env: { ...process.env, ...env } });
  // A panel beside the program: what it switches, the simulator pushes to everyone.
  const panel = net.connect(hubPort, '127.0.0.1');
  panel.on('data', () => {});
  await new Promise((resolve, reject) => { panel.once('connect', resolve); panel.once('error', reject); });
  after(() => panel.destroy());
  return { port: httpPort, route: (output, input) => panel.write(`VIDEO OUTPUT ROUTING:\n${output} ${input}\n\n`) };
}

// Counts every request the page makes from now on.
function countRequests(page) {
  const counter = { count: 0, urls: [] };
  page.on('request', (request) => { counter.count++; counter.urls.push(request.url()); });
  return counter;
}

test('a switch at the router shows within a second, without a request', TEST_OPTIONS, async () => {
  const router = await startRouter();
  const { page, problems } = await openPage(router);
  await page.waitForFunction(() => document.querySelector('#feed').textContent === 'Live');
  await waitForText(rowSource(page, 2), '3 Input 3');
  const requests = countRequests(page);

  router.route(2, 5);
  await page.waitForFunction(
    () => document.querySelector('#outputs li[data-output="2"] .source').textContent === '6 Input 6', null,
    { timeout: 1000 * patience });
  router.route(7, 11);
  await page.waitForFunction(
    () => document.querySelector('#outputs li[data-output="7"] .source').textContent === '12 Input 12', null,
    { timeout: 1000 * patience });
  // Longer than a poll's interval: still nothing asked.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.strictEqual(requests.count, 0, `the page asked: ${requests.urls.join(', ')}`);
  assert.strictEqual(await page.locator('#feed').textContent(), 'Live');
  await shot(page, 'live.png');
  assert.deepStrictEqual(problems, []);
  await page.close();
});

test('refused the stream, the page polls and says so', TEST_OPTIONS, async () => {
  const router = await startRouter({ ZIRIDO_EVENTS_MAX_SUBSCRIBERS: '1' });
  const first = await openPage(router);
  await first.page.waitForFunction(() => document.querySelector('#feed').textContent === 'Live');
  const second = await openPage(router);
  await second.page.waitForFunction(() => document.querySelector('#feed').textContent === 'Polling');
  const requests = countRequests(second.page);
  router.route(4, 9);
  await waitForText(rowSource(second.page, 4), '10 Input 10');
  assert.ok(requests.urls.some((url) => url.endsWith('/outputs') || url.includes('/outputs?')),
            `no poll: ${requests.urls.join(', ')}`);
  // The first page leaves: the second takes the stream at its next try.
  await first.page.close();
  await second.page.waitForFunction(() => document.querySelector('#feed').textContent === 'Live', null,
                                    { timeout: 30000 * patience });
  assert.deepStrictEqual(second.problems.filter((p) => !/events/.test(p)), []);
  await second.page.close();
});
