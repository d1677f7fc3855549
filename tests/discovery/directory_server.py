#!/usr/bin/env python3
"""A stand-in for the public peer directory, for tests: HTTPS on 127.0.0.1.

    directory_server.py CERT KEY ROOT

Prints its port on the first line of standard output, then serves:
  /                   ROOT/index.html, read afresh on every request
  /FILE               ROOT/FILE
  /status/CODE        that status with its standard reason and a small body
  /slow?ms=N&page=P   ROOT/P (index.html) after N milliseconds (at most 60 s)
  /hold?key=K&page=P  ROOT/P (index.html) once ROOT/release-K exists (at most 60 s)
  /stall              headers announcing a body that never comes (60 s)
  /redirect           302 to /
Every request path is appended to ROOT/requests.log.
"""
import http.server
import os
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, code, body, content_type="text/html; charset=utf-8"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def page(self, name="index.html"):
        path = os.path.join(ROOT, name)
        if not os.path.isfile(path):
            self.send_body(404, b"404 page not found\n", "text/plain")
            return
        with open(path, "rb") as f:
            self.send_body(200, f.read())

    def do_GET(self):
        with open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        try:
            if url.path == "/":
                self.page()
            elif url.path.startswith("/status/"):
                self.send_body(int(url.path[len("/status/"):]), b"not here\n", "text/plain")
            elif url.path == "/slow":
                time.sleep(min(int(query.get("ms", ["1000"])[0]), 60000) / 1000.0)
                self.page(os.path.basename(query.get("page", ["index.html"])[0]))
            elif url.path == "/hold":
                # Held until the test says so, however slow the machine.
                key = os.path.basename(query.get("key", ["held"])[0])
                deadline = time.monotonic() + 60
                while not os.path.exists(os.path.join(ROOT, "release-" + key)) and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.page(os.path.basename(query.get("page", ["index.html"])[0]))
            elif url.path == "/stall":
                self.send_response(200)
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.flush()
                time.sleep(60)
            elif url.path == "/redirect":
                self.send_response(302)
                self.send_header("Location", "/")
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                self.page(os.path.basename(url.path))
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early are part of the tests


if __name__ == "__main__":
    cert, key, ROOT = sys.argv[1:4]
    server = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()
