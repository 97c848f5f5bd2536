#!/usr/bin/env python3
"""HTTPS stand-in for the XBRL download-link service, for the tests.

Usage: xbrl_service.py CERT KEY LOG

Exits when its standard input reaches end of file, so that it never
outlives the test process that started it.

Listens on 127.0.0.1 (a free port) over TLS with CERT and KEY and prints
"listening on PORT" once it accepts connections. Every request is appended
to LOG as one JSON line (method, path, headers, body as latin-1 text, and
the times it came in and began: loopback_service.Handler.arrival) before it
is answered. The request URL's query scripts the answer (values
percent-decoded to bytes):
  status=N     the answer's status (default 200, 307 with location)
  body=B       the answer's body (default empty)
  body_file=F  the answer's body read from the file F (wins over body)
  location=U   a redirect to U
"""

import json
import sys
import threading
import urllib.parse

import loopback_service

log_lock = threading.Lock()


class Handler(loopback_service.Handler):
    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
            **self.arrival(),
        }
        with log_lock, open(self.server.log_path, "a") as log:
            log.write(json.dumps(entry) + "\n")

        query = urllib.parse.urlsplit(self.path).query
        params = loopback_service.parse_query(query)
        location = params.get("location")
        status = int(params.get("status", b"307" if location else b"200"))
        answer = params.get("body", b"")
        if "body_file" in params:
            with open(params["body_file"], "rb") as f:
                answer = f.read()
        self.send_response(status)
        if location:
            self.send_header("Location", location.decode("latin-1"))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_POST = handle_any
    do_GET = handle_any


def main():
    cert, key, log_path = sys.argv[1:4]
    server = loopback_service.Server(("127.0.0.1", 0), Handler)
    server.log_path = log_path
    loopback_service.serve(server, cert, key)


if __name__ == "__main__":
    main()
