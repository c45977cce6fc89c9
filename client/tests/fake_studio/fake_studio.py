#!/usr/bin/python3
"""Stand-in for the Studio service: HTTP/1.1 over TLS (or plain http) on loopback.

Prints "PORT <n>" on standard output once it listens. Every request except those to the control
path is appended to the request log as one JSON line: time, connection number, method, path,
query, headers (names lower-cased) and body. Replies come from a per-path fault queue when it
holds something, else from the default handlers below.

Control (never logged):
  POST /__control/faults  {"path": "/api", "faults": [{...}, ...]}  appends faults for that path
  POST /__control/reset   forgets every queued fault
A fault is an object with any of: "status" (int), "delay" (seconds before replying), "body" (text),
"content_type", "headers" (more reply headers), "stall" (half the body, then that many seconds
of silence), "cut_body" (announce the body's length but send half of it, then close), "close"
(close the connection without replying), "chunked" (send the body with chunked encoding).
"""

import argparse
import itertools
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTROL = "/__control/"


class State:
    def __init__(self, log_path):
        self.log_path = log_path
        self.lock = threading.Lock()
        self.faults = {}
        self.connections = itertools.count(1)
        self.gets_in_flight = 0
        self.max_gets_in_flight = 0

    def get_started(self):
        with self.lock:
            self.gets_in_flight += 1
            self.max_gets_in_flight = max(self.max_gets_in_flight, self.gets_in_flight)

    def get_ended(self):
        with self.lock:
            self.gets_in_flight -= 1

    def log(self, entry):
        line = json.dumps(entry, sort_keys=True)
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def push(self, path, faults):
        with self.lock:
            self.faults.setdefault(path, []).extend(faults)

    def pop(self, path):
        with self.lock:
            queue = self.faults.get(path)
            return queue.pop(0) if queue else None

    def reset(self):
        with self.lock:
            self.faults.clear()
            self.max_gets_in_flight = 0


def rpc_result(body):
    """The default JSON-RPC answer: the method's name echoed as the result."""
    try:
        request = json.loads(body or b"null")
    except ValueError:
        request = None
    method = request.get("method") if isinstance(request, dict) else None
    handler = METHODS.get(method)
    result = handler(request.get("params")) if handler else {"method": method}
    return json.dumps({"jsonrpc": "2.0", "id": "0", "result": result}).encode()


# JSON-RPC methods with their own answers: method name -> function of the params.
METHODS = {}
# GET paths with their own answers: path (or path prefix) -> function of the split URL giving the
# body, or None for a 404.
PATHS = {}
PREFIXES = {}


def multipart_parts(content_type, body):
    """The parts of a multipart/form-data body as Python's email package reads them."""
    import email
    import email.policy
    import hashlib
    message = email.message_from_bytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body, policy=email.policy.HTTP)
    parts = []
    for part in message.iter_parts():
        data = part.get_payload(decode=True) or b""
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "headers": {k.lower(): str(v) for k, v in part.items()},
            "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest(),
            "text": data.decode("utf-8", "replace") if part.get_filename() is None else None,
        })
    return parts


def register_service(base_url, files_dir):
    """The service's methods, its sample dataset and its file paths (studio_methods.py beside this)."""
    import studio_methods
    studio_methods.register(METHODS, PATHS, PREFIXES)
    studio_methods.set_base(base_url, files_dir)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeStudio/1"

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes: without this the body waits for the
        # client's delayed acknowledgement of the headers (40 ms a reply).
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connection_number = next(self.server.state.connections)

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.state.get_started()
        try:
            self.serve()
        finally:
            self.server.state.get_ended()

    def do_POST(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def serve(self):
        state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        if url.path.startswith(CONTROL):
            return self.control(url.path[len(CONTROL):], body)
        entry = {
            "time": time.time(),
            "connection": self.connection_number,
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        if self.headers.get("Content-Type", "").startswith("multipart/"):
            entry["parts"] = multipart_parts(self.headers.get("Content-Type"), body)
        state.log(entry)
        fault = state.pop(url.path) or {}
        if fault.get("delay"):
            time.sleep(float(fault["delay"]))
        if fault.get("close"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        served = PATHS.get(url.path) or next((f for p, f in PREFIXES.items() if url.path.startswith(p)), None)
        if "body" in fault:
            payload = fault["body"].encode()
        elif url.path == "/api" and self.command == "POST":
            payload = rpc_result(body)
        elif served is not None:
            payload = served(url)
            if payload is None:
                return self.reply(404, "text/plain", b"not found", fault)
        else:
            payload = b"ok"
        content_type = fault.get("content_type", "application/json" if url.path == "/api" else "text/plain")
        self.reply(fault.get("status", 200), content_type, payload, fault)

    def reply(self, status, content_type, payload, fault):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in fault.get("headers", {}).items():
            self.send_header(name, value)
        if fault.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            end = len(payload) // 2 if fault.get("cut_body") else len(payload)
            for i in range(0, end, 1024):
                piece = payload[i:min(i + 1024, end)]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            if fault.get("cut_body"):
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if fault.get("stall"):
            # Half the body, then silence longer than the client's read time-out.
            self.wfile.write(payload[: len(payload) // 2])
            self.wfile.flush()
            time.sleep(float(fault["stall"]))
            self.close_connection = True
            return
        if fault.get("cut_body"):
            self.wfile.write(payload[: len(payload) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(payload)

    def control(self, command, body):
        state = self.server.state
        if command == "faults":
            request = json.loads(body)
            state.push(request["path"], request["faults"])
        elif command == "reset":
            state.reset()
        elif command == "stats":
            with state.lock:
                stats = {"max_gets_in_flight": state.max_gets_in_flight}
            return self.reply(200, "application/json", json.dumps(stats).encode(), {})
        else:
            return self.reply(404, "text/plain", b"unknown control", {})
        self.reply(200, "application/json", b"{}", {})


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, state, context):
        self.state = state
        self.context = context
        super().__init__(address, Handler)

    def handle_error(self, request, client_address):
        # A client that hangs up mid-reply (a time-out, a body over its limit) is part of the tests.
        pass

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a client that rejects the
        # certificate never holds up the others.
        if self.context is not None:
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        self.RequestHandlerClass(request, client_address, self)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    server = Server((args.host, 0), State(args.log), context)
    scheme = "https" if context else "http"
    register_service("%s://%s:%d" % (scheme, args.host, server.server_address[1]),
                     os.path.join(os.path.dirname(os.path.abspath(args.log)), "files"))
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
