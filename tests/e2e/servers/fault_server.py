"""A static HTTPS file server whose answers can be broken on purpose.

Serves a release tree (releases/, manifests/, objects/ ...) like an ordinary
static host: HTTP/1.1 keep-alive, Content-Length on every answer, single
byte ranges ("bytes=N-", "bytes=N-M", "bytes=-N") answered with 206, an
unsatisfiable range with 416. Faults are attached at run time to URL paths
(shell-style patterns such as "objects/*") and are applied to the matching
requests, optionally only for the first N of them. Every request is recorded
with its Range header, status and the body bytes actually written, so tests
can tell what a client fetched.

Standard library only; runs in a thread of the test process:

    server = FaultServer(tree, cert_file, key_file)
    server.start()
    server.set_fault("objects/*", "status", code=503, times=2)
    ... run the client against server.base_url ...
    assert server.bytes_served("objects/" + digest) == size
    server.stop()
"""

from __future__ import annotations

import dataclasses
import fnmatch
import http.server
import os
import re
import socket
import ssl
import struct
import threading
import time
import urllib.parse
from typing import Optional

BLOCK = 65536

# Fault kinds and the parameters each one takes.
FAULT_KINDS = {
    # Answer with this status and a short body instead of the file.
    "status": {"code"},
    # Answer 200 with the whole file even when a range was asked for.
    "ignore_range": set(),
    # Answer 206 for a range starting elsewhere than asked: the bytes from
    # `start` (default: requested start + 1, or 0 when that is past the end),
    # labelled truthfully in Content-Range.
    "wrong_range_start": {"start"},
    # Answer 206 for the asked range, but with this Content-Range text
    # (default "bytes x-<last>/<size>"; "{first}", "{last}", "{size}" expand).
    "malformed_range": {"content_range"},
    # Promise the full length, send `after` body bytes (default: half), then
    # close the connection.
    "truncate": {"after"},
    # Promise the real length, send the body and `extra` more bytes
    # (default 16), then close the connection unless keep_open is true.
    "overlong": {"extra", "keep_open"},
    # Send the body at about `rate` bytes per second (default 1024).
    "slow": {"rate"},
    # Send `after` body bytes (default: half), then reset the connection (RST).
    "reset": {"after"},
}


@dataclasses.dataclass
class Request:
    """One request as the server saw it."""

    path: str  # URL path without the leading "/" and without the query
    target: str  # the request target exactly as received
    method: str
    range: Optional[str]  # the Range header, None when absent
    headers: dict  # all request headers, names in lower case
    status: int = 0
    fault: Optional[str] = None  # the fault kind applied, None when none
    bytes_sent: int = 0  # body bytes written to the connection
    complete: bool = False  # the whole promised body was written
    connection: int = 0  # id of the TCP connection (keep-alive reuse shows as equal ids)


@dataclasses.dataclass
class _Rule:
    pattern: str
    kind: str
    params: dict
    remaining: Optional[int]  # None: every matching request
    hits: int = 0


def _normalise(path: str) -> str:
    return path.lstrip("/")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "UlvenorTestServer/1.0"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - keep test output quiet
        pass

    def do_HEAD(self):
        self._serve(head=True)

    def do_GET(self):
        self._serve(head=False)

    # -- request handling -------------------------------------------------

    def _serve(self, head: bool):
        owner: FaultServer = self.server.owner
        target = self.path
        path = _normalise(urllib.parse.unquote(urllib.parse.urlsplit(target).path))
        record = Request(
            path=path,
            target=target,
            method=self.command,
            range=self.headers.get("Range"),
            headers={k.lower(): v for k, v in self.headers.items()},
            connection=owner._connection_id(self.connection),
        )
        owner._record(record)
        rule = owner._take_rule(path)
        record.fault = rule.kind if rule else None
        try:
            self._answer(owner, record, rule, head)
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            self.close_connection = True

    def _answer(self, owner, record, rule, head):
        params = rule.params if rule else {}
        if rule and rule.kind == "status":
            code = int(params.get("code", 503))
            return self._send_status(record, code, head)

        file_path = owner._resolve(record.path)
        if file_path is None:
            return self._send_status(record, 404, head)
        size = os.path.getsize(file_path)

        requested = None if (rule and rule.kind == "ignore_range") else _parse_range(record.range, size)
        if requested == "unsatisfiable":
            return self._send_status(record, 416, head, {"Content-Range": f"bytes */{size}"})

        if requested is None:
            status, first, last = 200, 0, size - 1
        else:
            status, (first, last) = 206, requested
        content_range = f"bytes {first}-{last}/{size}" if status == 206 else None

        if rule and rule.kind == "wrong_range_start":
            start = params.get("start")
            if start is None:
                start = first + 1 if first + 1 < size else 0
            status, first, last = 206, int(start), size - 1
            content_range = f"bytes {first}-{last}/{size}"
        elif rule and rule.kind == "malformed_range":
            template = params.get("content_range", "bytes x-{last}/{size}")
            status = 206
            content_range = template.format(first=first, last=last, size=size)

        length = max(0, last - first + 1)
        headers = {"Content-Type": _content_type(record.path), "Accept-Ranges": "bytes"}
        if content_range is not None:
            headers["Content-Range"] = content_range
        self._send_head(record, status, length, headers, head)
        if head:
            return
        self._send_body(owner, record, rule, file_path, first, length)

    def _send_status(self, record, code, head, extra=None):
        try:
            body = f"{code} {http.HTTPStatus(code).phrase}\n".encode()
        except ValueError:
            body = f"{code}\n".encode()
        headers = {"Content-Type": "text/plain"}
        headers.update(extra or {})
        self._send_head(record, code, len(body), headers, head)
        if not head:
            self._write(record, body, completes=True)

    def _send_head(self, record, status, length, headers, head):
        record.status = status
        record.complete = head or length == 0  # nothing more to send
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(length))
        self.end_headers()

    def _send_body(self, owner, record, rule, file_path, first, length):
        kind = rule.kind if rule else None
        params = rule.params if rule else {}
        stop_after = length
        if kind in ("truncate", "reset"):
            stop_after = min(length, int(params.get("after", length // 2)))
        rate = int(params.get("rate", 1024)) if kind == "slow" else None

        with open(file_path, "rb") as source:
            source.seek(first)
            left = stop_after
            while left > 0:
                step = min(BLOCK, left)
                if rate is not None:
                    step = min(step, max(1, rate // 10))
                data = source.read(step)
                if not data:
                    break
                left -= len(data)
                self._write(record, data, completes=(left == 0 and stop_after == length))
                if rate is not None:
                    time.sleep(len(data) / rate)

        if kind == "truncate":
            self._drop_connection(abortive=False)
        elif kind == "reset":
            self._drop_connection(abortive=True)
        elif kind == "overlong":
            self._write(record, b"X" * int(params.get("extra", 16)), count=False)
            if not params.get("keep_open", False):
                self._drop_connection(abortive=False)

    def _write(self, record, data, count=True, completes=False):
        # Counted before the bytes leave, so a client that has them never
        # sees a counter that lags behind; undone when the write fails.
        lock = self.server.owner._lock
        if count:
            with lock:
                record.bytes_sent += len(data)
                record.complete = record.complete or completes
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except BaseException:
            if count:
                with lock:
                    record.bytes_sent -= len(data)
                    record.complete = False
            raise

    def _drop_connection(self, abortive):
        """Ends the connection without a TLS close_notify: with a FIN after
        what was sent, or (abortive) with a reset."""
        self.close_connection = True
        sock = self.connection
        try:
            if abortive:
                # Let the bytes already written reach the client first, then
                # linger 0 turns the final close into an RST.
                time.sleep(0.2)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def _parse_range(header: Optional[str], size: int):
    """(first, last) for one satisfiable byte range; "unsatisfiable"; or None
    when there is no usable Range header (then the whole file is sent)."""
    if header is None:
        return None
    match = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", header)
    if not match or (match.group(1) == "" and match.group(2) == ""):
        return None  # multiple ranges or bad syntax: ignore, as servers may
    first_text, last_text = match.groups()
    if first_text == "":
        suffix = int(last_text)
        if suffix == 0:
            return "unsatisfiable"
        return (max(0, size - suffix), size - 1) if size else "unsatisfiable"
    first = int(first_text)
    last = int(last_text) if last_text else size - 1
    if last_text and last < first:
        return None
    if first >= size:
        return "unsatisfiable"
    return (first, min(last, size - 1))


def _content_type(path: str) -> str:
    return "application/json" if path.endswith(".json") else "application/octet-stream"


class _TlsThreadingServer(http.server.ThreadingHTTPServer):
    """Accepts plain TCP and does the TLS handshake in the connection's own
    thread, so one stalled client cannot block the accept loop."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, owner, context):
        self.owner = owner
        self.context = context
        self._next_connection = 0
        self._connection_lock = threading.Lock()
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.address_family = family
        super().__init__(address, _Handler)

    def process_request_thread(self, request, client_address):
        try:
            request.settimeout(30)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            self.shutdown_request(request)
            return
        with self._connection_lock:
            self._next_connection += 1
            connection_id = self._next_connection
        self.owner._track(tls, connection_id)
        try:
            _Handler(tls, client_address, self)
        except Exception:
            pass
        finally:
            self.owner._untrack(tls)
            try:
                if tls.fileno() >= 0:
                    tls.close()
            except OSError:
                pass


class FaultServer:
    """HTTPS static server for one release tree, with injectable faults.

    base_url        "https://localhost:PORT/" (always with a trailing "/")
    set_fault(pattern, kind, times=None, **params)
                    attach a fault (see FAULT_KINDS) to the paths matching the
                    shell pattern (relative to the tree, e.g. "objects/*" or
                    "releases/stable.json"); times=N applies it to the next N
                    matching requests only, then they succeed again. Setting a
                    fault for a pattern that already has one replaces it.
    clear_faults(pattern=None)
    down() / up()   close / reopen the listening port (same port number);
                    down() also drops the connections that are open
    requests(path=None), bytes_served(path), request_count(path), reset_counters()
    fault_hits(pattern)  how many requests a fault was applied to
    """

    def __init__(self, tree_dir, cert_file, key_file, host="127.0.0.1", port=0):
        self.tree_dir = os.path.realpath(tree_dir)
        self.host = host
        self._lock = threading.Lock()
        self._rules: list[_Rule] = []
        self._requests: list[Request] = []
        self._open: dict = {}  # TLS socket -> connection id
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.minimum_version = ssl.TLSVersion.TLSv1_2
        self._context.load_cert_chain(cert_file, key_file)
        self._server = None
        self._thread = None
        self.port = port

    # -- life cycle ---------------------------------------------------------

    @property
    def base_url(self) -> str:
        return f"https://localhost:{self.port}/"

    def url(self, path: str) -> str:
        return self.base_url + _normalise(path)

    def start(self):
        if self._server is not None:
            return self
        self._server = _TlsThreadingServer((self.host, self.port), self, self._context)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name=f"fault-server-{self.port}", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is None:
            return
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
        self._server = None
        self._thread = None
        self._drop_open_connections()

    def down(self):
        """Closes the port: new connections are refused, open ones are cut."""
        self.stop()

    def up(self):
        """Listens again on the same port."""
        return self.start()

    @property
    def is_up(self) -> bool:
        return self._server is not None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- faults ---------------------------------------------------------------

    def set_fault(self, pattern: str, kind: str, times: Optional[int] = None, **params):
        if kind not in FAULT_KINDS:
            raise ValueError(f"unknown fault kind {kind!r}; known: {sorted(FAULT_KINDS)}")
        unknown = set(params) - FAULT_KINDS[kind]
        if unknown:
            raise ValueError(f"fault {kind!r} takes no parameter(s) {sorted(unknown)}")
        if kind == "status" and "code" not in params:
            raise ValueError("fault 'status' needs code=")
        pattern = _normalise(pattern)
        with self._lock:
            self._rules = [r for r in self._rules if r.pattern != pattern]
            self._rules.append(_Rule(pattern, kind, params, times))

    def clear_faults(self, pattern: Optional[str] = None):
        with self._lock:
            if pattern is None:
                self._rules = []
            else:
                pattern = _normalise(pattern)
                self._rules = [r for r in self._rules if r.pattern != pattern]

    def fault_hits(self, pattern: str) -> int:
        pattern = _normalise(pattern)
        with self._lock:
            return sum(r.hits for r in self._rules if r.pattern == pattern)

    # -- counters -------------------------------------------------------------

    def requests(self, path: Optional[str] = None) -> list:
        """Copies of the recorded requests, oldest first; only those for path
        (exact, relative to the tree) when given."""
        with self._lock:
            chosen = [r for r in self._requests if path is None or r.path == _normalise(path)]
            return [dataclasses.replace(r, headers=dict(r.headers)) for r in chosen]

    def bytes_served(self, path: str) -> int:
        """Body bytes written for path over all its requests."""
        return sum(r.bytes_sent for r in self.requests(path))

    def request_count(self, path: str) -> int:
        return len(self.requests(path))

    def reset_counters(self):
        with self._lock:
            self._requests = []

    # -- used by the handler ----------------------------------------------------

    def _record(self, request: Request):
        with self._lock:
            self._requests.append(request)

    def _take_rule(self, path: str) -> Optional[_Rule]:
        with self._lock:
            for rule in self._rules:
                if rule.remaining == 0 or not fnmatch.fnmatchcase(path, rule.pattern):
                    continue
                if rule.remaining is not None:
                    rule.remaining -= 1
                rule.hits += 1
                return rule
        return None

    def _resolve(self, path: str) -> Optional[str]:
        if path == "" or "\\" in path or "\0" in path:
            return None
        parts = path.split("/")
        if any(part in ("", ".", "..") for part in parts):
            return None
        candidate = os.path.realpath(os.path.join(self.tree_dir, *parts))
        if not candidate.startswith(self.tree_dir + os.sep) or not os.path.isfile(candidate):
            return None
        return candidate

    def _track(self, sock, connection_id):
        with self._lock:
            self._open[sock] = connection_id

    def _untrack(self, sock):
        with self._lock:
            self._open.pop(sock, None)

    def _connection_id(self, sock) -> int:
        with self._lock:
            return self._open.get(sock, 0)

    def _drop_open_connections(self):
        with self._lock:
            open_now = list(self._open)
        for sock in open_now:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
