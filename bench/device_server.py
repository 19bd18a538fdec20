#!/usr/bin/env python3
"""An HTTPS device endpoint for bench/device_bench.sh: HTTP/1.1 with connections kept open, the
certificate and key given; a GET whose path ends "apps" answers with one application, any other
GET with a small JSON object, a POST to a path ending "tokenservice" with a token. Prints its
port on the first line."""
import http.server
import ssl
import sys

APPS = b'[{"id":"a1","state":"RUNNING"}]'
OBJECT = b'{"status":"ok","checks":[{"name":"disk","state":"ok"}]}'
TOKEN = b'{"token":{"id":"bench-token"}}'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.reply(APPS if self.path.rstrip("/").endswith("apps") else OBJECT)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path.endswith("tokenservice"):
            self.reply(TOKEN)
        else:
            self.reply(OBJECT)


if len(sys.argv) != 3:
    sys.exit("usage: device_server.py CERT KEY")
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
