#!/usr/bin/env python3
"""A token endpoint of the tests' own: HTTPS on 127.0.0.1 with the certificate given.

Usage: token_endpoint.py CERT KEY LOG. Prints the port on the first line of its output,
then answers POSTs to /token like an OAuth 2.0 provider and appends each request's form
as one JSON line to LOG. POST /broken answers 502 with an HTML page.
"""
import json
import ssl
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, LOG = sys.argv[1:4]

TOKENS = {"access_token": "at-1", "refresh_token": "rt-1", "id_token": "h.e30.s",
          "expires_in": 3599, "token_type": "Bearer"}
EXPIRED = {"error": "invalid_grant", "error_description": "Bad Request: the code has expired"}
REVOKED = {"error": "invalid_grant", "error_description": "Token has been expired or revoked."}


def answer(path, form):
    if path == "/broken":
        return 502, "text/html", "<html><body>Bad gateway</body></html>"
    grant = form.get("grant_type")
    if grant == "authorization_code":
        good = form.get("code") == "good-code" and form.get("code_verifier") == "verifier-1"
        return (200, None, TOKENS) if good else (400, None, EXPIRED)
    if grant == "refresh_token":
        if form.get("refresh_token") == "rt-1":
            return 200, None, {"access_token": "at-2", "expires_in": 3600, "token_type": "Bearer"}
        return 400, None, REVOKED
    return 400, None, {"error": "unsupported_grant_type"}


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8")
        form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
        with open(LOG, "a", encoding="utf-8") as log:
            log.write(json.dumps({"path": self.path, "type": self.headers.get("Content-Type"),
                                  "form": form}) + "\n")
        status, kind, reply = answer(self.path, form)
        data = (reply if kind else json.dumps(reply)).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", kind or "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
