#!/usr/bin/env python3
"""Prints the table of a stages' CTest run (tools/stages/CMakeLists.txt)
from its JUnit report: each stage's result and time in seconds, in the
order CTest ran them, and the run's total.

Usage: tools/stage_table.py JUNIT-XML TITLE
"""

import sys
import xml.etree.ElementTree as ElementTree


def result(case):
    """The stage's result as the report gives it: passed, failed, or
    skipped with CTest's reason (a stage it needs that failed)."""
    status = case.get("status")
    if status == "fail":
        return "failed"
    if status == "notrun":
        said = (case.findtext("system-out") or "").strip()
        return "skipped" + (f": {said}" if said else "")
    return "passed"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    report, title = sys.argv[1:]
    try:
        suite = ElementTree.parse(report).getroot()
    except (OSError, ElementTree.ParseError) as error:
        sys.exit(f"{title}: no stage table, the stages' report is unreadable: {error}")
    print()
    print(f"| {title} stage | result | s |")
    print("|---|---|---:|")
    for case in suite.iter("testcase"):
        seconds = float(case.get("time", "0"))
        print(f"| {case.get('name')} | {result(case)} | {seconds:.0f} |")
    print(f"| total | | {float(suite.get('time', '0')):.0f} |")


main()
