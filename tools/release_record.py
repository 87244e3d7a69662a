#!/usr/bin/python3
"""The record of each released version, and the check of a release against
its version's record.

releases/VERSION.txt says what Kelvaro VERSION is: the SHA-256 of its two
programs as tools/release.sh builds them, unsigned (a signature adds bytes
to a program; the program under it stays the same), the commit they were
released from, and the versions of the toolchain's packages that made them.
It holds the ZIP's SHA-256 for reference only: the ZIP's dates are its
commit's, so the same programs released from a later commit make another
ZIP.

Usage:
  release_record.py check RECORDS VERSION EXE32 EXE64 PACKAGES
  release_record.py check-release RECORDS FOLDER
  release_record.py write RECORDS VERSION EXE32 EXE64 PACKAGES ZIP COMMIT SIGNED

RECORDS is the folder of the records (releases/). PACKAGES is a file of the
toolchain root's packages, a "NAME:ARCHITECTURE VERSION" a line, as
tools/pinned-root.sh versions prints them. check compares two built
programs with VERSION's record; check-release compares the unsigned
release in FOLDER (its ZIP and build-info, as tools/release.sh --into
leaves them) with the record of the version it names. Both print one line
and exit with 0 when the programs are the recorded ones or the version is
not yet recorded, PROGRAMS_DIFFER when they differ and the toolchain's
packages are the recorded ones, and TOOLCHAIN_CHANGED when they differ and
so do the packages. write records VERSION from the release just made (its
programs, their packages, its ZIP, its commit, and "yes" or "no" for
SIGNED), and leaves a record already there as it is.
"""

import argparse
import hashlib
import os
import re
import sys
import zipfile

# The exit codes of check and check-release when the programs differ from
# their version's record: out of the range that sys.exit and argparse use
# (1 and 2), so that a failure is never taken for a verdict.
PROGRAMS_DIFFER = 10
TOOLCHAIN_CHANGED = 11

# The programs a release holds, by their names in the ZIP: the 32-bit one
# first, as the command line gives them.
PROGRAMS = ("Kelvaro.exe", "x64/Kelvaro.exe")

# A version is three numbers, as project() in CMakeLists.txt declares it;
# nothing else names a record's file.
VERSION_FORM = re.compile(r"[0-9]+\.[0-9]+\.[0-9]+")

# The packages whose versions decide the programs' bytes: the mingw-w64
# compilers, binutils and runtime, CMake and make. The root's other packages
# (osslsigncode, OpenSSL, Python, zlib) sign and pack the release and never
# change an unsigned program, so a change of theirs is no reason for other
# programs.
PROGRAM_MAKER_PREFIXES = ("g++-mingw-w64", "gcc-mingw-w64",
                          "binutils-mingw-w64", "mingw-w64")
PROGRAM_MAKERS = ("cmake", "cmake-data", "make")

# The record's fields, each on a line "FIELD: VALUE", and the heading of
# its list of packages, one indented line each.
VERSION_FIELD = "Version"
COMMIT_FIELD = "Commit"
ZIP_FIELD = "ZIP (for reference only)"
TOOLCHAIN_HEADING = "Toolchain:"
PACKAGE_INDENT = "  "

# The build-info's first line names the version and the ZIP; its packages
# are its indented lines.
BUILDINFO_TITLE = re.compile(r"Kelvaro (\S+) for Windows: (\S+)")
BUILDINFO_UNSIGNED = "Signed: no"


def record_path(records, version):
    if not VERSION_FORM.fullmatch(version):
        sys.exit(f"{version}: not a version of three numbers")
    return f"{records}/{version}.txt"


def sha256_of_file(path):
    with open(path, "rb") as program:
        return hashlib.sha256(program.read()).hexdigest()


def program_makers(lines):
    """The packages that make the programs, NAME:ARCHITECTURE to version,
    from lines "NAME:ARCHITECTURE VERSION"."""
    packages = {}
    for line in lines:
        if not line.strip():
            continue
        package, version = line.split()
        name = package.split(":")[0]
        if name in PROGRAM_MAKERS or name.startswith(PROGRAM_MAKER_PREFIXES):
            packages[package] = version
    return packages


def read_packages(path):
    with open(path, encoding="utf-8") as packages:
        return program_makers(packages)


def read_record(path, version):
    """The record's programs (name to SHA-256) and packages; stops, saying
    why, when the record lacks a program or its packages, or names another
    version."""
    fields, package_lines = {}, []
    with open(path, encoding="utf-8") as record:
        for line in record:
            line = line.rstrip("\n")
            if line.startswith(PACKAGE_INDENT):
                package_lines.append(line)
            elif line and not line.startswith("#") and line != TOOLCHAIN_HEADING:
                field, _, value = line.partition(": ")
                fields[field] = value
    if fields.get(VERSION_FIELD) != version:
        sys.exit(f"{path}: the record of {fields.get(VERSION_FIELD)}, not {version}")
    missing = [name for name in PROGRAMS if name not in fields]
    if missing:
        sys.exit(f"{path}: no SHA-256 of {' and '.join(missing)}")
    if not package_lines:
        sys.exit(f"{path}: no packages under '{TOOLCHAIN_HEADING}'")
    return {name: fields[name] for name in PROGRAMS}, program_makers(package_lines)


def changed_packages(recorded, current):
    """Each program-making package whose version is not the recorded one,
    as "NAME RECORDED, now CURRENT" (either may be "none")."""
    return [f"{package} {recorded.get(package, 'none')}, now "
            f"{current.get(package, 'none')}"
            for package in sorted(recorded.keys() | current.keys())
            if recorded.get(package) != current.get(package)]


def verdict(records, version, sums, packages):
    """The line that says how the programs (name to SHA-256) and their
    packages compare with the version's record, and the exit code."""
    path = record_path(records, version)
    try:
        recorded_sums, recorded_packages = read_record(path, version)
    except FileNotFoundError:
        return (f"Kelvaro {version} is not yet recorded ({path} is missing): "
                "the version being prepared, free to change until "
                "tools/release.sh --record records it.", 0)
    differing = [name for name in PROGRAMS if sums[name] != recorded_sums[name]]
    if not differing:
        return f"Kelvaro {version}'s programs are the ones {path} records.", 0
    what_to_do = "raise the version in CMakeLists.txt and add its NEWS entry."
    released = (f"Kelvaro {version} was released with other programs "
                f"({' and '.join(differing)} differ from {path})")
    changes = changed_packages(recorded_packages, packages)
    if not changes:
        return f"{released}: {what_to_do}", PROGRAMS_DIFFER
    return (f"{released}, but the toolchain changed since, not necessarily "
            f"the code ({len(changes)} package(s): {'; '.join(changes)}): "
            f"to make {version} again, build it with the recorded "
            f"packages; to release these programs, {what_to_do}",
            TOOLCHAIN_CHANGED)


def check(options):
    sums = {name: sha256_of_file(path)
            for name, path in zip(PROGRAMS, (options.exe32, options.exe64))}
    return verdict(options.records, options.version, sums,
                   read_packages(options.packages))


def check_release(options):
    """The verdict on the unsigned release in a folder: its version and ZIP
    from its build-info's first line, its programs from the ZIP, their
    packages from the build-info."""
    folder = options.folder.rstrip("/")
    buildinfos = [f"{folder}/{name}" for name in sorted(os.listdir(folder))
                  if name.endswith(".buildinfo.txt")]
    if len(buildinfos) != 1:
        sys.exit(f"{folder}: {len(buildinfos)} build-infos, not one")
    with open(buildinfos[0], encoding="utf-8") as buildinfo:
        lines = buildinfo.read().splitlines()
    title = BUILDINFO_TITLE.fullmatch(lines[0]) if lines else None
    if not title:
        sys.exit(f"{buildinfos[0]}: no 'Kelvaro VERSION for Windows: ZIP' first line")
    if BUILDINFO_UNSIGNED not in lines:
        sys.exit(f"{buildinfos[0]}: a signed release; the record holds the unsigned programs")
    version, zip_name = title.groups()
    with zipfile.ZipFile(f"{folder}/{zip_name}") as archive:
        sums = {name: hashlib.sha256(archive.read(name)).hexdigest()
                for name in PROGRAMS}
    packages = program_makers(line for line in lines
                              if line.startswith(PACKAGE_INDENT))
    return verdict(options.records, version, sums, packages)


def write(options):
    """Writes VERSION's record from the release just made; a record already
    there stays as it is, since the check before made sure it holds these
    programs."""
    path = record_path(options.records, options.version)
    signed = {"yes": "signed", "no": "unsigned"}[options.signed]
    zip_name = options.zip.rsplit("/", 1)[-1]
    lines = [
        f"# Kelvaro {options.version}: the programs this version is, as tools/release.sh",
        "# builds them, unsigned. Every release of it builds these bytes; a",
        "# signature is added to them, and the programs under it stay these.",
        "# Written when the version was released (tools/release.sh --record).",
        f"{VERSION_FIELD}: {options.version}",
        f"{COMMIT_FIELD}: {options.commit}",
        *(f"{name}: {sha256_of_file(path)}"
          for name, path in zip(PROGRAMS, (options.exe32, options.exe64))),
        "# For reference only, never checked: the ZIP's dates are its commit's,",
        "# so the same programs released from another commit make another ZIP.",
        f"{ZIP_FIELD}: {sha256_of_file(options.zip)}  {zip_name}, {signed}",
        "# The versions of the toolchain root's packages that made the programs.",
        TOOLCHAIN_HEADING,
        *(f"{PACKAGE_INDENT}{package} {version}"
          for package, version in sorted(read_packages(options.packages).items())),
    ]
    try:
        with open(path, "x", encoding="utf-8") as record:
            record.write("".join(f"{line}\n" for line in lines))
    except FileExistsError:
        return f"Kelvaro {options.version} is already recorded in {path}; it stays as it is.", 0
    return f"Recorded Kelvaro {options.version} in {path}: commit it.", 0


def main():
    arguments = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    actions = arguments.add_subparsers(dest="action", required=True)
    for name, action in (("check", check), ("write", write)):
        parser = actions.add_parser(name)
        parser.set_defaults(run=action)
        for argument in ("records", "version", "exe32", "exe64", "packages"):
            parser.add_argument(argument)
    for argument in ("zip", "commit"):
        actions.choices["write"].add_argument(argument)
    actions.choices["write"].add_argument("signed", choices=("yes", "no"))
    parser = actions.add_parser("check-release")
    parser.set_defaults(run=check_release)
    parser.add_argument("records")
    parser.add_argument("folder")
    options = arguments.parse_args()
    line, status = options.run(options)
    print(line)
    return status


if __name__ == "__main__":
    sys.exit(main())
