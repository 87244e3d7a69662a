#!/bin/sh
# Runs GNU sed with the utility's edits, or cat, from FILE into WORK_FILE,
# then makes the work file durable and puts it in the file's place as the
# utility does (fsync, rename, fsync of the folder), so that their times
# compare with the utility's.
# Usage: sh bench/through.sh sed|cat FILE WORK_FILE
set -e
case $1 in
  sed) LC_ALL=C sed -f "${0%/*}/rewrite.sed" "$2" >"$3" ;;
  cat) cat "$2" >"$3" ;;
  *) echo "usage: $0 sed|cat FILE WORK_FILE" >&2; exit 2 ;;
esac
sync "$3"
mv "$3" "$2"
sync "${2%/*}"
