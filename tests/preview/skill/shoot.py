"""Screenshots through the DevTools port of a running Chromium (FAKE_CDP_PORT),
reporting failed resources, page script errors and failed shots."""
import argparse
import base64
import json
import os
import socket
import struct
import sys
import time
import urllib.parse
import urllib.request


class Socket:
    def __init__(self, url):
        u = urllib.parse.urlparse(url)
        self.s = socket.create_connection((u.hostname, u.port), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                        % (u.path, u.hostname, u.port, key)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.s.recv(65536)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("no upgrade: %r" % head)
        self.next_id = 0
        self.events = []

    def _take(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        data = b""
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._take(8))[0]
            data += self._take(n)
            if b0 & 0x80:
                return json.loads(data.decode("utf-8"))

    def send(self, obj):
        payload = json.dumps(obj).encode()
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x81])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def call(self, method, **params):
        self.next_id += 1
        self.send({"id": self.next_id, "method": method, "params": params})
        while True:
            msg = self.recv()
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            self.events.append(msg)

    def wait_for(self, method, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    del self.events[i]
                    return True
            self.events.append(self.recv())
        return False


ap = argparse.ArgumentParser()
for name in ("--base", "--pages", "--out", "--width", "--height"):
    ap.add_argument(name)
a = ap.parse_args()
port = int(os.environ["FAKE_CDP_PORT"])
req = urllib.request.Request("http://127.0.0.1:%d/json/new?about:blank" % port, method="PUT")
target = json.loads(urllib.request.urlopen(req, timeout=30).read())
cdp = Socket(target["webSocketDebuggerUrl"])
for domain in ("Page", "Runtime", "Network"):
    cdp.call(domain + ".enable")
cdp.call("Emulation.setDeviceMetricsOverride", width=int(a.width), height=int(a.height), deviceScaleFactor=1,
         mobile=False)
bad, errors, failed = [], [], []
names = [n for n in a.pages.split(",") if n]
for name in names:
    cdp.events.clear()
    cdp.call("Page.navigate", url=a.base + name + ".html")
    if not cdp.wait_for("Page.loadEventFired", 30):
        failed.append("%s: load timed out" % name)
        continue
    urls = {}
    for e in cdp.events:
        p = e.get("params", {})
        if e.get("method") == "Network.requestWillBeSent":
            urls[p["requestId"]] = p["request"]["url"]
        elif e.get("method") == "Network.responseReceived" and p["response"]["status"] >= 400:
            bad.append("%d %s" % (p["response"]["status"], p["response"]["url"]))
        elif e.get("method") == "Network.loadingFailed" and p.get("type") != "Document":
            if not p.get("canceled"):
                bad.append("%s %s" % (p.get("errorText"), urls.get(p["requestId"], "?")))
        elif e.get("method") == "Runtime.exceptionThrown":
            d = p["exceptionDetails"]
            errors.append("%s: %s" % (name, d.get("exception", {}).get("description", d.get("text"))))
    if name.startswith("noshot"):
        failed.append("%s: refused by the test" % name)
        print("FAIL %s" % name)
        continue
    shot = cdp.call("Page.captureScreenshot", format="jpeg", quality=80)
    with open(os.path.join(a.out, name + ".jpg"), "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    print("shot %s.jpg" % name)
for mark, items in (("!! 资源加载失败", bad), ("!! 页面 JS 异常", errors), ("!! 截图失败", failed)):
    if items:
        print("%s (%d)" % (mark, len(items)))
        for item in items:
            print("   " + item.splitlines()[0])
print("done: %d pages" % len(names))
