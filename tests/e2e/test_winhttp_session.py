"""The Windows unit tests of the WinHTTP session, run under Wine against a
real nginx (trusted test CA) and a server with a self-signed certificate."""

import os
import subprocess
from pathlib import Path

import pytest

from fixtures.ca import REPO
from servers.fault_server import FaultServer


@pytest.fixture
def unit_tests_exe():
    exe = REPO / "build" / "win" / "tests" / "ulvenor_tests.exe"
    if not exe.is_file():
        pytest.skip(f"{exe} not built")
    return exe


@pytest.fixture
def untrusted_server(tmp_path):
    key, cert = tmp_path / "self.key", tmp_path / "self.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    served = tmp_path / "untrusted"
    served.mkdir()
    (served / "file").write_bytes(b"x")
    with FaultServer(served, cert, key) as server:
        yield server


def test_winhttp_session_against_real_servers(wine, nginx_server, untrusted_server, unit_tests_exe, tmp_path):
    served = tmp_path / "served"
    served.mkdir()
    server = nginx_server(served)
    code, out, err = wine.run(unit_tests_exe, ["--gtest_filter=WinHttp*"], env={
        "ULVENOR_TEST_HTTPS_URL": server.base_url,
        "ULVENOR_TEST_HTTPS_DIR": wine.windows_path(served),
        "ULVENOR_TEST_HTTPS_UNTRUSTED_URL": untrusted_server.url("file"),
    }, timeout=300)
    text = out.decode(errors="replace")
    assert code == 0, text + err.decode(errors="replace")
    # Every server test ran rather than skipping for want of a server.
    assert "SKIPPED" not in text, text
    assert untrusted_server.request_count("file") == 0
