#!/usr/bin/python3
"""Packs the Windows release ZIP from the two built programs and the guide.

The ZIP holds, in this order: Kelvaro.exe (32-bit), x64/Kelvaro.exe (64-bit),
README.txt (the guide, made from its template) and SHA256SUMS (the programs'
sums, for `sha256sum -c`). Nothing in it depends on when or where it is made:
the entries' order, date-time (SOURCE_DATE_EPOCH), permissions and
compression are fixed, so the same inputs give the same bytes.
"""

import argparse
import codecs
import hashlib
import os
import stat
import sys
import time
import zipfile

PLACEHOLDER = "@PROJECT_VERSION@"
# The earliest date-time a ZIP entry can hold.
ZIP_EPOCH = (1980, 1, 1, 0, 0, 0)


def guide(template_path, version):
    """The guide as Windows XP's Notepad reads it: UTF-8 only with a
    byte-order mark, and one line per CR LF (a bare LF joins the lines)."""
    with open(template_path, "rb") as template:
        # An editor's byte-order mark in the template is not doubled.
        text = template.read().decode("utf-8-sig")
    if PLACEHOLDER not in text:
        sys.exit(f"{template_path}: no {PLACEHOLDER} to put the version in")
    lines = text.replace(PLACEHOLDER, version).split("\n")
    if lines[-1] == "":
        lines.pop()
    text = "".join(line.removesuffix("\r") + "\r\n" for line in lines)
    return codecs.BOM_UTF8 + text.encode("utf-8")


def entry_date_time():
    if "SOURCE_DATE_EPOCH" not in os.environ:
        sys.exit("SOURCE_DATE_EPOCH is not set: the entries would have no date")
    moment = time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"]))
    return max(tuple(moment[:6]), ZIP_EPOCH)


def main():
    arguments = argparse.ArgumentParser(description=__doc__)
    arguments.add_argument("--version", required=True)
    arguments.add_argument("--guide", required=True, help="the guide's template")
    arguments.add_argument("--exe32", required=True)
    arguments.add_argument("--exe64", required=True)
    arguments.add_argument("--output", required=True)
    options = arguments.parse_args()

    programs = {}
    for name, path in (("Kelvaro.exe", options.exe32),
                       ("x64/Kelvaro.exe", options.exe64)):
        with open(path, "rb") as program:
            programs[name] = program.read()
    sums = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n"
                   for name, data in programs.items())
    entries = [*programs.items(),
               ("README.txt", guide(options.guide, options.version)),
               ("SHA256SUMS", sums.encode("ascii"))]

    date_time = entry_date_time()
    # Written beside the output and renamed over it, so that a failed run
    # never leaves a partial ZIP under the release's name.
    partial = options.output + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED,
                         compresslevel=9) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time)
            info.compress_type = zipfile.ZIP_DEFLATED
            # Unix, so that unzip applies the permissions: a plain file,
            # read-write for its owner and readable by all.
            info.create_system = 3
            info.external_attr = (stat.S_IFREG | 0o644) << 16
            archive.writestr(info, data)
    os.replace(partial, options.output)


if __name__ == "__main__":
    main()
