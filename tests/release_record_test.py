#!/usr/bin/python3
"""The verdicts of tools/release_record.py, which tools/release.sh and the
release test act on: programs the same as their version's record, or a
version not yet recorded, go ahead; programs that differ are named with the
version and what to do, apart from a toolchain that changed; a record that
cannot be read stops everything. Each case runs the script as the release
does, on small stand-in programs and package lists.

Usage: release_record_test.py SCRIPT
"""

import hashlib
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

SCRIPT = None

# The exit codes the release acts on (tools/release_record.py).
GOES_AHEAD = 0
PROGRAMS_DIFFER = 10
TOOLCHAIN_CHANGED = 11
CANNOT_TELL = 1

COMPILER = "g++-mingw-w64-i686-win32:amd64"
SIGNER = "osslsigncode:amd64"
RECORDED_PACKAGES = {COMPILER: "12.2.0-14", "cmake:amd64": "3.25.1-1",
                     SIGNER: "2.5-4"}


def package_lines(packages):
    return "".join(f"{name} {version}\n" for name, version in packages.items())


class ReleaseRecordTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.folder = scratch.name
        self.records = f"{self.folder}/releases"
        os.mkdir(self.records)

    def file(self, name, data):
        path = f"{self.folder}/{name}"
        with open(path, "wb") as file:
            file.write(data)
        return path

    def run_script(self, *arguments):
        return subprocess.run([sys.executable, SCRIPT, *arguments],
                              capture_output=True, text=True)

    def check(self, version, exe32, exe64, packages):
        return self.run_script(
            "check", self.records, version, self.file("32.exe", exe32),
            self.file("64.exe", exe64),
            self.file("packages.txt", package_lines(packages).encode()))

    def record(self, version="1.0.0", exe32=b"32-bit 1.0.0",
               exe64=b"64-bit 1.0.0", packages=RECORDED_PACKAGES):
        written = self.run_script(
            "write", self.records, version, self.file("32.exe", exe32),
            self.file("64.exe", exe64),
            self.file("packages.txt", package_lines(packages).encode()),
            self.file("Kelvaro-1.0.0-windows.zip", b"zip"), "966e846", "no")
        self.assertEqual(written.returncode, 0, written.stderr)

    def test_verdicts(self):
        changed_compiler = {**RECORDED_PACKAGES, COMPILER: "14.2.0-1"}
        changed_signer = {**RECORDED_PACKAGES, SIGNER: "2.9-1"}
        # (what, version, 32-bit program, 64-bit program, packages, exit
        # code, what the line says)
        cases = [
            ("the recorded programs", "1.0.0", b"32-bit 1.0.0", b"64-bit 1.0.0",
             RECORDED_PACKAGES, GOES_AHEAD,
             ["Kelvaro 1.0.0's programs are the ones", "releases/1.0.0.txt"]),
            ("the recorded programs from a newer compiler", "1.0.0",
             b"32-bit 1.0.0", b"64-bit 1.0.0", changed_compiler, GOES_AHEAD,
             ["Kelvaro 1.0.0's programs are the ones"]),
            ("a version not yet recorded", "1.0.1", b"other", b"other",
             RECORDED_PACKAGES, GOES_AHEAD,
             ["Kelvaro 1.0.1 is not yet recorded", "being prepared"]),
            ("another 32-bit program", "1.0.0", b"changed", b"64-bit 1.0.0",
             RECORDED_PACKAGES, PROGRAMS_DIFFER,
             ["Kelvaro 1.0.0 was released with other programs",
              "(Kelvaro.exe differ", "raise the version in CMakeLists.txt",
              "add its NEWS entry"]),
            ("another 64-bit program", "1.0.0", b"32-bit 1.0.0", b"changed",
             RECORDED_PACKAGES, PROGRAMS_DIFFER,
             ["(x64/Kelvaro.exe differ", "raise the version"]),
            ("other programs and a newer signer, which makes no program",
             "1.0.0", b"changed", b"changed", changed_signer, PROGRAMS_DIFFER,
             ["Kelvaro.exe and x64/Kelvaro.exe differ", "raise the version"]),
            ("other programs from a newer compiler", "1.0.0", b"changed",
             b"64-bit 1.0.0", changed_compiler, TOOLCHAIN_CHANGED,
             ["Kelvaro 1.0.0 was released with other programs",
              "the toolchain changed since, not necessarily the code",
              f"{COMPILER} 12.2.0-14, now 14.2.0-1", "raise the version"]),
            ("other programs without a package the record names", "1.0.0",
             b"changed", b"changed",
             {COMPILER: "12.2.0-14", SIGNER: "2.5-4"}, TOOLCHAIN_CHANGED,
             ["cmake:amd64 3.25.1-1, now none"]),
        ]
        self.record()
        for what, version, exe32, exe64, packages, status, phrases in cases:
            with self.subTest(what):
                result = self.check(version, exe32, exe64, packages)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout.count("\n"), 1, result.stdout)
                for phrase in phrases:
                    self.assertIn(phrase, result.stdout)

    def test_record_holds_the_programs_and_their_makers(self):
        self.record()
        with open(f"{self.records}/1.0.0.txt", encoding="utf-8") as record:
            lines = record.read().splitlines()
        for line in ["Version: 1.0.0", "Commit: 966e846",
                     f"Kelvaro.exe: {hashlib.sha256(b'32-bit 1.0.0').hexdigest()}",
                     f"x64/Kelvaro.exe: {hashlib.sha256(b'64-bit 1.0.0').hexdigest()}",
                     f"  {COMPILER} 12.2.0-14", "  cmake:amd64 3.25.1-1"]:
            self.assertIn(line, lines)
        self.assertFalse([line for line in lines if SIGNER in line])
        zip_line = [line for line in lines if line.startswith("ZIP")]
        self.assertEqual(zip_line, [f"ZIP (for reference only): "
                                    f"{hashlib.sha256(b'zip').hexdigest()}  "
                                    "Kelvaro-1.0.0-windows.zip, unsigned"])

    def test_a_record_stays_as_it_is(self):
        self.record()
        path = f"{self.records}/1.0.0.txt"
        with open(path, "rb") as record:
            before = record.read()
        self.record(exe32=b"changed")
        with open(path, "rb") as record:
            self.assertEqual(record.read(), before)

    def test_a_record_that_cannot_be_read_stops_the_release(self):
        cases = [
            ("no 64-bit program", "Version: 1.0.0\nKelvaro.exe: 00\n"
             "Toolchain:\n  cmake:amd64 3.25.1-1\n"),
            ("no packages", "Version: 1.0.0\nKelvaro.exe: 00\n"
             "x64/Kelvaro.exe: 00\n"),
            ("another version", "Version: 1.0.2\nKelvaro.exe: 00\n"
             "x64/Kelvaro.exe: 00\nToolchain:\n  cmake:amd64 3.25.1-1\n"),
        ]
        for what, text in cases:
            with self.subTest(what):
                with open(f"{self.records}/1.0.0.txt", "w", encoding="utf-8") as record:
                    record.write(text)
                result = self.check("1.0.0", b"a", b"b", RECORDED_PACKAGES)
                self.assertEqual(result.returncode, CANNOT_TELL, result.stdout)
                self.assertIn("releases/1.0.0.txt", result.stderr)

    def test_a_release_folder(self):
        """check-release takes the version, the programs and their packages
        from a folder that tools/release.sh --into made."""
        self.record()
        release = f"{self.folder}/release"
        os.mkdir(release)
        for signed, exe32, status in [("no", b"32-bit 1.0.0", GOES_AHEAD),
                                      ("no", b"changed", PROGRAMS_DIFFER),
                                      ("yes", b"32-bit 1.0.0", CANNOT_TELL)]:
            with self.subTest(signed=signed, exe32=exe32):
                with zipfile.ZipFile(f"{release}/Kelvaro-1.0.0-windows.zip", "w") as archive:
                    archive.writestr("Kelvaro.exe", exe32)
                    archive.writestr("x64/Kelvaro.exe", b"64-bit 1.0.0")
                with open(f"{release}/Kelvaro-1.0.0-windows.buildinfo.txt", "w",
                          encoding="utf-8") as buildinfo:
                    buildinfo.write(
                        "Kelvaro 1.0.0 for Windows: Kelvaro-1.0.0-windows.zip\n"
                        f"SHA-256: 00\nCommit: 966e846\nSigned: {signed}\n"
                        "Packages that made the programs and the ZIP:\n"
                        + "".join(f"  {line}\n" for line in
                                  package_lines(RECORDED_PACKAGES).splitlines()))
                result = self.run_script("check-release", self.records, release)
                self.assertEqual(result.returncode, status,
                                 result.stdout + result.stderr)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
