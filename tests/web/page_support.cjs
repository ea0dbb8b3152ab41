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

// A free port on loopback, for the program's web server.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = require('node:net').createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts a spawned program and registers its end; `lines` collects its standard output.
function spawnWithLines(program, args, env) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  const lines = [];
  const errLines = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
  readline.createInterface({ input: child.stderr }).on('line', (line) => errLines.push(line));
  cleanups.push(() => new Promise((done) => {
    if (child.exitCode !== null || child.signalCode !== null) return done();
    const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => { clearTimeout(kill); done(); });
    child.kill('SIGTERM');
  }));
  return { child, lines, errLines };
}

async function until(condition, ms, what) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`${what}: nothing after ${ms} ms`);
    await new Promise((done) => setTimeout(done, 20));
  }
}

// `router-sim videohub` with `simArgs`, and tessaray-ziridod connected to it: the page is the
// program's own, over a router that answers (or refuses) as the simulator is told.
// Environment: ZIRIDO_ROUTER_SIM and ZIRIDO_DAEMON (the programs).
async function startDaemonWithVideohub(simArgs) {
  const sim = spawnWithLines(process.env.ZIRIDO_ROUTER_SIM, ['videohub', '--listen', '127.0.0.1:0', ...simArgs]);
  let simPort = 0;
  await until(() => {
    const listening = sim.lines.map((line) => /listening on 127\.0\.0\.1:(\d+)/.exec(line)).find(Boolean);
    if (listening) simPort = Number(listening[1]);
    return simPort !== 0;
  }, 20000, 'starting router-sim');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zirido-page-'));
  cleanups.push(async () => fs.rmSync(folder, { recursive: true, force: true }));
  const port = await freePort();
  const settings = path.join(folder, 'settings.json');
  fs.writeFileSync(settings, JSON.stringify({ 'Connection Method': 4, 'Videohub Static IP Address': `127.0.0.1:${simPort}`,
                                              HTTPPortNumber: port, NetServiceName: 'zirido-page-test' }));
  // No bus: the program runs on without scripting, and never meets another test's service.
  const daemon = spawnWithLines(process.env.ZIRIDO_DAEMON, ['--settings', settings], {
    XDG_STATE_HOME: folder, XDG_CONFIG_HOME: folder, XDG_DATA_HOME: folder,
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/zirido-no-bus',
    DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/zirido-no-bus' });
  await until(() => daemon.errLines.some((line) => line.includes('Router status: Connected')) ||
                    daemon.child.exitCode !== null, 20000, 'the program connecting to router-sim')
    .catch((error) => { throw new Error(`${error.message}: ${daemon.errLines.join('\n')}`); });
  if (daemon.child.exitCode !== null) throw new Error(`tessaray-ziridod ended: ${daemon.errLines.join('\n')}`);
  return { port, simLines: sim.lines, daemonLines: daemon.errLines };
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

module.exports = { TEST_OPTIONS, startFixture, startDaemonWithVideohub, openPage, rowSource, waitForText, shot };
