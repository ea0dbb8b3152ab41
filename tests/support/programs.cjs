'use strict';
// What the Node tests that run our programs share: a program started and waited for until it
// says it is ready, killed when the test file ends if it is still running, and a free port on
// loopback. Waits scale with ZIRIDO_TEST_PATIENCE and only guard against a hang.

const { after } = require('node:test');
const { spawn } = require('node:child_process');
const net = require('node:net');
const readline = require('node:readline');

const patience = Math.max(1, Number(process.env.ZIRIDO_TEST_PATIENCE) || 1);
const guardMs = 30000 * patience;
const children = [];
after(() => { for (const child of children) if (child.exitCode === null) child.kill('SIGKILL'); });

// Starts a program; resolves once a line of its output (stdout or stderr) matches `ready`, with
// the child, the match and its lines, which go on filling. Fails with those lines when the
// line never comes.
function start(program, args, ready, options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    children.push(child);
    const lines = [];
    const timer = setTimeout(() => reject(new Error(`${program}: no ${ready}:\n${lines.join('\n')}`)), guardMs);
    const onLine = (line) => {
      lines.push(line);
      const match = ready.exec(line);
      if (match) { clearTimeout(timer); resolve({ child, match, lines }); }
    };
    readline.createInterface({ input: child.stdout }).on('line', onLine);
    readline.createInterface({ input: child.stderr }).on('line', onLine);
    child.once('error', reject);
  });
}

// A port on 127.0.0.1 that nobody listens on right now.
function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => { const { port } = server.address(); server.close(() => resolve(port)); });
  });
}

module.exports = { patience, guardMs, start, freePort };
