#!/usr/bin/env python3
"""A small website that signs its visitors in with their MOX ID.

It speaks to a node's public HTTP port as a registered site does: it opens pairings (a
six-digit code the visitor types into the MOX app) and sign-ins (a moxlogin:// link), signs each
request with the callback secret, accepts only callbacks whose signature and time hold, and
checks a linked visitor's site password, sealed to the node's site key.

    demo_site.py --node http://127.0.0.1:8081 --registration registration.json --port 8090

`registration.json` is the answer the wallet got when it registered the site (platform_id,
callback_secret, network_pubkey_hex); it is read when first needed, so the site can start
before it is registered. Register the site with the callback URL
http://127.0.0.1:<port>/callback; a node calls back to loopback addresses only when started
with MOX_LOGIN_ALLOW_PRIVATE_CALLBACKS=1.

Pages: GET / (who is signed in), GET /pair (a pairing code), GET /signin (a sign-in link),
GET /status?s=<session>, POST /password {quendal_id, password}, POST /callback (the node's),
GET /events (the verified callbacks as JSON).
"""

import argparse
import hashlib
import hmac
import html
import json
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from nacl.public import PublicKey, SealedBox

HMAC_HEADER = "X-Mox-Callback-Hmac"
MAX_SKEW_MS = 60_000


def now_ms():
    return int(time.time() * 1000)


class Site:
    def __init__(self, node, registration_file):
        self.node = node.rstrip("/")
        self.registration_file = registration_file
        self.platform_id = None
        self.events = []
        self.lock = threading.Lock()

    def load(self):
        """Reads the registration when it first exists, so the site can run before it does."""
        if self.platform_id:
            return
        with open(self.registration_file) as f:
            reg = json.load(f)
        self.secret = reg.get("unsealed_callback_secret") or reg["callback_secret"]
        self.network_key = PublicKey(bytes.fromhex(reg["network_pubkey_hex"]))
        self.platform_id = reg["platform_id"]

    def sign(self, body):
        return hmac.new(self.secret.encode(), body, hashlib.sha256).hexdigest()

    def call(self, path, fields):
        self.load()
        fields = dict(fields, platform_id=self.platform_id, timestamp=now_ms())
        body = json.dumps(fields, separators=(",", ":")).encode()
        request = urllib.request.Request(
            self.node + path, data=body, method="POST",
            headers={"Content-Type": "application/json", HMAC_HEADER: self.sign(body)})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return json.loads(answer.read())
        except urllib.error.HTTPError as refused:
            return json.loads(refused.read() or b"{}")

    def callback(self, body, signature):
        """The event when the callback is the node's, else None."""
        self.load()
        if not hmac.compare_digest(self.sign(body), (signature or "").lower()):
            return None
        try:
            event = json.loads(body)
        except ValueError:
            return None
        if event.get("platform_id") != self.platform_id:
            return None
        if abs(now_ms() - int(event.get("ts", 0))) > MAX_SKEW_MS:
            return None
        with self.lock:
            self.events.append(event)
        return event

    def check_password(self, quendal_id, password):
        self.load()
        sealed = SealedBox(self.network_key).encrypt(password.encode())
        return self.call("/mox-login/password-check",
                         {"quendal_id": quendal_id, "sealed_password": sealed.hex()})


def handler_for(site):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, body, kind="application/json"):
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def body(self):
            return self.rfile.read(int(self.headers.get("Content-Length") or 0))

        def do_GET(self):
            url = urllib.parse.urlparse(self.path)
            if url.path == "/pair":
                return self.answer(200, site.call("/mox-login/initiate-app", {}))
            if url.path == "/signin":
                return self.answer(200, site.call("/mox-login/challenge-create", {}))
            if url.path == "/status":
                session = urllib.parse.parse_qs(url.query).get("s", [""])[0]
                return self.answer(200, site.call("/mox-login/session-status",
                                                  {"session_id": session}))
            if url.path == "/events":
                with site.lock:
                    return self.answer(200, list(site.events))
            if url.path == "/":
                with site.lock:
                    last = site.events[-1] if site.events else None
                who = ("Signed in: %s (%s) by %s" % (html.escape(last["quendal_id"]),
                                                     html.escape(last.get("palm_name", "")),
                                                     html.escape(last["event"]))
                       if last else "Nobody is signed in.")
                page = ("<!doctype html><title>MOX Login demo</title><h1>MOX Login demo</h1>"
                        "<p>%s</p><p><a href='/pair'>Pair my MOX ID</a> · "
                        "<a href='/signin'>Sign in with MOX</a></p>" % who)
                return self.answer(200, page.encode(), "text/html; charset=utf-8")
            return self.answer(404, {"error": "NOT_FOUND"})

        def do_POST(self):
            if self.path == "/callback":
                event = site.callback(self.body(), self.headers.get(HMAC_HEADER))
                return self.answer(200 if event else 401, {"ok": bool(event)})
            if self.path == "/password":
                try:
                    fields = json.loads(self.body())
                    return self.answer(200, site.check_password(fields["quendal_id"],
                                                                fields["password"]))
                except (ValueError, KeyError):
                    return self.answer(400, {"error": "BAD_REQUEST"})
            return self.answer(404, {"error": "NOT_FOUND"})

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--node", required=True, help="the node's public HTTP, http://host:port")
    parser.add_argument("--registration", required=True, help="the registration answer (JSON)")
    parser.add_argument("--port", type=int, default=8090)
    args = parser.parse_args()
    site = Site(args.node, args.registration)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), handler_for(site))
    print("demo site on http://127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
