#!/usr/bin/env python3
"""A TCP listener that never accepts: connections complete in the kernel's
backlog and then hear nothing, so every request of the program stays
pending. Prints "listening on PORT", runs until its standard input closes."""

import os
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests"))
import loopback_service  # noqa: E402

s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4096)
loopback_service.announce(s.getsockname()[1])
threading.Event().wait()
