// A stand-in for the local console, for testing the page without the native
// program: it serves the four page files with the placeholders filled, keeps
// the console's access rules (start link, cookie, token header, host) and
// security headers, and answers the few API calls the shell makes. Tests
// override or add API answers through `routes`.

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const webDir = path.resolve(here, '../../foundation/console/web');

export const CSP =
  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self'; " +
  "img-src 'self' data: blob:; connect-src 'self'; frame-ancestors 'none'";

const STATIC = new Map([
  ['/index.html', 'text/html; charset=utf-8'],
  ['/app.js', 'text/javascript; charset=utf-8'],
  ['/assistant.js', 'text/javascript; charset=utf-8'],
  ['/style.css', 'text/css; charset=utf-8'],
]);

function plain(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end(text + '\n');
}

export function json(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(JSON.stringify(value) + '\n');
}

function cookie(req, name) {
  for (const part of (req.headers.cookie || '').split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0 && part.slice(0, eq).trim() === name) return part.slice(eq + 1).trim();
  }
  return undefined;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// Starts a mimic console on a random loopback port.
// options: role ("center" | "base"), version, platform, onQuit.
export async function startMimic(options = {}) {
  const role = options.role || 'center';
  const platform = options.platform || 'linux';
  const version = options.version || 'v0.1.0';
  const token = crypto.randomBytes(32).toString('hex');
  const requests = [];
  // "METHOD /api/path" -> async (req, res, body) => void
  const routes = new Map();
  routes.set('GET /api/meta', (req, res) => json(res, 200, { last_email: '', role, version }));
  routes.set('POST /api/local/install', (req, res) => plain(res, 404, '404 page not found'));
  routes.set('GET /api/catalog', (req, res) => json(res, 502, { error: 'catalog unavailable' }));
  // A control center after a start without a stored operator session.
  routes.set('GET /api/cloud/session', (req, res) => json(res, 401, { error: 'not signed in' }));
  // The plugin base's status as a fresh agent reports it.
  if (role === 'base') {
    routes.set('GET /api/status', (req, res) =>
      json(res, 200, {
        peer: '12D3KooWMimic',
        version,
        config: { enabled: false, name: 'mimic', session: '', consented: 0 },
        state: 'off',
        events: [],
        plugins: [],
      }),
    );
  }

  let quitHook = options.onQuit || (() => {});

  async function serveApi(req, res, pathname) {
    if (req.headers['x-ostrel-token'] !== token) {
      json(res, 403, { error: 'local token required' });
      return;
    }
    const body = req.method === 'POST' ? await readBody(req) : '';
    requests.push({ method: req.method, path: pathname, body });
    if (pathname === '/api/local/quit' || pathname === '/api/local/show') {
      if (req.method !== 'POST') {
        res.writeHead(405);
        res.end();
        return;
      }
      json(res, 200, { ok: true });
      if (pathname === '/api/local/quit') res.on('finish', () => quitHook());
      return;
    }
    const handler = routes.get(req.method + ' ' + pathname);
    if (handler) {
      await handler(req, res, body);
      return;
    }
    plain(res, 404, '404 page not found');
  }

  function serveStatic(req, res, pathname) {
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405);
      res.end();
      return;
    }
    let clean = path.posix.normalize('/' + pathname);
    if (clean === '/') clean = '/index.html';
    const type = STATIC.get(clean);
    if (!type) {
      plain(res, 404, '404 page not found');
      return;
    }
    // Read on every request so that edits to the page show on reload.
    let data = fs.readFileSync(path.join(webDir, clean.slice(1)));
    if (clean === '/index.html') {
      data = Buffer.from(
        data.toString('utf8')
          .replaceAll('__TOKEN__', token)
          .replaceAll('__ROLE__', role)
          .replaceAll('__PLATFORM__', platform),
      );
    }
    res.writeHead(200, { 'Content-Type': type, 'Content-Length': data.length });
    res.end(req.method === 'HEAD' ? undefined : data);
  }

  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://127.0.0.1');
      if ((req.headers.host || '').split(':')[0] !== '127.0.0.1') {
        plain(res, 403, 'local host required');
        return;
      }
      const byCookie = cookie(req, 'ostrel_local') === token;
      const byHeader = req.headers['x-ostrel-token'] === token;
      if (req.method === 'GET' && url.pathname === '/' && url.searchParams.get('token') === token) {
        res.writeHead(303, {
          Location: '/',
          'Set-Cookie': `ostrel_local=${token}; Path=/; HttpOnly; SameSite=Strict`,
        });
        res.end();
        return;
      }
      if (!byCookie && !byHeader) {
        plain(res, 403, 'local token required');
        return;
      }
      res.setHeader('Cache-Control', 'no-store');
      res.setHeader('X-Content-Type-Options', 'nosniff');
      res.setHeader('Referrer-Policy', 'no-referrer');
      res.setHeader('Content-Security-Policy', CSP);
      if (url.pathname.startsWith('/api/')) await serveApi(req, res, url.pathname);
      else serveStatic(req, res, url.pathname);
    } catch (error) {
      if (!res.headersSent) plain(res, 500, String(error));
      else res.destroy();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    token,
    role,
    routes,
    requests,
    server,
    startLink: `${url}/?token=${token}`,
    set onQuit(fn) {
      quitHook = fn;
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
