'use strict';
// The control page in headless Chromium, served by the HTTP server over a scripted router
// (the web-fixture program): it shows the routing, switches by click and by choice, follows
// the router by polling, escapes labels, fits a phone, and copes with 1024 x 1024.
//
// Environment: ZIRIDO_WEB_FIXTURE (the fixture program), ZIRIDO_RESOURCES (bin/Resources),
// NODE_PATH (where playwright-core is), optionally CHROMIUM and ZIRIDO_WEB_SCREENSHOTS (a folder).

const { test, after } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const fixtureProgram = process.env.ZIRIDO_WEB_FIXTURE;
const resources = process.env.ZIRIDO_RESOURCES;
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const screenshots = process.env.ZIRIDO_WEB_SCREENSHOTS;

// Every wait has a bound: a switch that never reaches the router fails the test with what
// the page said, instead of hanging the suite.
const SWITCH_WAIT_MS = 20000;
const TEST_OPTIONS = { timeout: 120000 };

function withinTime(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing after ${ms} ms`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) {
    await withinTime(cleanup(), 15000, 'clean-up').catch((error) => console.error(String(error)));
  }
});

// Starts the fixture; resolves once it listens.
function startFixture(args) {
  return withinTime(new Promise((resolve, reject) => {
    const child = spawn(fixtureProgram, ['--resources', resources, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
    const switches = [];
    const waiters = [];
    const fixture = {
      child,
      port: 0,
      switches,
      send(line) { child.stdin.write(line + '\n'); },
      // Resolves when the driver has seen this switch; rejects after SWITCH_WAIT_MS, naming
      // what the page showed (its message line and failed requests) when one is given.
      switched(output, input, page) {
        const key = `${output} ${input}`;
        if (switches.includes(key)) return Promise.resolve();
        const seen = new Promise((done) => waiters.push({ key, done }));
        return withinTime(seen, SWITCH_WAIT_MS, `switch ${key}`).catch(async (error) => {
          const message = page ? await page.locator('#message').textContent({ timeout: 2000 }).catch(() => '?') : '';
          const requests = page ? (page.zirido?.requests ?? []) : [];
          throw new Error(`${error.message}; switches seen: ${JSON.stringify(switches)}; page message: ` +
                          `${JSON.stringify(message)}; requests: ${JSON.stringify(requests)}`);
        });
      },
    };
    cleanups.push(() => new Promise((done) => {
      if (child.exitCode !== null) return done();
      const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
      child.once('exit', () => { clearTimeout(kill); done(); });
      child.stdin.end('quit\n');
    }));
    child.once('error', reject);
    child.once('exit', (code) => { if (!fixture.port) reject(new Error(`web-fixture ended with ${code}`)); });
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const listening = /^LISTENING (\d+)$/.exec(line);
      if (listening) {
        fixture.port = Number(listening[1]);
        resolve(fixture);
        return;
      }
      const switched = /^SWITCHED (-?\d+) (-?\d+)$/.exec(line);
      if (switched) {
        const key = `${switched[1]} ${switched[2]}`;
        switches.push(key);
        for (let i = waiters.length - 1; i >= 0; i--) {
          if (waiters[i].key === key) { waiters[i].done(); waiters.splice(i, 1); }
        }
      }
    });
  }), 20000, 'starting web-fixture');
}

let contextPromise = null;
function browser() {
  if (!contextPromise) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zirido-chromium-'));
    contextPromise = chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync'],
      viewport: { width: 1280, height: 900 },
      // No D-Bus: other tests start and stop a system bus while this one runs, and Chromium
      // aborts when a bus it is connected to goes away.
      env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/zirido-no-bus',
             DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/zirido-no-bus' },
    });
    cleanups.push(async () => {
      await withinTime((await contextPromise).close(), 10000, 'closing Chromium').catch((e) => console.error(String(e)));
      fs.rmSync(profile, { recursive: true, force: true });
    });
  }
  return contextPromise;
}

async function openPage(fixture, viewport) {
  const context = await withinTime(browser(), 60000, 'starting Chromium');
  const page = await withinTime(context.newPage(), 30000, 'opening a page');
  page.setDefaultTimeout(30000);
  if (viewport) await withinTime(page.setViewportSize(viewport), 30000, 'sizing the page');
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('crash', () => problems.push('the page crashed'));
  // The page's API calls that failed, for the message of a switch that never arrives.
  page.zirido = { requests: [] };
  page.on('requestfailed', (request) => {
    page.zirido.requests.push(`${request.method()} ${request.url()}: ${request.failure()?.errorText}`);
  });
  page.on('response', (response) => {
    if (response.request().method() === 'PUT' || response.status() >= 400) {
      page.zirido.requests.push(`${response.request().method()} ${response.url()}: ${response.status()}`);
    }
  });
  await page.goto(`http://127.0.0.1:${fixture.port}/`);
  await page.waitForSelector('#state.connected');
  return { page, problems };
}

function rowSource(page, output) {
  return page.locator(`#outputs li[data-output="${output}"] .source`);
}

async function waitForText(locator, text) {
  await locator.page().waitForFunction(
    ([element, expected]) => element && element.textContent === expected,
    [await locator.elementHandle(), text]);
}

async function shot(page, name) {
  if (screenshots) await page.screenshot({ path: path.join(screenshots, name), fullPage: false });
}

test('shows the routing and switches an output by click and by choice', TEST_OPTIONS, async () => {
  const fixture = await startFixture(['--inputs', '16', '--outputs', '16']);
  const { page, problems } = await openPage(fixture);

  await page.waitForFunction(() => document.querySelectorAll('#outputs li').length === 16);
  assert.match(await page.locator('#details').textContent(), /16 inputs × 16 outputs/);
  // The scripted routing: output o from input o (numbers shown from 1).
  assert.strictEqual(await rowSource(page, 2).textContent(), '3 Input 3');
  assert.strictEqual(await rowSource(page, 15).textContent(), '16 Input 16');

  // Click output 6 (index 5), then input 10 (index 9).
  await page.locator('#outputs li[data-output="5"]').click();
  await page.waitForSelector('#picker:not([hidden])');
  assert.match(await page.locator('#picker-title').textContent(), /^Output 6 Output 6$/);
  await page.locator('#inputs button[data-input="9"]').click();
  await fixture.switched(5, 9, page);
  await waitForText(rowSource(page, 5), '10 Input 10');
  await shot(page, 'index-16x16.png');

  // Choose input 4 (index 3) for output 8 (index 7) from the list.
  await page.locator('#outputs li[data-output="7"]').click();
  await page.selectOption('#input-choice', '3');
  await fixture.switched(7, 3, page);
  await waitForText(rowSource(page, 7), '4 Input 4');

  // The router changes by itself: polling shows it.
  fixture.send('route 4 12');
  await waitForText(rowSource(page, 4), '13 Input 13');

  fixture.send('connected 0');
  await page.waitForSelector('#state.disconnected');
  fixture.send('connected 1');
  await page.waitForSelector('#state.connected');

  assert.deepStrictEqual(fixture.switches, ['5 9', '7 3']);
  assert.deepStrictEqual(problems, []);
  await page.close();
});

test('shows labels as text, never as markup', TEST_OPTIONS, async () => {
  const fixture = await startFixture(['--inputs', '4', '--outputs', '4']);
  const { page, problems } = await openPage(fixture);
  await page.waitForFunction(() => document.querySelectorAll('#outputs li').length === 4);
  const label = (o) => page.locator(`#outputs li[data-output="${o}"] .label`).textContent();
  assert.strictEqual(await label(0), '<script>window.__injected=2</script>Program');
  assert.strictEqual(await label(1), 'Preview <b>bold</b>');
  assert.strictEqual(await rowSource(page, 1).textContent(), '2 <img src=x onerror="window.__injected=1">Cam & "B"');
  await page.locator('#outputs li[data-output="1"]').click();
  assert.strictEqual(await page.locator('#inputs button[data-input="1"]').textContent(),
                     '2 <img src=x onerror="window.__injected=1">Cam & "B"');
  assert.strictEqual(await page.evaluate(() => document.querySelectorAll('img, #outputs b, #outputs script').length), 0);
  assert.strictEqual(await page.evaluate(() => window.__injected), undefined);
  assert.deepStrictEqual(problems, []);
  await page.close();
});

test('is usable on a phone', TEST_OPTIONS, async () => {
  const fixture = await startFixture(['--inputs', '12', '--outputs', '12']);
  const { page, problems } = await openPage(fixture, { width: 390, height: 844 });
  await page.waitForFunction(() => document.querySelectorAll('#outputs li').length === 12);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
            'the page is no wider than the phone');
  await page.locator('#outputs li[data-output="2"]').click();
  await page.locator('#inputs button[data-input="11"]').click();
  await fixture.switched(2, 11, page);
  await waitForText(rowSource(page, 2), '12 Input 12');
  await shot(page, 'index-phone.png');
  await page.locator('#picker-close').click();
  await page.waitForSelector('#picker[hidden]', { state: 'attached' });
  assert.deepStrictEqual(problems, []);
  await page.close();
});

test('copes with a router of 1024 x 1024', TEST_OPTIONS, async () => {
  const fixture = await startFixture(['--inputs', '1024', '--outputs', '1024']);
  const { page, problems } = await openPage(fixture);
  await page.waitForFunction(() => document.querySelectorAll('#outputs li').length === 1024);
  await page.waitForFunction(() => document.querySelectorAll('#input-choice option').length === 1024);
  assert.strictEqual(await rowSource(page, 1023).textContent(), '1024 Input 1024');

  await page.fill('#filter', 'Output 1000');
  assert.strictEqual(await page.evaluate(() => document.querySelectorAll('#outputs li:not([hidden])').length), 1);
  await page.locator('#outputs li[data-output="999"]').click();
  await page.selectOption('#input-choice', '1023');
  await fixture.switched(999, 1023, page);
  await waitForText(rowSource(page, 999), '1024 Input 1024');
  await page.fill('#filter', '');
  assert.strictEqual(await page.evaluate(() => document.querySelectorAll('#outputs li:not([hidden])').length), 1024);
  await shot(page, 'index-1024.png');
  assert.deepStrictEqual(problems, []);
  await page.close();
});

test('asks once for the API token that the server wants, keeps it, and serves an icon', TEST_OPTIONS, async () => {
  const fixture = await startFixture(['--inputs', '4', '--outputs', '4', '--token', 'tok-web']);
  const { page, problems } = await openPage(fixture);
  await page.waitForFunction(() => document.querySelectorAll('#outputs li').length === 4);
  const answers = [null, 'not-it', 'tok-web'];  // dismissed, wrong, right
  const prompts = [];
  page.on('dialog', async (dialog) => {
    prompts.push(dialog.message());
    const answer = answers.shift();
    if (answer === null) await dialog.dismiss(); else await dialog.accept(answer);
  });
  const trySwitch = async (output, input) => {
    await page.locator(`#outputs li[data-output="${output}"]`).click();
    await page.locator(`#inputs button[data-input="${input}"]`).click();
  };

  await trySwitch(1, 2);
  await page.waitForFunction(() => /needs its API token/.test(document.querySelector('#message').textContent));
  await trySwitch(1, 2);
  await page.waitForFunction(() => /refused the API token/.test(document.querySelector('#message').textContent));
  assert.deepStrictEqual(fixture.switches, []);
  await trySwitch(1, 3);
  await fixture.switched(1, 3, page);
  assert.strictEqual(prompts.length, 3);
  assert.match(prompts[0], /API token/);

  // Kept in the browser: no more questions, also after a reload.
  await page.reload();
  await page.waitForSelector('#state.connected');
  await trySwitch(2, 0);
  await fixture.switched(2, 0, page);
  assert.strictEqual(prompts.length, 3);

  assert.strictEqual(await page.evaluate(async () => (await fetch('favicon.ico')).status), 200);
  assert.deepStrictEqual(problems, []);
  await page.close();
});
