"""What the loopback HTTP services of the tests, the demo and the benchmarks
share: a quiet HTTP/1.1 handler that makes the TLS handshake on the
connection's own thread, a threading server that takes clients hanging up
in stride, and the start-up contract: "listening on PORT" on standard
output once connections are accepted, and an exit when standard input
reaches end of file, so that a service never outlives what started it.
"""

import http.server
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse


def parse_query(query):
    """The parameters of a URL query, their values percent-decoded to
    bytes."""
    params = {}
    for pair in query.split("&"):
        if not pair:
            continue
        key, _, value = pair.partition("=")
        params[key] = urllib.parse.unquote_to_bytes(value)
    return params


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        self.accepted_at = self.server.accepted_at.pop(self.client_address)
        self.requests_seen = 0
        # The handshake runs here, on the connection's own thread. Without
        # TCP_NODELAY the body, written after the head, would wait for the
        # client's delayed acknowledgement.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def arrival(self):
        """When the request now read came in and when it began, by the
        system's monotonic clock, as a dict for the request log. A request
        begins when it comes in, or, the first on its connection, when the
        connection was accepted: the client sent it then, and the handshake
        and the service's own start-up count for nothing."""
        now = time.monotonic()
        began = self.accepted_at if self.requests_seen == 0 else now
        self.requests_seen += 1
        return {"time": now, "began": began}


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # When each connection was accepted, by client address: stamped on
        # the accepting thread, before the connection's own thread starts.
        self.accepted_at = {}

    def process_request(self, request, client_address):
        self.accepted_at[client_address] = time.monotonic()
        super().process_request(request, client_address)

    def handle_error(self, request, client_address):
        # Clients hang up mid-answer on purpose (dropped or refused answers,
        # cancellations, failed TLS checks); that is no server fault.
        pass


def announce(port):
    """Prints the ready line and exits the process once standard input
    reaches end of file."""

    def exit_at_eof():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)

    threading.Thread(target=exit_at_eof, daemon=True).start()
    print(f"listening on {port}", flush=True)


def serve(server, cert=None, key=None, tickets=True):
    """Serves `server` for ever: over TLS with `cert` and `key` when given
    (without session tickets, so that every connection makes a full
    handshake, unless `tickets`), else plain HTTP."""
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        if not tickets:
            context.num_tickets = 0
            context.options |= ssl.OP_NO_TICKET
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    announce(server.server_address[1])
    server.serve_forever()
