#!/usr/bin/python3
"""Checks an unpacked Windows release: each program is built for its
architecture, and the guide is its template's text with the version put in,
in the form Windows XP's Notepad reads (UTF-8 with a byte-order mark, CR LF
after every line).

Usage: check_release.py FOLDER TEMPLATE VERSION
Prints what fails and exits with 1 when anything does.
"""

import codecs
import sys

import pefile

PLACEHOLDER = b"@PROJECT_VERSION@"


def check_programs(folder):
    for name, machine in (("Kelvaro.exe", "IMAGE_FILE_MACHINE_I386"),
                          ("x64/Kelvaro.exe", "IMAGE_FILE_MACHINE_AMD64")):
        pe = pefile.PE(f"{folder}/{name}", fast_load=True)
        if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE[machine]:
            yield f"{name}: machine {pe.FILE_HEADER.Machine:#x}, not {machine}"


def check_guide(folder, template_path, version):
    with open(f"{folder}/README.txt", "rb") as guide:
        data = guide.read()
    body = data.removeprefix(codecs.BOM_UTF8)
    if body == data:
        yield "README.txt: no UTF-8 byte-order mark"
    try:
        body.decode("utf-8")
    except UnicodeDecodeError as error:
        yield f"README.txt: not UTF-8: {error}"
    lines = body.split(b"\n")
    if lines[-1] != b"" or not all(line.endswith(b"\r") for line in lines[:-1]):
        yield "README.txt: a line does not end in CR LF"
    if PLACEHOLDER in body or version.encode() not in body:
        yield f"README.txt: the placeholder is not replaced by {version}"
    # The template's lines may end in CR LF in a checkout that converts them.
    with open(template_path, "rb") as template:
        expected = template.read().replace(b"\r\n", b"\n")
    expected = expected.replace(PLACEHOLDER, version.encode())
    if body.replace(b"\r\n", b"\n").rstrip(b"\n") != expected.rstrip(b"\n"):
        yield f"README.txt: not the text of {template_path}"


def main():
    folder, template_path, version = sys.argv[1:]
    failures = [*check_programs(folder),
                *check_guide(folder, template_path, version)]
    for failure in failures:
        print(f"FAIL {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
