#!/usr/bin/env python3
"""Download-link service for bench/run.sh.

Usage: link_service.py ROOT BASE_URL CERT KEY API_KEY

Listens on 127.0.0.1 (a free port) over TLS, HTTP/1.1 with keep-alive, and
prints "listening on PORT". Each POST /v3/get-s3-link with the header
"Authorization: Bearer API_KEY" and the body {"path": KEY} is answered with
{"success":true,"data":{"download_url":"BASE_URL/KEY"}} when ROOT/KEY is a
file, and with 404 otherwise; a wrong key gets 401. Exits when its standard
input reaches end of file or on SIGTERM.
"""

import json
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import loopback_service  # noqa: E402


class Handler(loopback_service.Handler):
    def answer(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        srv = self.server
        if self.path != "/v3/get-s3-link":
            return self.answer(404)
        if self.headers.get("Authorization") != srv.expected_auth:
            return self.answer(401, b'{"success":false,"error":"unauthorized"}')
        try:
            key = json.loads(body)["path"]
        except (ValueError, KeyError, TypeError):
            return self.answer(400, b'{"success":false,"error":"bad request"}')
        if ".." in key.split("/") or not os.path.isfile(os.path.join(srv.root, key)):
            return self.answer(404, b'{"success":false,"error":"not found"}')
        url = f"{srv.base_url}/{key}"
        self.answer(200, json.dumps({"success": True, "data": {"download_url": url}},
                                    separators=(",", ":")).encode())


class Server(loopback_service.Server):
    # MAX_WORKERS clients connect at once; socketserver's backlog of 5 would
    # drop their SYNs and measure retransmission timers instead.
    request_queue_size = 4096


def main():
    root, base_url, cert, key, api_key = sys.argv[1:6]
    server = Server(("127.0.0.1", 0), Handler)
    server.root = root
    server.base_url = base_url
    server.expected_auth = f"Bearer {api_key}"
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    loopback_service.serve(server, cert, key)


if __name__ == "__main__":
    main()
