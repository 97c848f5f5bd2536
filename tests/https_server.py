#!/usr/bin/env python3
"""HTTPS file server for the fetch tests, with scripted misbehaviour.

Usage: https_server.py ROOT CERT KEY LOG [no-tickets]
       https_server.py ROOT - - LOG

The second form serves plain HTTP, and also tunnels CONNECT requests like
a proxy.

Exits when its standard input reaches end of file, so that it never
outlives the test process that started it.

Serves the files under ROOT on 127.0.0.1 (a free port) over TLS with CERT
and KEY, honouring single byte ranges (206 + Content-Range, 416 past the
end). Prints "listening on PORT" once it accepts connections. Every request
is appended to LOG as one JSON line (method, path, version, headers, peer
port, and the times it came in and began: loopback_service.Handler.arrival)
before it is answered. With "no-tickets" it issues no TLS session
tickets, so that every connection makes a full handshake.

Query parameters script the answer (values are percent-decoded to bytes):
  status=N            answer status N with a short body (none for 1xx/204/304)
  location=URL        answer 302 to URL
  redirect=N          answer 302 to the same URL with redirect=N-1; 0 serves
  ignore_range=1      answer 200 with the whole file even to a Range request
  content_range=V     send V as the Content-Range of a 206
  no_content_range=1  send a 206 without Content-Range
  short=1             send a 206 body one byte short (consistent length)
  truncate=N          announce the whole length, send N bytes, hang up
  reset_after=N       announce the whole length, send N bytes, reset the
                      connection (TCP RST)
  stall_after=N       announce the whole length, send N bytes, send nothing
                      more until the client hangs up
  pause_after=N       announce the whole length, send N bytes, send the rest
                      once /release?key=KEY has been requested, KEY being
                      the value of pause= (1 when absent)
  close=1             close the connection after the answer
  stall=1             read the request, answer nothing until the client
                      hangs up; /await-stall answers once a stall began
  reset=1             read the request and reset the connection unanswered
  content_length=V    send V as the Content-Length (the body as it is), then
                      close the connection
  second_length=V     send a second Content-Length field V after the true one
  endless=N           answer 200 with no Content-Length and N bytes of the
                      file repeated, then close the connection
  hold=KEY            answer only once /release?key=KEY has been requested
                      (KEY 1 also by /release alone); each KEY is released
                      once for good, so a case that needs its own hold
                      takes a KEY of its own
  delay=SECONDS       wait this long before answering

A file ROOT/.script.json, if present, maps URL paths to query strings that
apply to requests for that path (the URL's own query wins): it scripts
answers for URLs that the caller cannot add a query to.
"""

import fcntl
import json
import os
import socket
import struct
import sys
import termios
import threading
import time
import urllib.parse

import loopback_service

stall_started = threading.Event()
released = set()  # keys of hold=KEY that /release let go
release_changed = threading.Condition()
log_lock = threading.Lock()


def parse_query(query):
    return {key: value.decode("latin-1")
            for key, value in loopback_service.parse_query(query).items()}


def parse_range(header, size):
    """(first, last) of a single 'bytes=a-b' range, 'unsatisfiable' or None."""
    if not header or not header.startswith("bytes="):
        return None
    first, _, last = header[len("bytes="):].partition("-")
    if not first.isdigit() or (last and not last.isdigit()):
        return None
    first = int(first)
    last = int(last) if last else size - 1
    if first >= size or last < first:
        return "unsatisfiable"
    return first, min(last, size - 1)


def scripted(root, path):
    try:
        with open(os.path.join(root, ".script.json")) as f:
            script = json.load(f)
    except FileNotFoundError:
        return {}
    return parse_query(script.get(path, ""))


class Handler(loopback_service.Handler):
    def record(self):
        entry = {
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "peer_port": self.client_address[1],
            **self.arrival(),
        }
        with log_lock, open(self.server.log_path, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def answer(self, status, body=b"", headers=(), length=None):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status >= 200 and status not in (204, 304):
            self.send_header("Content-Length",
                             str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def reset(self):
        """Hangs up with a TCP reset instead of an orderly close."""
        # A reset drops what the socket has not sent yet: wait until the
        # peer has acknowledged everything (bounded, as a safety net).
        for _ in range(5000):
            unsent = fcntl.ioctl(self.connection.fileno(), termios.TIOCOUTQ,
                                 b"\0\0\0\0")
            if struct.unpack("i", unsent)[0] == 0:
                break
            time.sleep(0.001)
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                   struct.pack("ii", 1, 0))
        # The socket closes only once its file objects are closed too.
        self.wfile.close()
        self.rfile.close()
        self.connection.close()
        self.close_connection = True

    def wait_for_hangup(self):
        self.connection.settimeout(60)
        try:
            while self.connection.recv(1):
                pass
        except OSError:
            pass
        self.close_connection = True

    def do_CONNECT(self):
        self.record()
        host, _, port = self.path.rpartition(":")
        upstream = socket.create_connection((host, int(port)))
        self.send_response(200, "Connection established")
        self.end_headers()

        def pump(source, sink):
            try:
                while data := source.recv(65536):
                    sink.sendall(data)
            except OSError:
                pass
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        back = threading.Thread(target=pump, args=(upstream, self.connection),
                                daemon=True)
        back.start()
        pump(self.connection, upstream)
        back.join()
        upstream.close()
        self.close_connection = True

    def do_POST(self):
        self.record()
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.answer(200, body)

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        params = {**scripted(self.server.root, url.path),
                  **parse_query(url.query)}

        if url.path == "/release":
            with release_changed:
                released.add(params.get("key", "1"))
                release_changed.notify_all()
            self.answer(200, b"released\n")
            return
        if "hold" in params:
            with release_changed:
                release_changed.wait_for(lambda: params["hold"] in released, 60)
        if "delay" in params:
            time.sleep(float(params["delay"]))
        if "reset" in params:
            self.reset()
            return

        if url.path == "/await-stall":
            stall_started.wait(30)
            self.answer(200, b"stalled\n")
            return
        if "stall" in params:
            stall_started.set()
            self.wait_for_hangup()
            return
        if "location" in params:
            self.answer(302, headers=[("Location", params["location"])])
            return
        if int(params.get("redirect", "0")) > 0:
            params["redirect"] = str(int(params["redirect"]) - 1)
            query = urllib.parse.urlencode(params)
            self.answer(302, headers=[("Location", f"{url.path}?{query}")])
            return
        if "status" in params:
            status = int(params["status"])
            bodiless = status < 200 or status in (204, 304)
            self.answer(status, b"" if bodiless else b"status body\n")
            return

        path = os.path.join(self.server.root, url.path.lstrip("/"))
        if not os.path.isfile(path):
            self.answer(404, b"not found\n")
            return
        with open(path, "rb") as f:
            data = f.read()

        status, body, headers = 200, data, []
        wanted = None
        if "ignore_range" not in params:
            wanted = parse_range(self.headers.get("Range"), len(data))
        if wanted == "unsatisfiable":
            self.answer(416, headers=[("Content-Range", f"bytes */{len(data)}")])
            return
        if wanted:
            first, last = wanted
            status, body = 206, data[first:last + 1]
            if "content_range" in params:
                headers.append(("Content-Range", params["content_range"]))
            elif "no_content_range" not in params:
                headers.append(("Content-Range",
                                f"bytes {first}-{last}/{len(data)}"))
            if "short" in params:
                body = body[:-1]

        if "content_length" in params or "second_length" in params:
            self.send_response(status)
            self.send_header("Content-Length",
                             params.get("content_length", str(len(body))))
            if "second_length" in params:
                self.send_header("Content-Length", params["second_length"])
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
        if "endless" in params:
            left = int(params["endless"])
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = (data or b"\0") * max(1, (1 << 20) // max(1, len(data)))
            try:
                while left > 0:
                    piece = chunk[:left]
                    self.wfile.write(piece)
                    left -= len(piece)
            except OSError:
                pass
            self.close_connection = True
            return
        for cut in ("truncate", "reset_after", "stall_after", "pause_after"):
            if cut not in params:
                continue
            sent = int(params[cut])
            self.answer(status, body[:sent], headers, length=len(body))
            self.wfile.flush()
            if cut == "pause_after":
                key = params.get("pause", "1")
                with release_changed:
                    release_changed.wait_for(lambda: key in released, 60)
                self.wfile.write(body[sent:])
            elif cut == "truncate":
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
            elif cut == "reset_after":
                self.reset()
            else:
                self.wait_for_hangup()
            return
        if "close" in params:
            headers.append(("Connection", "close"))
            self.close_connection = True
        self.answer(status, body, headers)


def main():
    root, cert, key, log_path = sys.argv[1:5]
    server = loopback_service.Server(("127.0.0.1", 0), Handler)
    server.root = root
    server.log_path = log_path
    if cert == "-":
        cert = key = None
    loopback_service.serve(server, cert, key,
                           tickets=sys.argv[5:6] != ["no-tickets"])


if __name__ == "__main__":
    main()
