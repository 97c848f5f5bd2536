#!/usr/bin/env python3
"""Runs tests/https_server.py with a deeper listen backlog.

Usage: bench_server.py BACKLOG ROOT CERT KEY LOG

The test server inherits socketserver's listen backlog of 5. With hundreds
of clients connecting at once the kernel drops most SYNs and final ACKs
(TcpExtListenOverflows), and clients stall for seconds of TCP retransmission
or fail with "Connection timed out"; that measures the backlog, not the
client. This launcher loads the server unchanged and only raises the
backlog before it starts.
"""

import importlib.util
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "https_server", os.path.join(here, "..", "tests", "https_server.py"))
server = importlib.util.module_from_spec(spec)
spec.loader.exec_module(server)
server.Server.request_queue_size = int(sys.argv[1])
sys.argv = [sys.argv[0]] + sys.argv[2:]
server.main()
