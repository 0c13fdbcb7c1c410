// A small stand-in for the desktop's phone gateway on 127.0.0.1: plain
// requests get the page, upgrades a phone session speaking the protocol.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { WebSocketServer } from 'ws';

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');

export class FakeGateway {
  constructor({ page, token, tabs }) {
    this.html = readFileSync(page);
    this.token = token;
    this.tabs = tabs;
    /** Every request of every phone, as { conn, msg }. */
    this.requests = [];
    this.sockets = new Set();
    this.connCount = 0;
    this.ring = new Map(); // tab id -> recent output
    this.waiters = [];
    this.videoLinks = new Map(); // link id -> socket
    this.jpeg = null; // a JPEG picture for remote frames, set by the test
    this.frameSeq = 0;
    this.diff = { files: [], isGitRepo: true };
    this.fsEnabled = false;
    this.files = new Map(); // path -> text, all in the folder /w
  }

  async start() {
    this.http = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(this.html);
    });
    this.wss = new WebSocketServer({ server: this.http });
    this.wss.on('connection', (ws) => this.session(ws));
    await new Promise((resolve) => this.http.listen(0, '127.0.0.1', resolve));
    this.port = this.http.address().port;
    return this;
  }

  async stop() {
    for (const ws of this.sockets) ws.terminate();
    this.wss.close();
    await new Promise((resolve) => this.http.close(resolve));
  }

  url() {
    return `http://127.0.0.1:${this.port}/`;
  }

  wsUrl() {
    return `ws://127.0.0.1:${this.port}`;
  }

  sessionsMsg() {
    return { engineering: {}, fsEnabled: this.fsEnabled, projects: [{ name: 'demo', path: '/w/demo' }], tabs: this.tabs, type: 'sessions' };
  }

  session(ws) {
    const conn = ++this.connCount;
    const state = { authed: false, attached: new Set() };
    ws.kovra = state;
    this.sockets.add(ws);
    ws.on('close', () => this.sockets.delete(ws));
    const send = (m) => ws.send(JSON.stringify(m));
    ws.on('message', (raw, binary) => {
      if (binary) return;
      let msg;
      try {
        msg = JSON.parse(String(raw));
      } catch {
        return;
      }
      this.requests.push({ conn, msg });
      this.notify();
      if (msg.type === 'ping') return send({ type: 'pong' });
      if (msg.type === 'hello') {
        if (msg.token !== this.token) {
          send({ message: '鉴权失败', type: 'error' });
          return ws.close();
        }
        state.authed = true;
        if (msg.kind === 'video') {
          if (msg.link) this.videoLinks.set(msg.link, ws);
          return send({ type: 'ok', what: 'hello' });
        }
        send({ type: 'ok', what: 'hello' });
        send(this.sessionsMsg());
        send({ queues: {}, type: 'queues' });
        return;
      }
      if (!state.authed) {
        send({ message: '未鉴权', type: 'error' });
        return ws.close();
      }
      switch (msg.type) {
        case 'list':
          return send(this.sessionsMsg());
        case 'listQuota':
          return send({ quota: { status: 'ok', tiers: [{ name: 'gemini-5h', resetsAt: '', utilization: 42 }] }, type: 'quota' });
        case 'history':
          return send({ messages: [{ role: 'user', text: '早前的问题' }], reqId: msg.reqId, type: 'history' });
        case 'attach': {
          state.attached.add(msg.tabId);
          const ring = this.ring.get(msg.tabId) ?? '';
          if (ring) send({ data: b64(ring), tabId: msg.tabId, type: 'data' });
          // The window's answer to the serialize event.
          return send({ data: `SNAP ${msg.tabId}\r\n${ring}`, tabId: msg.tabId, type: 'snapshot' });
        }
        case 'detach':
          state.attached.delete(msg.tabId);
          return;
        case 'input': {
          // The tab echoes what it is sent.
          const text = Buffer.from(msg.data, 'base64').toString('utf8');
          this.output(msg.tabId, text === '\r' ? '\r\n' : text);
          return;
        }
        case 'remoteList':
          return send({
            type: 'remoteWindows',
            windows: [
              { hwnd: 1001, minimized: false, process: 'editor.exe', title: '编辑器窗口' },
              { hwnd: 1002, minimized: true, process: 'mail.exe', title: '邮件' },
            ],
          });
        case 'remoteStart': {
          const video = this.videoLinks.get(msg.link);
          send({ caps: { videoChannel: !!video }, hwnd: msg.hwnd, title: '编辑器窗口', type: 'remoteMeta' });
          send({ engine: 'wgc', type: 'remoteEngine' });
          send({ codec: 'jpeg', type: 'remoteCodec' });
          if (this.jpeg) (video ?? ws).send(this.jpegFrame());
          return;
        }
        case 'listRoots':
          return send({ entries: [{ isDir: true, mtimeMs: 0, name: '/', path: '/', size: 0 }], type: 'roots' });
        case 'listDir': {
          if (msg.path === '/') return send({ entries: [{ isDir: true, mtimeMs: 0, name: 'w', path: '/w', size: 0 }], path: msg.path, type: 'dirList' });
          const entries = [...this.files].map(([path, text]) => ({ isDir: false, mtimeMs: 1767225600000, name: path.slice(3), path, size: Buffer.byteLength(text) }));
          return send({ entries, path: msg.path, type: 'dirList' });
        }
        case 'readFile': {
          const text = this.files.get(msg.path) ?? '';
          return send({ content: text, kind: 'text', mime: '', mtimeMs: 0, path: msg.path, size: Buffer.byteLength(text), type: 'fileContent' });
        }
        case 'fsDownload': {
          const bytes = Buffer.from(this.files.get(msg.path) ?? '', 'utf8');
          const half = Math.floor(bytes.length / 2);
          send({ path: msg.path, reqId: msg.reqId, size: bytes.length, type: 'dlStart' });
          send({ data: bytes.subarray(0, half).toString('base64'), path: msg.path, reqId: msg.reqId, type: 'dlChunk' });
          send({ data: bytes.subarray(half).toString('base64'), path: msg.path, reqId: msg.reqId, type: 'dlChunk' });
          return send({ path: msg.path, reqId: msg.reqId, type: 'dlEnd' });
        }
        case 'fsReadText':
          return send({ content: this.files.get(msg.path) ?? '', mtimeMs: 1767225600000, path: msg.path, type: 'fsText' });
        case 'fsWriteText':
          this.files.set(msg.path, msg.content);
          return send({ mtimeMs: 1767225600001, path: msg.path, type: 'fsSaved' });
        case 'gitDiff':
          return send({ projectPath: msg.projectPath, reqId: msg.reqId, result: this.diff, tabId: msg.tabId, type: 'gitDiff' });
        default:
      }
    });
  }

  /** A JPEG remote frame: "R", capture number, width, height, picture. */
  jpegFrame() {
    const head = Buffer.alloc(9);
    head[0] = 0x52;
    head.writeUInt32BE(++this.frameSeq, 1);
    head.writeUInt16BE(this.jpeg.width, 5);
    head.writeUInt16BE(this.jpeg.height, 7);
    return Buffer.concat([head, this.jpeg.bytes]);
  }

  /** Output of a tab: kept in its ring and sent to every attached phone. */
  output(tabId, text) {
    this.ring.set(tabId, (this.ring.get(tabId) ?? '') + text);
    for (const ws of this.sockets) {
      if (ws.kovra.attached.has(tabId)) ws.send(JSON.stringify({ data: b64(text), tabId, type: 'data' }));
    }
  }

  /** Ends every phone session without a close frame, as a lost network does. */
  dropAll() {
    for (const ws of this.sockets) ws.terminate();
  }

  /** Closes every phone session with a close frame of `code`. */
  closeAll(code) {
    for (const ws of this.sockets) ws.close(code);
  }

  notify() {
    for (const w of this.waiters.splice(0)) w();
  }

  /** Waits until `pred(requests)` holds; fails after `ms`. */
  async waitFor(pred, what, ms = 20000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const hit = pred(this.requests);
      if (hit) return hit;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}; requests: ${JSON.stringify(this.requests.map((r) => [r.conn, r.msg.type]))}`);
      await new Promise((resolve) => {
        const t = setTimeout(resolve, Math.min(left, 200));
        this.waiters.push(() => {
          clearTimeout(t);
          resolve();
        });
      });
    }
  }

  /** The requests of one connection. */
  of(conn, type) {
    return this.requests.filter((r) => r.conn === conn && (!type || r.msg.type === type)).map((r) => r.msg);
  }
}
