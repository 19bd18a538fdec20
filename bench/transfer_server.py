#!/usr/bin/env python3
"""A plain HTTP endpoint for bench/transfer_bench.sh: GET of any path sends FILE whole (sendfile);
POST and PUT read the body and drop it, then answer 201; a POST to a path ending "tokenservice"
answers with a token. Prints its port on the first line."""
import http.server
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        size = os.path.getsize(FILE)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(FILE, "rb") as f:
            offset = 0
            while offset < size:
                sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, size - offset)
                if sent == 0:
                    break
                offset += sent

    def do_upload(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)
        if self.command == "POST" and self.path.endswith("tokenservice"):
            body = b'{"token":{"id":"bench-token"}}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        body = b"stored\n"
        self.send_response(201)
        self.send_header("Content-Location", self.path)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_upload
    do_PUT = do_upload


if len(sys.argv) != 2:
    sys.exit("usage: transfer_server.py FILE")
FILE = sys.argv[1]
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
