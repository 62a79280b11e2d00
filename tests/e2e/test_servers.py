"""Checks of the test servers themselves (no bootstrapper involved): the fault
server answers each fault as documented and counts what it sent, nginx serves
ranges like a production host, and the Wine prefix trusts the test CA."""

from __future__ import annotations

import concurrent.futures
import http.client
import os
import ssl
import urllib.parse

import pytest

SIZE = 200_000
OBJECT = "objects/" + "ab" * 32


@pytest.fixture
def tree(tmp_path):
    data = os.urandom(SIZE)
    (tmp_path / "objects").mkdir()
    (tmp_path / OBJECT).write_bytes(data)
    (tmp_path / "releases").mkdir()
    (tmp_path / "releases" / "stable.json").write_text('{"signed": true}')
    (tmp_path / "secret.txt").write_text("outside")
    return tmp_path, data


@pytest.fixture
def tls(ca):
    return ssl.create_default_context(cafile=str(ca.ca_cert))


def connect(server, tls):
    parts = urllib.parse.urlsplit(server.base_url)
    assert parts.hostname == "localhost"
    return http.client.HTTPSConnection(parts.hostname, parts.port, context=tls, timeout=30)


def get(connection, path, range_header=None):
    headers = {"Accept-Encoding": "identity"}
    if range_header:
        headers["Range"] = range_header
    connection.request("GET", "/" + path, headers=headers)
    response = connection.getresponse()
    return response, response.read()


# -- fault server without faults --------------------------------------------


@pytest.mark.parametrize("range_header, status, first, last", [
    (None, 200, 0, SIZE - 1),
    ("bytes=0-", 206, 0, SIZE - 1),
    ("bytes=1000-", 206, 1000, SIZE - 1),
    ("bytes=10-19", 206, 10, 19),
    ("bytes=-100", 206, SIZE - 100, SIZE - 1),
    ("bytes=199999-", 206, SIZE - 1, SIZE - 1),
])
def test_fault_server_serves_ranges(fault_server, tree, tls, range_header, status, first, last):
    root, data = tree
    server = fault_server(root)
    response, body = get(connect(server, tls), OBJECT, range_header)
    assert response.status == status
    assert body == data[first:last + 1]
    assert int(response.getheader("Content-Length")) == len(body)
    if status == 206:
        assert response.getheader("Content-Range") == f"bytes {first}-{last}/{SIZE}"
    [record] = server.requests(OBJECT)
    assert (record.range, record.status, record.bytes_sent, record.complete) == (range_header, status, len(body), True)


def test_fault_server_refuses_missing_and_unsatisfiable(fault_server, tree, tls):
    root, _ = tree
    server = fault_server(root / "objects")
    connection = connect(server, tls)
    response, _ = get(connection, OBJECT.split("/")[1], f"bytes={SIZE}-")
    assert response.status == 416
    assert response.getheader("Content-Range") == f"bytes */{SIZE}"
    for path in ("missing", "../secret.txt", "%2e%2e/secret.txt", ""):
        response, _ = get(connection, path)
        assert response.status == 404, path


def test_fault_server_keeps_connections_alive(fault_server, tree, tls):
    root, data = tree
    server = fault_server(root)
    connection = connect(server, tls)
    for range_header in (None, "bytes=5-", None):
        response, body = get(connection, OBJECT, range_header)
        assert body == data[5 if range_header else 0:]
    records = server.requests(OBJECT)
    assert len({r.connection for r in records}) == 1
    assert server.bytes_served(OBJECT) == 2 * SIZE + SIZE - 5
    assert records[0].headers["accept-encoding"] == "identity"


def test_fault_server_handles_parallel_clients(fault_server, tree, tls):
    root, data = tree
    server = fault_server(root)
    starts = [i * 20_000 for i in range(10)]

    def fetch(start):
        return get(connect(server, tls), OBJECT, f"bytes={start}-")[1]

    with concurrent.futures.ThreadPoolExecutor(max_workers=10) as pool:
        bodies = list(pool.map(fetch, starts))
    assert bodies == [data[s:] for s in starts]
    assert server.bytes_served(OBJECT) == sum(SIZE - s for s in starts)


# -- faults -------------------------------------------------------------------


@pytest.mark.parametrize("code", [404, 416, 503])
def test_status_fault_applies_given_times_then_succeeds(fault_server, tree, tls, code):
    root, data = tree
    server = fault_server(root)
    server.set_fault("objects/*", "status", code=code, times=2)
    connection = connect(server, tls)
    statuses = [get(connection, OBJECT)[0].status for _ in range(3)]
    assert statuses == [code, code, 200]
    assert server.fault_hits("objects/*") == 2
    assert [r.fault for r in server.requests(OBJECT)] == ["status", "status", None]
    assert get(connection, "releases/stable.json")[0].status == 200  # pattern does not match


def test_fault_can_be_cleared(fault_server, tree, tls):
    root, _ = tree
    server = fault_server(root)
    server.set_fault("releases/stable.json", "status", code=404)
    connection = connect(server, tls)
    assert get(connection, "releases/stable.json")[0].status == 404
    server.clear_faults()
    assert get(connection, "releases/stable.json")[0].status == 200


def test_ignore_range_answers_whole_file(fault_server, tree, tls):
    root, data = tree
    server = fault_server(root)
    server.set_fault(OBJECT, "ignore_range")
    response, body = get(connect(server, tls), OBJECT, "bytes=1000-")
    assert (response.status, body, response.getheader("Content-Range")) == (200, data, None)
    assert server.bytes_served(OBJECT) == SIZE


@pytest.mark.parametrize("params, expected_start", [({}, 1001), ({"start": 0}, 0)])
def test_wrong_range_start_labels_what_it_sends(fault_server, tree, tls, params, expected_start):
    root, data = tree
    server = fault_server(root)
    server.set_fault(OBJECT, "wrong_range_start", **params)
    response, body = get(connect(server, tls), OBJECT, "bytes=1000-")
    assert response.status == 206
    assert response.getheader("Content-Range") == f"bytes {expected_start}-{SIZE - 1}/{SIZE}"
    assert body == data[expected_start:]


@pytest.mark.parametrize("params, header", [
    ({}, f"bytes x-{SIZE - 1}/{SIZE}"),
    ({"content_range": "items {first}-{last}/{size}"}, f"items 100-{SIZE - 1}/{SIZE}"),
])
def test_malformed_range_sends_given_header(fault_server, tree, tls, params, header):
    root, data = tree
    server = fault_server(root)
    server.set_fault(OBJECT, "malformed_range", **params)
    response, body = get(connect(server, tls), OBJECT, "bytes=100-")
    assert (response.status, response.getheader("Content-Range"), body) == (206, header, data[100:])


def test_truncate_closes_before_promised_length_and_resume_fetches_rest(fault_server, tree, tls):
    root, data = tree
    server = fault_server(root)
    server.set_fault(OBJECT, "truncate", times=1, after=5000)
    connection = connect(server, tls)
    connection.request("GET", "/" + OBJECT)
    response = connection.getresponse()
    assert int(response.getheader("Content-Length")) == SIZE
    with pytest.raises(http.client.IncompleteRead) as failure:
        response.read()
    assert failure.value.partial == data[:5000]
    response, rest = get(connect(server, tls), OBJECT, "bytes=5000-")
    assert (response.status, rest) == (206, data[5000:])
    assert [(r.range, r.bytes_sent, r.complete) for r in server.requests(OBJECT)] == [
        (None, 5000, False), ("bytes=5000-", SIZE - 5000, True)]
    assert server.bytes_served(OBJECT) == SIZE


def test_overlong_sends_more_than_promised(fault_server, tree, tls):
    root, _ = tree
    (root / "small").write_bytes(b"0123456789")
    server = fault_server(root)
    server.set_fault("small", "overlong", extra=7)
    connection = connect(server, tls)
    connection.request("GET", "/small")
    response = connection.getresponse()
    assert response.getheader("Content-Length") == "10"
    raw = response.fp.read()  # everything up to the close, past the promised length
    assert raw == b"0123456789" + b"X" * 7
    assert server.bytes_served("small") == 10


def test_overlong_keep_open_leaves_junk_on_the_connection(fault_server, tree, tls):
    root, _ = tree
    (root / "small").write_bytes(b"0123456789")
    server = fault_server(root)
    server.set_fault("small", "overlong", extra=7, keep_open=True)
    connection = connect(server, tls)
    assert get(connection, "small")[1] == b"0123456789"
    with pytest.raises(http.client.HTTPException):
        get(connection, "small")


def test_slow_drip_delivers_the_body(fault_server, tree, tls):
    root, _ = tree
    (root / "drip").write_bytes(bytes(range(256)) * 4)
    server = fault_server(root)
    server.set_fault("drip", "slow", rate=4096)
    response, body = get(connect(server, tls), "drip")
    assert (response.status, body) == (200, bytes(range(256)) * 4)
    [record] = server.requests("drip")
    assert (record.fault, record.bytes_sent, record.complete) == ("slow", 1024, True)


def test_reset_aborts_the_connection(fault_server, tree, tls):
    root, _ = tree
    server = fault_server(root)
    server.set_fault(OBJECT, "reset", after=3000)
    connection = connect(server, tls)
    connection.request("GET", "/" + OBJECT)
    response = connection.getresponse()
    with pytest.raises((ConnectionResetError, ssl.SSLError, http.client.IncompleteRead)):
        response.read()
    [record] = server.requests(OBJECT)
    assert (record.fault, record.bytes_sent, record.complete) == ("reset", 3000, False)


def test_down_closes_the_port_and_up_reopens_it(fault_server, tree, tls):
    root, data = tree
    server = fault_server(root)
    port = server.port
    server.down()
    with pytest.raises(ConnectionRefusedError):
        get(connect(server, tls), OBJECT)
    server.up()
    assert server.port == port
    assert get(connect(server, tls), OBJECT)[1] == data


def test_unknown_fault_is_rejected(fault_server, tree):
    server = fault_server(tree[0])
    with pytest.raises(ValueError):
        server.set_fault("x", "explode")
    with pytest.raises(ValueError):
        server.set_fault("x", "truncate", code=5)


# -- nginx ---------------------------------------------------------------------


def test_nginx_serves_whole_files_and_ranges(nginx_server, tree, tls):
    root, data = tree
    server = nginx_server(root)
    connection = connect(server, tls)
    cases = [(None, 200, data), ("bytes=1000-", 206, data[1000:]), (f"bytes={SIZE}-", 416, None)]
    for range_header, status, expected in cases:
        response, body = get(connection, OBJECT, range_header)
        assert response.status == status
        if expected is not None:
            assert body == expected
            assert int(response.getheader("Content-Length")) == len(expected)
    assert response.getheader("Content-Range") == f"bytes */{SIZE}"
    response, _ = get(connection, "missing")
    assert response.status == 404

    entries = server.log.wait_for(4)
    assert [(e.path, e.status, e.range) for e in entries] == [
        (OBJECT, 200, None), (OBJECT, 206, "bytes=1000-"), (OBJECT, 416, f"bytes={SIZE}-"), ("missing", 404, None)]
    assert [e.bytes_sent for e in entries[:2]] == [SIZE, SIZE - 1000]
    assert len({e.connection for e in entries}) == 1  # keep-alive
    assert server.log.bytes_sent(OBJECT) == SIZE + SIZE - 1000 + entries[2].bytes_sent


def test_nginx_answers_content_range_for_resume(nginx_server, tree, tls):
    root, data = tree
    server = nginx_server(root)
    response, body = get(connect(server, tls), OBJECT, "bytes=150000-")
    assert response.getheader("Content-Range") == f"bytes 150000-{SIZE - 1}/{SIZE}"
    assert body == data[150000:]


# -- Wine -----------------------------------------------------------------------

WINHTTP_PROBE = r"""
var request = new ActiveXObject("WinHttp.WinHttpRequest.5.1");
try {
    request.Open("GET", WScript.Arguments(0), false);
    request.Send();
    WScript.Echo("status " + request.Status + " " + request.ResponseText);
} catch (e) {
    WScript.Echo("error " + (e.number & 0xFFFF));
}
"""


def test_wine_runs_programs_and_passes_output_through(wine):
    code, out, err = wine.run("cmd", ["/c", "echo", "hello&&exit", "3"])
    assert code == 3
    assert out == b"hello\r\n"


def test_wine_winhttp_trusts_the_test_ca(wine, nginx_server, tree, tmp_path):
    root, _ = tree
    server = nginx_server(root)
    probe = tmp_path / "probe.js"
    probe.write_text(WINHTTP_PROBE)
    code, out, _ = wine.run("cscript", ["//nologo", wine.windows_path(probe), server.url("releases/stable.json")])
    assert out.strip() == b'status 200 {"signed": true}'
    assert [e.path for e in server.log.wait_for(1)] == ["releases/stable.json"]


def test_wine_winhttp_refuses_an_untrusted_certificate(wine, fault_server, tree, tmp_path):
    import subprocess
    root, _ = tree
    key, cert = tmp_path / "self.key", tmp_path / "self.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    from servers.fault_server import FaultServer
    with FaultServer(root, cert, key) as server:
        probe = tmp_path / "probe.js"
        probe.write_text(WINHTTP_PROBE)
        _, out, _ = wine.run("cscript", ["//nologo", wine.windows_path(probe), server.url("releases/stable.json")])
        assert out.startswith(b"error ")
        assert server.request_count("releases/stable.json") == 0
