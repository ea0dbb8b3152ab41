'use strict';
// A Videohub client that is not ours, io-videohub 2.0.0 from npm, against the headless
// program's Videohub server, with a simulated Videohub behind the program. What the client
// reads must be what the simulator reports; what it switches must reach the simulator; a
// switch of an output that another client of the router holds must be refused.
//
// Environment: ZIRIDO_DAEMON (tessaray-ziridod), ZIRIDO_ROUTER_SIM, NODE_PATH with
// build-tools/npm/node_modules (scripts/install-deps.sh brings io-videohub).

const { test, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const Router = require('io-videohub');
const { outputList } = require('io-videohub/lib/decorators');
const { guardMs, start, freePort } = require('../support/programs.cjs');

const sockets = [];
after(() => { for (const socket of sockets) socket.destroy(); });

function getJson(port, what) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: what }, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => { try { resolve(JSON.parse(body)); } catch (e) { reject(new Error(`${what}: ${body}`)); } });
    }).on('error', reject);
  });
}

async function until(condition, what) {
  const deadline = Date.now() + guardMs;
  for (;;) {
    const last = await condition();
    if (last === true) return;
    if (Date.now() > deadline) throw new Error(`never: ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Cuts a byte stream into blank-line-ended blocks.
function blockCutter(onBlock) {
  let pending = '';
  return (data) => {
    pending += data.toString();
    for (;;) {
      pending = pending.replace(/^\n+/, '');
      const end = pending.indexOf('\n\n');
      if (end === -1) return;
      onBlock(pending.slice(0, end + 2));
      pending = pending.slice(end + 2);
    }
  };
}

// A panel on the simulator, beside the program: the router's own view, block by block, kept
// as the latest value of every line of every block.
async function simPanel(port) {
  const socket = net.connect(port, '127.0.0.1');
  sockets.push(socket);
  const panel = { state: {}, blocks: [], route: (o, i) => socket.write(`VIDEO OUTPUT ROUTING:\n${o} ${i}\n\n`) };
  socket.on('data', blockCutter((block) => {
    panel.blocks.push(block);
    const [header, ...lines] = block.trim().split('\n');
    const entries = (panel.state[header] ||= {});
    for (const line of lines) {
      const at = /^(\d+) (.*)$/.exec(line) || /^([^:]+): (.*)$/.exec(line);
      if (at) entries[at[1]] = at[2];
    }
  }));
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  await until(() => panel.state['VIDEO OUTPUT LOCKS:'] !== undefined, 'the simulator dumped its state');
  return panel;
}

// The block with that header as the list io-videohub keeps: one string per index.
function simList(panel, header) {
  const entries = panel.state[header];
  return Object.keys(entries).map(Number).sort((a, b) => a - b).map((i) => entries[i]);
}

// io-videohub as published: its connection, its data listener, its parser and its state. Two
// faults of 2.0.0's own stop it on any Videohub (the simulator too), so they are worked around
// here: its listener hands the parser whatever one read returned, while the parser takes one
// block at a time and throws on the dump a Videohub sends at once; and the listener then calls
// a misspelt method (updateStateus). The listener gets each block on its own.
function connectClient(port) {
  const client = new Router({ host: '127.0.0.1', port });
  const [listener] = client.connection.listeners('data');
  assert.strictEqual(typeof listener, 'function', 'io-videohub listens to its connection');
  client.connection.removeListener('data', listener);
  client.updateStateus = client.updateStatus;
  client.connection.on('data', blockCutter((block) => listener(Buffer.from(block))));
  client.on('error', (e) => { throw e; });
  sockets.push(client.connection);
  return client;
}

const simLabels = { inputs: ['Cam A', 'Cam B'], outputs: ['Program', 'Preview'] };
const lockedAtRouter = 5;

async function startRouter() {
  const sim = await start(process.env.ZIRIDO_ROUTER_SIM,
                          ['videohub', '--listen', '127.0.0.1:0', '--inputs', '12', '--outputs', '8',
                           '--input-labels', simLabels.inputs.join(','), '--output-labels', simLabels.outputs.join(','),
                           '--locked-outputs', String(lockedAtRouter)],
                          /listening on 127\.0\.0\.1:(\d+)/);
  const simPort = Number(sim.match[1]);
  // Routing that is not the simulator's starting one, so that a client reading anything else
  // (its own defaults, output n on input n) shows.
  const panel = await simPanel(simPort);
  panel.route(3, 9);
  panel.route(6, 0);
  await until(() => panel.state['VIDEO OUTPUT ROUTING:']['6'] === '0', 'the simulator switched for the panel');

  const httpPort = await freePort();
  const hubPort = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zirido-iovideohub-'));
  const settings = path.join(dir, 'settings.json');
  fs.writeFileSync(settings, JSON.stringify({
    'Connection Method': 4, 'Videohub Static IP Address': `127.0.0.1:${simPort}`, HTTPPortNumber: httpPort,
    'Videohub Server Port': hubPort,
  }));
  const daemon = await start(process.env.ZIRIDO_DAEMON, ['--settings', settings, '--dbus', 'none'],
                             /Router status: Connected/, { cwd: dir });
  assert.ok(daemon.lines.some((l) => l.includes(`Videohub server listening on 127.0.0.1 port ${hubPort}`)),
            daemon.lines.join('\n'));
  // The program has the router's whole state once REST shows the panel's switch and the lock.
  await until(async () => {
    const outputs = await getJson(httpPort, '/outputs');
    return (outputs[6].input === 1 && outputs[lockedAtRouter].locked) || outputs;
  }, 'the program read the simulator');
  return { sim, panel, httpPort, hubPort };
}

test('io-videohub reads the router and switches it through the program', { timeout: 180000 }, async () => {
  const { sim, panel, httpPort, hubPort } = await startRouter();
  const client = connectClient(hubPort);
  await until(() => client.statusObj.end_prelude !== undefined || Object.keys(client.statusObj),
              'io-videohub read the whole dump');
  const state = client.statusObj;

  // What it read: the size, the labels, the routing and the locks the simulator reports.
  assert.match(state.protocol_preamble.Version, /^2\.\d+$/);
  const device = state.videohub_device;
  assert.strictEqual(device['Device present'], 'true');
  assert.strictEqual(device['Video inputs'], panel.state['VIDEOHUB DEVICE:']['Video inputs']);
  assert.strictEqual(device['Video outputs'], panel.state['VIDEOHUB DEVICE:']['Video outputs']);
  const blocks = [
    ['input_labels', 'INPUT LABELS:'],
    ['output_labels', 'OUTPUT LABELS:'],
    ['video_output_routing', 'VIDEO OUTPUT ROUTING:'],
    ['video_output_locks', 'VIDEO OUTPUT LOCKS:'],
  ];
  for (const [key, header] of blocks) assert.deepStrictEqual(state[key], simList(panel, header), header);
  assert.deepStrictEqual(state.input_labels.slice(0, 2), simLabels.inputs);
  assert.strictEqual(state.video_output_locks[lockedAtRouter], 'L');

  // Its joined view of an output: source, labels and lock.
  const rows = outputList(state);
  assert.strictEqual(rows.length, 8);
  assert.deepStrictEqual(rows[3], { outputConnector: 3, outputLabel: 'Output 4', inputConnector: 9, locked: false,
                                    inputLabel: 'Input 10' });
  assert.deepStrictEqual(rows[6], { outputConnector: 6, outputLabel: 'Output 7', inputConnector: 0, locked: false,
                                    inputLabel: 'Cam A' });
  assert.strictEqual(rows[lockedAtRouter].locked, true);

  // A switch through the client reaches the router, comes back to the client and shows over REST.
  assert.strictEqual(client.route(2, 7), true, 'io-videohub is connected');
  await until(() => panel.state['VIDEO OUTPUT ROUTING:']['2'] === '7' || panel.blocks.slice(-3),
              'the simulator switched output 2 to input 7');
  await until(() => state.video_output_routing[2] === '7' || state.video_output_routing,
              'io-videohub was told of its switch');
  assert.ok(state.ack !== undefined, 'the switch was acknowledged');
  await until(async () => (await getJson(httpPort, '/outputs'))[2].input === 8, 'REST shows input 8 on output 3');

  // The output that another client of the router holds: refused, and never sent to the router.
  assert.strictEqual(state.nak, undefined, 'nothing refused so far');
  client.route(lockedAtRouter, 1);
  await until(() => state.nak !== undefined, 'io-videohub was refused the locked output');
  client.route(4, 11);
  await until(() => panel.state['VIDEO OUTPUT ROUTING:']['4'] === '11', 'the simulator switched output 4');
  assert.ok(!sim.lines.some((l) => l.includes(`VIDEO OUTPUT ROUTING:\\n${lockedAtRouter} 1\\n`)),
            sim.lines.join('\n'));
  assert.strictEqual(panel.state['VIDEO OUTPUT ROUTING:'][String(lockedAtRouter)], String(lockedAtRouter));
  await until(() => state.video_output_routing[4] === '11', 'io-videohub was told of output 4');
});

test('labels set through io-videohub become the program\'s', { timeout: 180000 }, async () => {
  const { httpPort, hubPort } = await startRouter();
  const client = connectClient(hubPort);
  const state = client.statusObj;
  await until(() => state.end_prelude !== undefined, 'io-videohub read the whole dump');
  const cases = [
    { set: (i, l) => client.setInputLabel(i, l), key: 'input_labels', rest: '/inputs', index: 2, label: 'Camera 3' },
    { set: (i, l) => client.setOutputLabel(i, l), key: 'output_labels', rest: '/outputs', index: 1, label: 'Studio B' },
  ];
  for (const c of cases) {
    assert.notStrictEqual(state[c.key][c.index], c.label);
    assert.strictEqual(c.set(c.index, c.label), true);
    await until(() => state[c.key][c.index] === c.label || state[c.key], `io-videohub was told of ${c.label}`);
    await until(async () => {
      const rows = await getJson(httpPort, c.rest);
      return rows[c.index].label === c.label || rows[c.index];
    }, `REST ${c.rest} shows ${c.label}`);
  }
  // The others stay as they were.
  assert.strictEqual(state.input_labels[1], simLabels.inputs[1]);
  assert.strictEqual(state.output_labels[0], simLabels.outputs[0]);
});
