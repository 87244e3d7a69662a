#!/usr/bin/python3
"""Checks a cross-built Kelvaro.exe without running it.

The 32-bit program is meant for Windows 2000, XP and Server 2003, and no
machine that builds it can run it: these checks are what stands between a
toolchain update and a program that no longer loads there. They look at the
PE header (architecture, console subsystem, oldest Windows version, no build
time, no symbols or debug sections), every imported function against the
reviewed list for the architecture, the manifest (including the form Windows
XP SP2 needs), the version resource, and, for 32-bit code, that no
instruction needs SSE, which the oldest processors it supports lack.

Prints one line per finding and exits with 1 when any check fails.
"""

import argparse
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
import xml.parsers.expat

import pefile

FAILURES = []


def expect(holds, what):
    print(("ok   " if holds else "FAIL ") + what)
    if not holds:
        FAILURES.append(what)


# What each architecture is in the PE header, the manifest and binutils.
ARCHITECTURES = {
    "x86": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], "i686-w64-mingw32"),
    "amd64": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"], "x86_64-w64-mingw32"),
}

CONSOLE_SUBSYSTEM = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]
RT_MANIFEST = 24
PROGRAM_MANIFEST_ID = 1

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V2 = "urn:schemas-microsoft-com:asm.v2"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
WINDOWS_SETTINGS = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
COMMON_CONTROLS = {
    "type": "win32",
    "name": "Microsoft.Windows.Common-Controls",
    "version": "6.0.0.0",
    "publicKeyToken": "6595b64144ccf1df",
}
# The systems the manifest declares, by their documented identifiers.
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Windows Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}

# Operands and instructions that need SSE or SSE2: the XMM registers (and the
# MMX ones, which the compiler has no reason to use), the SSE control word,
# the non-temporal stores and the fences.
SSE_PATTERN = re.compile(
    r"%x?mm\d|%ymm|%zmm|\b(ldmxcsr|stmxcsr|movnti|maskmovq|lfence|mfence|"
    r"sfence|clflush|prefetch(nta|t0|t1|t2))\b"
)


def check_loads_on(pe, machine, windows_version):
    """What a Windows needs of a program's header to load it."""
    header = pe.FILE_HEADER
    optional = pe.OPTIONAL_HEADER
    expect(header.Machine == machine, f"machine {header.Machine:#x}")
    expect(optional.Subsystem == CONSOLE_SUBSYSTEM,
           f"console subsystem ({optional.Subsystem})")
    for what, version in (
            ("operating system", (optional.MajorOperatingSystemVersion,
                                  optional.MinorOperatingSystemVersion)),
            ("subsystem", (optional.MajorSubsystemVersion,
                           optional.MinorSubsystemVersion))):
        expect(version <= windows_version,
               f"{what} version {version[0]}.{version[1]} is at most "
               f"{windows_version[0]}.{windows_version[1]}")


def check_header(pe, machine, windows_version):
    check_loads_on(pe, machine, windows_version)
    header = pe.FILE_HEADER
    expect(header.TimeDateStamp == 0,
           f"no build time in the header ({header.TimeDateStamp:#x})")
    expect(header.PointerToSymbolTable == 0 and header.NumberOfSymbols == 0,
           "no symbol table")
    # Long section names such as .debug_info are stored as "/N" offsets.
    names = [s.Name.rstrip(b"\0").decode() for s in pe.sections]
    debug = [n for n in names if n.startswith((".debug", "/"))]
    expect(not debug, f"no debug sections {debug}")


def check_imports(pe, list_path):
    imported = set()
    for entry in pe.DIRECTORY_ENTRY_IMPORT:
        library = entry.dll.decode().lower()
        for function in entry.imports:
            name = function.name.decode() if function.name else \
                f"#{function.ordinal}"
            imported.add(f"{library} {name}")
    with open(list_path, encoding="utf-8") as listing:
        reviewed = {line.strip() for line in listing
                    if line.strip() and not line.startswith("#")}
    for name in sorted(imported - reviewed):
        expect(False, f"import {name} is not on the reviewed list {list_path}")
    for name in sorted(reviewed - imported):
        expect(False, f"reviewed import {name} is no longer imported: "
               f"take it off {list_path}")
    expect(imported == reviewed,
           f"{len(imported)} imports, all on the reviewed list")


def manifest_bytes(pe):
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return None
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != RT_MANIFEST:
            continue
        for name in kind.directory.entries:
            if name.id == PROGRAM_MANIFEST_ID:
                data = name.directory.entries[0].data.struct
                return pe.get_data(data.OffsetToData, data.Size)
    return None


def namespace_declarations_are_single(text):
    """True when no element declares the same namespace more than once."""
    single = True

    def start(name, attributes):
        nonlocal single
        declared = [value for key, value in attributes.items()
                    if key == "xmlns" or key.startswith("xmlns:")]
        if len(declared) != len(set(declared)):
            single = False
            print(f"     <{name}> declares {declared}")

    parser = xml.parsers.expat.ParserCreate()
    parser.StartElementHandler = start
    parser.Parse(text, True)
    return single


def check_manifest(pe, architecture, version):
    text = manifest_bytes(pe)
    expect(text is not None, "a manifest, RT_MANIFEST 1")
    if text is None:
        return
    expect(namespace_declarations_are_single(text),
           "no element declares a namespace twice (Windows XP SP2)")
    root = ElementTree.fromstring(text)
    expect(root.tag == f"{{{ASM_V1}}}assembly"
           and root.get("manifestVersion") == "1.0", "an asm.v1 assembly")

    identity = root.find(f"{{{ASM_V1}}}assemblyIdentity")
    expect(identity is not None
           and identity.get("version") == f"{version}.0"
           and identity.get("processorArchitecture") == architecture,
           f"the program's identity, version {version}.0, {architecture}")

    controls = root.find(f"{{{ASM_V1}}}dependency/{{{ASM_V1}}}dependentAssembly/"
                         f"{{{ASM_V1}}}assemblyIdentity")
    expect(controls is not None
           and all(controls.get(k) == v for k, v in COMMON_CONTROLS.items()),
           "a dependency on Common Controls 6.0.0.0")

    levels = root.findall(f"{{{ASM_V2}}}trustInfo/{{{ASM_V2}}}security/"
                          f"{{{ASM_V2}}}requestedPrivileges/"
                          f"{{{ASM_V2}}}requestedExecutionLevel")
    expect(len(levels) == 1 and levels[0].get("level") == "asInvoker"
           and levels[0].get("uiAccess") == "false",
           "trustInfo in the asm.v2 namespace, level asInvoker")
    expect(not root.findall(f".//{{{ASM_V3}}}trustInfo"),
           "no trustInfo in the asm.v3 namespace")

    systems = {os.get("Id") for os in root.findall(
        f"{{{COMPATIBILITY}}}compatibility/{{{COMPATIBILITY}}}application/"
        f"{{{COMPATIBILITY}}}supportedOS")}
    expect(systems == set(SUPPORTED_OS),
           "supportedOS: " + ", ".join(name for key, name in
                                       SUPPORTED_OS.items() if key in systems))

    dpi = root.find(f"{{{ASM_V3}}}application/{{{ASM_V3}}}windowsSettings/"
                    f"{{{WINDOWS_SETTINGS}}}dpiAware")
    expect(dpi is not None and dpi.text.strip().lower() == "true",
           "dpiAware true")


def check_version_resource(pe, version):
    numbers = [int(part) for part in version.split(".")] + [0]
    packed = ((numbers[0] << 16 | numbers[1]), (numbers[2] << 16 | numbers[3]))
    fixed = pe.VS_FIXEDFILEINFO[0] if hasattr(pe, "VS_FIXEDFILEINFO") else None
    expect(fixed is not None
           and (fixed.FileVersionMS, fixed.FileVersionLS) == packed
           and (fixed.ProductVersionMS, fixed.ProductVersionLS) == packed,
           f"FILEVERSION and PRODUCTVERSION {version}.0")
    strings = {}
    for info in getattr(pe, "FileInfo", [[]])[0]:
        for table in getattr(info, "StringTable", []):
            strings.update({k.decode(): v.decode()
                            for k, v in table.entries.items()})
    expected = {
        "ProductName": "Kelvaro",
        "FileVersion": version,
        "ProductVersion": version,
        "InternalName": "Kelvaro",
        "OriginalFilename": "Kelvaro.exe",
    }
    for key, value in expected.items():
        expect(strings.get(key) == value, f"{key} {value!r}")
    expect(bool(strings.get("FileDescription")), "a FileDescription")
    named = {"CompanyName", "LegalCopyright", "LegalTrademarks"} & set(strings)
    expect(not named, f"no company or person names {sorted(named)}")


def code_ranges(map_path):
    """The address ranges of code in the linker map: the input sections
    named .text* within the output section .text, not the exception tables
    and other data the linker places among them."""
    ranges = []
    in_text = False
    pending = None
    with open(map_path, encoding="utf-8", errors="replace") as mapping:
        for line in mapping:
            if re.match(r"^\.\S+", line):
                in_text = line.split()[0] == ".text"
                continue
            if not in_text:
                continue
            # An input section: its name, then (perhaps on the next line,
            # when the name is long) its address, size and object.
            match = re.match(r"^ (\.\S+)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s)?",
                             line)
            if match:
                pending = match.group(1)
                if match.group(2) is None:
                    continue
                address, size = match.group(2), match.group(3)
            else:
                match = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s", line)
                if not match or pending is None:
                    continue
                address, size = match.group(1), match.group(2)
            if pending.startswith(".text") and int(size, 16) > 0:
                start = int(address, 16)
                ranges.append((start, start + int(size, 16)))
            pending = None
    return ranges


def check_no_sse(executable, map_path, triplet):
    ranges = code_ranges(map_path)
    expect(bool(ranges), f"code found in the map {map_path}")
    listing = subprocess.run(
        [f"{triplet}-objdump", "-d", "--no-show-raw-insn", executable],
        check=True, capture_output=True, text=True).stdout
    checked = 0
    offending = []
    for line in listing.splitlines():
        match = re.match(r"^\s+([0-9a-f]+):\s+(.*)$", line)
        if not match:
            continue
        address = int(match.group(1), 16)
        if not any(start <= address < stop for start, stop in ranges):
            continue
        checked += 1
        if SSE_PATTERN.search(match.group(2)):
            offending.append(line.strip())
    for line in offending[:20]:
        print(f"     {line}")
    expect(checked > 1000 and not offending,
           f"no SSE instruction among the {checked} instructions of code")


def main():
    arguments = argparse.ArgumentParser(description=__doc__)
    arguments.add_argument("--executable", required=True)
    arguments.add_argument("--imports", required=True)
    arguments.add_argument("--windows-version", required=True)
    arguments.add_argument("--manifest-architecture", required=True,
                           choices=sorted(ARCHITECTURES))
    arguments.add_argument(
        "--loads-only", action="store_true",
        help="check only what the oldest Windows needs to load the program "
        "(its header and imports): for a program that ships nowhere, such "
        "as the Windows test program")
    arguments.add_argument("--map")
    arguments.add_argument("--version")
    options = arguments.parse_args()
    if not options.loads_only and not (options.map and options.version):
        arguments.error("--map and --version are needed without --loads-only")

    machine, triplet = ARCHITECTURES[options.manifest_architecture]
    windows_version = tuple(int(p) for p in options.windows_version.split("."))
    pe = pefile.PE(options.executable)
    print(f"{options.executable}:")
    if options.loads_only:
        check_loads_on(pe, machine, windows_version)
        check_imports(pe, options.imports)
    else:
        check_header(pe, machine, windows_version)
        check_imports(pe, options.imports)
        check_manifest(pe, options.manifest_architecture, options.version)
        check_version_resource(pe, options.version)
        if options.manifest_architecture == "x86":
            check_no_sse(options.executable, options.map, triplet)
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
