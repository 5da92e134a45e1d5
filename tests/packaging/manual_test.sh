#!/usr/bin/env bash
# Usage: manual_test.sh PAGE VERSION
# The manual page must render without a single warning from groff, through
# preconv as man-db reads it, carry the tool's version, and have the sections
# a reader of section 1 looks for.
set -euo pipefail
page=$1 version=$2

command -v groff >/dev/null || { echo "groff is not installed (scripts/install-deps.sh --tests installs it)"; exit 1; }
warnings=$(LC_ALL=C.UTF-8 groff -k -ww -man -Tutf8 -z "$page" 2>&1) || { echo "groff failed: $warnings"; exit 1; }
if [ -n "$warnings" ]; then
  echo "groff warns about $page:"
  echo "$warnings"
  exit 1
fi

status=0
grep -q "^\.TH DIRTOT 1 [0-9-]* \"dirtot $version\" " "$page" ||
  { echo "the .TH line does not name dirtot $version"; status=1; }
for section in NAME SYNOPSIS DESCRIPTION OPTIONS '"EXIT STATUS"' ENVIRONMENT FILES \
               '"DRIVES ON LINUX"' EXAMPLES '"SEE ALSO"'; do
  grep -qx "\.SH $section" "$page" || { echo "section $section is missing"; status=1; }
done
exit $status
