'use strict';
// Serves a folder on 127.0.0.1 the way the shell serves the page files: every
// answer carries the program's content-security policy.
const fs = require('node:fs/promises');
const http = require('node:http');
const path = require('node:path');
const {CONTENT_SECURITY_POLICY} = require('./csp');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// Resolves with {url, close}. Only files directly inside `root` are served.
async function startPageServer(root, {policy = CONTENT_SECURITY_POLICY} = {}) {
  const folder = path.resolve(root);
  const server = http.createServer(async (req, res) => {
    const headers = {'Content-Security-Policy': policy, 'Cache-Control': 'no-store'};
    const name =
        decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname).slice(1) || 'index.html';
    if (name === 'favicon.ico') {
      // Asked for by the browser itself, not by the page.
      res.writeHead(204, headers).end();
      return;
    }
    const file = path.join(folder, name);
    if (req.method !== 'GET' || path.dirname(file) !== folder) {
      res.writeHead(404, headers).end();
      return;
    }
    try {
      const body = await fs.readFile(file);
      headers['Content-Type'] = TYPES[path.extname(file)] || 'application/octet-stream';
      res.writeHead(200, headers).end(body);
    } catch {
      res.writeHead(404, headers).end();
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const {port} = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

module.exports = {startPageServer};
