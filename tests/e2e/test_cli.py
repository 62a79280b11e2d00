"""The command line of the real ulvenor.exe under Wine: help, version, parse
errors, and what the executable carries (subsystem, manifest, icon, version)."""

import re
import xml.etree.ElementTree as ET

import pefile
import pytest

from fixtures.bootstrapper import BOOTSTRAPPER_VERSION

USAGE_FIRST = b"Usage: ulvenor [command] [options] [-- ulvenor arguments]\n"


def test_version_is_exact(wine, ulvenor_exe):
    code, out, err = wine.run(ulvenor_exe, ["--version"])
    assert (code, out, err) == (0, f"{BOOTSTRAPPER_VERSION}\n".encode(), b"")


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_prints_the_26_line_usage(wine, ulvenor_exe, flag):
    code, out, err = wine.run(ulvenor_exe, [flag])
    assert code == 0 and err == b""
    assert out.startswith(USAGE_FIRST)
    assert out.count(b"\n") == 26 and b"\r" not in out


@pytest.mark.parametrize(
    "args, message",
    [
        (["--frobnicate"], b"unknown option --frobnicate (see --help)"),
        (["--update", "--status"], b"only one command may be given (--status)"),
        (["--root"], b"--root needs a value"),
        (["--server", "http://localhost/"], b"--server must be an https:// URL"),
        (["--wait-pid", "abc"], b"invalid stoi argument"),
        (["--auto-update", "ON"], b"--auto-update takes on or off"),
    ],
)
def test_bad_command_lines_exit_2_with_usage(wine, ulvenor_exe, args, message):
    code, out, err = wine.run(ulvenor_exe, args)
    assert code == 2 and out == b""
    assert err.startswith(b"ulvenor: " + message + b"\n\n" + USAGE_FIRST)
    assert err.count(b"\n") == 2 + 26


def test_help_version_and_errors_touch_nothing(wine, ulvenor_exe, tmp_path):
    root = tmp_path / "root"
    for args in (["--help"], ["--version"], ["--frobnicate"]):
        wine.run(ulvenor_exe, ["--root", wine.windows_path(root)] + args)
    assert not root.exists()


@pytest.mark.parametrize("command", [["--status"], ["--install"]])
def test_an_empty_root_is_refused_in_words(wine, ulvenor_exe, tmp_path, command):
    code, out, err = wine.run(ulvenor_exe, ["--root", "", *command], env={"DISPLAY": ""}, cwd=tmp_path)
    assert (code, out) == (1, b"")
    assert err == b"ulvenor: the install directory given with --root is empty\n"
    assert list(tmp_path.iterdir()) == []


@pytest.fixture(scope="module")
def pe(ulvenor_exe):
    image = pefile.PE(str(ulvenor_exe))
    yield image
    image.close()


def resource_data(image, type_id, name_id):
    for entry in image.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id != type_id:
            continue
        for name in entry.directory.entries:
            if name.id == name_id:
                lang = name.directory.entries[0]
                return image.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
    return None


def test_executable_is_a_64_bit_gui_program(pe):
    assert pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
    assert pe.OPTIONAL_HEADER.Magic == 0x20B  # PE32+
    assert pe.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]
    imported = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
    assert not any(re.match(r"lib(gcc|stdc\+\+|winpthread)", name) for name in imported)


def test_manifest_requests_the_four_settings(pe):
    text = resource_data(pe, pefile.RESOURCE_TYPE["RT_MANIFEST"], 1)
    assert text is not None
    root = ET.fromstring(text)
    found = {element.tag.split("}")[1]: element for element in root.iter() if "}" in element.tag}
    assert found["requestedExecutionLevel"].get("level") == "asInvoker"
    assert found["dpiAwareness"].text == "PerMonitorV2"
    assert found["longPathAware"].text == "true"
    controls = [
        element
        for element in root.iter()
        if element.tag.endswith("assemblyIdentity") and element.get("name") == "Microsoft.Windows.Common-Controls"
    ]
    assert controls and controls[0].get("version") == "6.0.0.0"


def test_icon_and_version_information(pe):
    assert resource_data(pe, pefile.RESOURCE_TYPE["RT_GROUP_ICON"], 1) is not None
    fixed = pe.VS_FIXEDFILEINFO[0]
    major, minor, patch = (int(part) for part in BOOTSTRAPPER_VERSION.split("."))
    assert (fixed.FileVersionMS, fixed.FileVersionLS) == ((major << 16) | minor, (patch << 16) | 0)
    strings = {
        key.decode(): value.decode()
        for info in pe.FileInfo[0]
        if hasattr(info, "StringTable")
        for table in info.StringTable
        for key, value in table.entries.items()
    }
    assert strings["ProductVersion"] == BOOTSTRAPPER_VERSION
