#!/bin/sh
# Before each timed run: puts a fresh copy of the input in the configuration
# file's place, removes the work file, and flushes every dirty page, so that
# every run starts from the same state: input in the page cache, nothing
# waiting to be written.
# Usage: sh bench/prepare.sh INPUT FILE WORK_FILE
set -e
cp "$1" "$2"
rm -f "$3"
sync
