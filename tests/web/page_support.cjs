'use strict';
// What the browser tests of the control page share: the web-fixture program (the HTTP server
// over a scripted router), one headless Chromium, and waits that all have a bound.
//
// Environment: ZIRIDO_WEB_FIXTURE (the fixture program), ZIRIDO_RESOURCES (bin/Resources),
// NODE_PATH (where playwright-core is), optionally CHROMIUM and ZIRIDO_WEB_SCREENSHOTS (a folder).

const { after } = require('node:test');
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

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// Starts the fixture; resolves once it listens.
function startFixture(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(fixtureProgram, ['--resources', resources, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
    const switches = [];
    const waiters = [];
    const fixture = {
      child,
      port: 0,
      switches,
      send(line) { child.stdin.write(line + '\n'); },
      // Resolves when the driver has seen this switch; fails after `ms`.
      switched(output, input, ms = 20000) {
        const key = `${output} ${input}`;
        if (switches.includes(key)) return Promise.resolve();
        return new Promise((done, fail) => {
          const timer = setTimeout(() => fail(new Error(`no switch ${key} within ${ms} ms; seen: ${switches}`)), ms);
          waiters.push({ key, done: () => { clearTimeout(timer); done(); } });
        });
      },
    };
    cleanups.push(() => new Promise((done) => {
      if (child.exitCode !== null) return done();
      child.once('exit', done);
      child.stdin.end('quit\n');
    }));
    const timer = setTimeout(() => reject(new Error('web-fixture did not listen within 20 s')), 20000);
    child.once('error', reject);
    child.once('exit', (code) => { if (!fixture.port) reject(new Error(`web-fixture ended with ${code}`)); });
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const listening = /^LISTENING (\d+)$/.exec(line);
      if (listening) {
        fixture.port = Number(listening[1]);
        clearTimeout(timer);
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
  });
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
    });
    cleanups.push(async () => {
      await (await contextPromise).close();
      fs.rmSync(profile, { recursive: true, force: true });
    });
  }
  return contextPromise;
}

async function openPage(fixture, viewport) {
  const context = await browser();
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  if (viewport) await page.setViewportSize(viewport);
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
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

module.exports = { startFixture, openPage, rowSource, waitForText, shot };
