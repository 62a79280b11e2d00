"""Debian's nginx serving a release tree over HTTPS, as a production static
host would (sendfile, byte ranges, keep-alive), in the foreground with all its
files in a private directory."""

from __future__ import annotations

import dataclasses
import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable, Optional

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

# The connection number and its request count show keep-alive reuse; the Range
# header comes last because it is the only field that may hold spaces.
LOG_FORMAT = "$request_uri $status $body_bytes_sent $connection $connection_requests $http_range"


@dataclasses.dataclass(frozen=True)
class LogEntry:
    uri: str  # the request target as sent, with the leading "/"
    status: int
    bytes_sent: int  # body bytes nginx sent
    range: Optional[str]  # the Range header, None when absent
    connection: int
    connection_requests: int

    @property
    def path(self) -> str:
        """The target relative to the tree (no leading "/", no query)."""
        return self.uri.split("?", 1)[0].lstrip("/")


class AccessLog:
    """Reader of the server's access log.

    entries(path=None)         all entries so far, oldest first (only those
                               for a tree-relative path when given)
    bytes_sent(path)           body bytes sent for path over all requests
    wait_for(count, timeout=10) waits until at least count entries exist (nginx
                               logs a request when it has finished it) and
                               returns entries()
    """

    def __init__(self, path: Path):
        self.file = path

    def entries(self, path: Optional[str] = None) -> list:
        try:
            lines = self.file.read_text(encoding="utf-8", errors="replace").splitlines()
        except FileNotFoundError:
            return []
        parsed = [entry for entry in map(_parse_line, lines) if entry is not None]
        if path is not None:
            wanted = path.lstrip("/")
            parsed = [entry for entry in parsed if entry.path == wanted]
        return parsed

    def bytes_sent(self, path: str) -> int:
        return sum(entry.bytes_sent for entry in self.entries(path))

    def wait_for(self, count: int, timeout: float = 10) -> list:
        return _poll(lambda: len(self.entries()) >= count, timeout, self.entries)


def _parse_line(line: str) -> Optional[LogEntry]:
    fields = line.split(" ", 5)
    if len(fields) != 6:
        return None
    uri, status, sent, connection, requests, range_header = fields
    return LogEntry(uri, int(status), int(sent), None if range_header == "-" else range_header,
                    int(connection), int(requests))


def _poll(ready: Callable[[], bool], timeout: float, result: Callable):
    deadline = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > deadline:
            break
        time.sleep(0.05)
    return result()


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _ipv6_loopback_usable(port: int) -> bool:
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", port))
        return True
    except OSError:
        return False


def _config(work: Path, tree: Path, port: int, ipv6: bool, cert: Path, key: Path) -> str:
    user = "user root root;" if os.geteuid() == 0 else ""  # workers must read the test's private temp dirs
    listen_v6 = f"listen [::1]:{port} ssl;" if ipv6 else ""
    temp = work / "temp"
    return f"""
daemon off;
{user}
worker_processes 2;
pid {work}/nginx.pid;
error_log {work}/error.log info;
events {{ worker_connections 512; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    types {{ application/json json; }}
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    keepalive_requests 10000;
    gzip off;
    server_tokens off;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    log_format ulvenor '{LOG_FORMAT}';
    access_log {work}/access.log ulvenor;
    server {{
        listen 127.0.0.1:{port} ssl;
        {listen_v6}
        server_name localhost;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        root {tree};
        location / {{
            autoindex off;
            try_files $uri =404;
        }}
    }}
}}
"""


class NginxServer:
    """nginx serving tree_dir at https://localhost:PORT/.

    base_url, port, log (AccessLog), error_log (Path); start(), stop().
    """

    def __init__(self, tree_dir, cert_file, key_file, work_dir: Optional[Path] = None):
        self.tree = Path(tree_dir).resolve()
        self.cert = Path(cert_file).resolve()
        self.key = Path(key_file).resolve()
        self.work = Path(work_dir or tempfile.mkdtemp(prefix="ulvenor-e2e-nginx-"))
        self.port = 0
        self.process: Optional[subprocess.Popen] = None
        self.log = AccessLog(self.work / "access.log")
        self.error_log = self.work / "error.log"

    @property
    def base_url(self) -> str:
        return f"https://localhost:{self.port}/"

    def url(self, path: str) -> str:
        return self.base_url + path.lstrip("/")

    def start(self):
        for _ in range(5):  # the chosen port can be taken before nginx binds it
            if self._try_start():
                return self
        raise RuntimeError(f"nginx did not start; see {self.error_log}:\n{self._error_tail()}")

    def _try_start(self) -> bool:
        self.port = _free_port()
        for name in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (self.work / "temp" / name).mkdir(parents=True, exist_ok=True)
        config = self.work / "nginx.conf"
        config.write_text(_config(self.work, self.tree, self.port, _ipv6_loopback_usable(self.port),
                                  self.cert, self.key))
        pid_file = self.work / "nginx.pid"
        pid_file.unlink(missing_ok=True)
        self.process = subprocess.Popen(
            [NGINX, "-p", str(self.work), "-c", str(config), "-e", str(self.error_log)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.process = None
                return False
            # nginx writes its pid file only once it holds its ports: until
            # then, whatever answers on the port (a server of a parallel
            # test that took it meanwhile) is not this one.
            if not pid_file.exists():
                time.sleep(0.05)
                continue
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        self.stop()
        return False

    def _error_tail(self) -> str:
        try:
            return "\n".join(self.error_log.read_text(errors="replace").splitlines()[-20:])
        except FileNotFoundError:
            return "(no error log)"

    def stop(self):
        if self.process is None:
            return
        self.process.terminate()  # fast shutdown of master and workers
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
