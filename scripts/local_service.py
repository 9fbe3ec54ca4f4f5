#!/usr/bin/env python3
"""Local version and firmware service for running Korvel and for tests.

Serves, from FOLDER:
  GET /burn/ver      the text of FOLDER/ver ("1.1.0" when the file is missing)
  GET /data/C3.bin   the bytes of FOLDER/C3.bin (404 when missing)
Files are read on every request, so they can be changed while it runs.

Usage: local_service.py FOLDER [--port 8080] [--bind 127.0.0.1] [--tls CERT KEY]
With --port 0 the system picks a free port. Either way the first line on standard output is
the port number. With --tls it speaks HTTPS with the certificate CERT and its key KEY (PEM files).
"""

import argparse
import http.server
import os
import ssl
import sys

DEFAULT_VERSION = b"1.1.0"


class ServiceHandler(http.server.BaseHTTPRequestHandler):
    server_version = "KorvelLocalService/1.0"
    folder = "."

    def _read(self, name):
        try:
            with open(os.path.join(self.folder, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def _answer(self, status, body, content_type, send_body=True):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def _route(self, send_body):
        path = self.path.split("?", 1)[0]
        if path == "/burn/ver":
            body = self._read("ver")
            self._answer(200, DEFAULT_VERSION if body is None else body, "text/plain; charset=utf-8", send_body)
        elif path == "/data/C3.bin":
            body = self._read("C3.bin")
            if body is None:
                self._answer(404, b"C3.bin not found\n", "text/plain; charset=utf-8", send_body)
            else:
                self._answer(200, body, "application/octet-stream", send_body)
        else:
            self._answer(404, b"not found\n", "text/plain; charset=utf-8", send_body)

    def do_GET(self):
        self._route(send_body=True)

    def do_HEAD(self):
        self._route(send_body=False)

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))


def main(argv=None):
    parser = argparse.ArgumentParser(description="Serve /burn/ver and /data/C3.bin from a folder.")
    parser.add_argument("folder", help="folder holding 'ver' and 'C3.bin'")
    parser.add_argument("--port", type=int, default=8080, help="port to listen on; 0 lets the system pick")
    parser.add_argument("--bind", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="serve HTTPS with this certificate and key")
    args = parser.parse_args(argv)

    if not os.path.isdir(args.folder):
        parser.error("not a folder: %s" % args.folder)
    ServiceHandler.folder = os.path.abspath(args.folder)
    server = http.server.ThreadingHTTPServer((args.bind, args.port), ServiceHandler)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        # The handshake runs in each request's thread, so a client that stalls holds up no other.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
