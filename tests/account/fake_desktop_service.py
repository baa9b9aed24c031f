#!/usr/bin/env python3
"""A stand-in for the maker's desktop service: HTTPS on 127.0.0.1 with a test CA made at start, every request
recorded, answers from tables that a test sets through control paths under /__.

Prints one JSON line {"port": N, "ca": "<pem path>"} once it listens, then serves until stdin closes.

Sign-in for real: /requests keeps the state, redirect and challenge; /authorize?req=N plays the vendor page (a 302
to the redirect with code and state, or error=access_denied, or a page that goes nowhere); /exchange checks the PKCE
verifier against the challenge and takes each code once; /refresh takes known refresh tokens and rotates them.
"""
import base64
import hashlib
import http.server
import json
import os
import secrets
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse


def make_pki(folder):
    def run(*args):
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = os.path.join(folder, "server.key"), os.path.join(folder, "server.csr"), os.path.join(folder, "server.pem")
    ext = os.path.join(folder, "server.ext")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2",
        "-subj", "/CN=Qova Tessel test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem,
        "-days", "2", "-extfile", ext)
    return ca_pem, pem, key


def challenge_of(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.log = []
        self.scripts = {}  # path -> list of {"status", "body", "delay"} answers, used first
        self.reset_config()

    def reset_config(self):
        self.config = {
            "authorize": "approve",  # approve | deny | nothing
            "expires_in": 3600,
            "refresh_delay": 0.0,
            "user": {"id": "u-1", "name": "Ada Example", "email": "ada@example.com", "image": "https://example.com/a.png"},
            "organizations": [{"id": "org-1", "name": "Example Org", "slug": "example",
                               "teams": [{"id": "team-a", "name": "Team A", "role": "owner"},
                                         {"id": "team-b", "name": "Team B", "role": "member"}]}],
            "remote_input_enabled": True,
            "ice": None,
        }
        self.requests = {}
        self.codes = {}
        self.access = {}
        self.refresh = {}


STATE = State()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=None, headers=None):
        data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if body is not None and not (headers and "Content-Type" in headers):
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/__"):
            return self.control(url.path, raw)
        with STATE.lock:
            STATE.log.append({"method": method, "path": url.path, "query": url.query,
                              "headers": {k.lower(): v for k, v in self.headers.items()},
                              "body": raw.decode("utf-8", "replace")})
            script = STATE.scripts.get(url.path)
            scripted = script.pop(0) if script else None
        if scripted is not None:
            if scripted.get("delay"):
                time.sleep(scripted["delay"])
            body = scripted.get("body")
            if isinstance(body, str):
                return self.answer(scripted["status"], body.encode(), {"Content-Type": scripted.get("type", "text/html")})
            return self.answer(scripted["status"], body)
        body = json.loads(raw) if raw else None
        route = {
            "/api/desktop-auth/requests": self.requests_route,
            "/api/desktop-auth/exchange": self.exchange_route,
            "/api/desktop-auth/refresh": self.refresh_route,
            "/api/desktop-auth/revoke": lambda b: self.answer(200, {"ok": True}),
            "/api/desktop/tessel/context": self.context_route,
            "/api/desktop/tessel/remote-input/status": self.status_route,
            "/api/desktop/tessel/remote-input/ice": self.ice_route,
            "/authorize": self.authorize_route,
        }.get(url.path)
        if route is None:
            return self.answer(404, {"error": {"code": "NOT_FOUND", "message": "No such endpoint."}})
        route(body)

    def control(self, path, raw):
        with STATE.lock:
            if path == "/__log":
                return self.answer(200, STATE.log)
            value = json.loads(raw) if raw else {}
            if path == "/__script":
                STATE.scripts.setdefault(value["path"], []).extend(value["answers"])
            elif path == "/__config":
                STATE.config.update(value)
            elif path == "/__reset":
                STATE.log.clear()
                STATE.scripts.clear()
                STATE.reset_config()
            elif path == "/__tokens":
                return self.answer(200, {"access": list(STATE.access), "refresh": list(STATE.refresh)})
        self.answer(200, {"ok": True})

    def bearer(self):
        value = self.headers.get("Authorization") or ""
        token = value[len("Bearer "):] if value.startswith("Bearer ") else None
        with STATE.lock:
            return token if token in STATE.access else None

    def issue(self):
        access, refresh = "at-" + secrets.token_urlsafe(18), "rt-" + secrets.token_urlsafe(18)
        STATE.access[access] = True
        STATE.refresh[refresh] = True
        return access, refresh

    def requests_route(self, body):
        with STATE.lock:
            number = str(len(STATE.requests) + 1)
            STATE.requests[number] = body
        port = self.server.server_address[1]
        self.answer(200, {"authorizeUrl": "https://127.0.0.1:%d/authorize?req=%s" % (port, number)})

    def authorize_route(self, _):
        number = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("req", [""])[0]
        with STATE.lock:
            request = STATE.requests.get(number)
            mode = STATE.config["authorize"]
            code = "code-" + secrets.token_urlsafe(12)
            if request:
                STATE.codes[code] = request
        if not request or mode == "nothing":
            return self.answer(200, b"<!doctype html><title>Sign in</title><p>Waiting.</p>", {"Content-Type": "text/html"})
        query = {"state": request["state"]}
        if mode == "deny":
            query["error"] = "access_denied"
        else:
            query["code"] = code
        location = request["redirectUri"] + "?" + urllib.parse.urlencode(query)
        self.answer(302, b"", {"Location": location, "Content-Type": "text/html"})

    def exchange_route(self, body):
        with STATE.lock:
            request = STATE.codes.pop(body.get("code"), None)
            config = dict(STATE.config)
        if request is None or challenge_of(body.get("codeVerifier", "")) != request["codeChallenge"]:
            return self.answer(400, {"error": {"code": "INVALID_GRANT", "message": "The sign-in code was not accepted."}})
        with STATE.lock:
            access, refresh = self.issue()
        orgs = [{k: v for k, v in org.items() if k != "teams"} for org in config["organizations"]]
        self.answer(200, {"accessToken": access, "refreshToken": refresh, "expiresIn": config["expires_in"],
                          "user": config["user"], "organizations": orgs})

    def refresh_route(self, body):
        with STATE.lock:
            delay = STATE.config["refresh_delay"]
        if delay:
            time.sleep(delay)
        with STATE.lock:
            known = STATE.refresh.pop(body.get("refreshToken"), None)
            if not known:
                return self.answer(401, {"error": {"code": "UNAUTHORIZED"}})
            access, refresh = self.issue()
            expires_in = STATE.config["expires_in"]
        self.answer(200, {"accessToken": access, "refreshToken": refresh, "expiresIn": expires_in})

    def context_route(self, _):
        if self.bearer() is None or self.headers.get("x-tauri-access-token") != self.bearer():
            return self.answer(401, {"error": {"code": "UNAUTHORIZED", "message": "The access token was refused."}})
        with STATE.lock:
            orgs = STATE.config["organizations"]
        self.answer(200, {"organizations": orgs})

    def team_checked(self):
        if self.bearer() is None:
            self.answer(401, {"error": {"code": "UNAUTHORIZED", "message": "The access token was refused."}})
            return False
        return True

    def status_route(self, _):
        if self.team_checked():
            with STATE.lock:
                enabled = STATE.config["remote_input_enabled"]
            self.answer(200, {"enabled": enabled, "plan": "team"})

    def ice_route(self, _):
        if self.team_checked():
            with STATE.lock:
                ice = STATE.config["ice"]
            self.answer(200, ice)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    # The test CA lives only as long as the service: the folder goes when standard input ends (the test closes it,
    # or the test process is gone) and on SIGTERM.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with tempfile.TemporaryDirectory(prefix="tessel-fake-service-") as folder:
        ca, cert, key = make_pki(folder)
        server = Server(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        print(json.dumps({"port": server.server_address[1], "ca": ca}), flush=True)
        sys.stdin.read()
        server.shutdown()


if __name__ == "__main__":
    main()
