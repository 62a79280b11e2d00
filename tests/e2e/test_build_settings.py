"""Which release key a build trusts: no build trusts the development key
unless it asks for it by name, and a build that does says so."""

import json
import subprocess

import pytest

from fixtures.ca import REPO

DEV_KEY = REPO / "tests" / "keys" / "dev-release.pub.pem"


def configure(build_dir, *settings):
    """Runs only CMake's configure step of a native build with the given -D settings."""
    command = ["cmake", "-S", str(REPO), "-B", str(build_dir), "-G", "Ninja", "-DULVENOR_TESTS=OFF"]
    command += [f"-D{setting}" for setting in settings]
    return subprocess.run(command, capture_output=True, text=True, timeout=300)


def other_public_key(tmp_path):
    private = tmp_path / "other.key.pem"
    public = tmp_path / "other.pub.pem"
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", str(private)],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "ec", "-in", str(private), "-pubout", "-out", str(public)],
                   check=True, capture_output=True)
    return public


@pytest.mark.parametrize(
    "settings, refusal",
    [
        ([], "set ULVENOR_RELEASE_PUBLIC_KEY"),
        ([f"ULVENOR_RELEASE_PUBLIC_KEY={DEV_KEY}"], "ULVENOR_RELEASE_PUBLIC_KEY is the development key"),
    ],
    ids=["no key", "development key without asking"],
)
def test_configure_refuses_a_build_without_its_own_key(tmp_path, settings, refusal):
    result = configure(tmp_path / "build", *settings)
    assert result.returncode != 0
    assert refusal in result.stderr.replace("\n", " "), result.stderr


@pytest.mark.parametrize("development", [True, False], ids=["development key", "own key"])
def test_build_settings_say_whether_the_development_key_is_trusted(tmp_path, development):
    setting = "ULVENOR_DEVELOPMENT_KEY=ON" if development else \
        f"ULVENOR_RELEASE_PUBLIC_KEY={other_public_key(tmp_path)}"
    result = configure(tmp_path / "build", setting)
    assert result.returncode == 0, result.stderr
    settings = (tmp_path / "build" / "generated" / "build_settings.h").read_text()
    assert f"kDevelopmentKey = {'true' if development else 'false'};" in settings
    expected_key = DEV_KEY if development else tmp_path / "other.pub.pem"
    assert expected_key.read_text().strip() in settings


def test_development_build_says_so_in_status_and_first_log_line(wine, ulvenor_exe, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    for _ in range(2):
        code, out, err = wine.run(ulvenor_exe, ["--status", "--root", wine.windows_path(root)])
        assert code == 0, err
        assert json.loads(out)["developmentKey"] is True
    lines = (root / "logs" / "bootstrapper.log").read_text().splitlines()
    warnings = [i for i, line in enumerate(lines) if "trusts the development release key" in line]
    # Each run's log starts with the warning.
    assert warnings[0] == 0 and len(warnings) == 2, lines
    assert "] warn: " in lines[0]
