#!/usr/bin/env python3
"""A TCP listener that never accepts: connections complete in the kernel's
backlog and then hear nothing, so every request of the program stays
pending. Prints "listening on PORT", runs until its standard input closes."""

import socket
import sys

s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4096)
print(f"listening on {s.getsockname()[1]}", flush=True)
sys.stdin.read()
