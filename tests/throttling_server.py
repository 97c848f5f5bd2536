#!/usr/bin/env python3
"""HTTPS file server that throttles like a public archive, for the retry
tests and bench/throttle_bench.sh.

Usage: throttling_server.py ROOT CERT KEY LOG RATE ANSWERS [CUT_EVERY]

Serves the files under ROOT on 127.0.0.1 (a free port) over TLS with CERT
and KEY, HTTP/1.1 with keep-alive, and prints "listening on PORT". Exits
when its standard input reaches end of file.

It takes at most RATE requests in any second (a sliding window of the
requests it answered with a file); a request beyond that is throttled: it
gets the next of ANSWERS in turn, a comma-separated list of
  429          429 Too Many Requests without Retry-After
  429-seconds  429 with "Retry-After: 1"
  429-date     429 with Retry-After the HTTP date one second from now
  503-seconds  503 Service Unavailable with "Retry-After: 1"
The first answer of every CUT_EVERY-th path served (0, the default: none)
announces the whole length, sends half the body and hangs up.

Every answer is appended to LOG as one JSON line once it is sent: "path",
"status", "outcome" ("complete", "cut" or "throttled") and "time" (the
system's monotonic clock).
"""

import email.utils
import json
import os
import socket
import sys
import threading
import time
from collections import deque

import loopback_service


class Handler(loopback_service.Handler):
    def log_answer(self, status, outcome):
        entry = {"path": self.path, "status": status, "outcome": outcome,
                 "time": time.monotonic()}
        with self.server.lock, open(self.server.log_path, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def throttle(self):
        """The throttling answer to send now, or None to serve."""
        srv = self.server
        with srv.lock:
            now = time.monotonic()
            while srv.taken and now - srv.taken[0] >= 1:
                srv.taken.popleft()
            if len(srv.taken) < srv.rate:
                srv.taken.append(now)
                return None
            answer = srv.answers[srv.turn % len(srv.answers)]
            srv.turn += 1
            return answer

    def cut_now(self):
        srv = self.server
        if srv.cut_every == 0:
            return False
        with srv.lock:
            if self.path in srv.seen:
                return False
            srv.seen.add(self.path)
            return len(srv.seen) % srv.cut_every == 0

    def do_GET(self):
        answer = self.throttle()
        if answer is not None:
            status = int(answer[:3])
            self.send_response(status)
            if answer.endswith("-seconds"):
                self.send_header("Retry-After", "1")
            elif answer.endswith("-date"):
                self.send_header("Retry-After", email.utils.formatdate(
                    time.time() + 1, usegmt=True))
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.log_answer(status, "throttled")
            return
        path = os.path.join(self.server.root, self.path.lstrip("/"))
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.log_answer(404, "complete")
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.cut_now():
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            self.log_answer(200, "cut")
            return
        self.wfile.write(body)
        self.log_answer(200, "complete")


def main():
    root, cert, key, log_path, rate, answers = sys.argv[1:7]
    server = loopback_service.Server(("127.0.0.1", 0), Handler)
    server.root = root
    server.log_path = log_path
    server.rate = int(rate)
    server.answers = answers.split(",")
    server.cut_every = int(sys.argv[7]) if len(sys.argv) > 7 else 0
    server.lock = threading.Lock()
    server.taken = deque()
    server.turn = 0
    server.seen = set()
    loopback_service.serve(server, cert, key)


if __name__ == "__main__":
    main()
