#!/usr/bin/env bash
# Usage: manual_test.sh PAGE VERSION en|ja TEXTS
# The manual page, in English or Japanese, must render without a single
# warning from groff, through preconv as man-db reads it, carry the tool's
# version, have the sections a reader of section 1 looks for, in this order
# (the Japanese page has the English page's sections, translated), and quote
# the tool's messages as the tool writes them: as TEXTS (src/run/texts.cpp)
# holds them in Shift_JIS.
set -euo pipefail
page=$1 version=$2 language=$3 texts=$4

# Each heading of the page (.SH, or .SS for a subsection) in English and in Japanese.
headings=(
  'SH NAME'              'SH 名前'
  'SH SYNOPSIS'          'SH 書式'
  'SH DESCRIPTION'       'SH 説明'
  'SS The report'        'SS レポート'
  'SS The list file'     'SS リストファイル'
  'SS The progress line' 'SS 進み具合の行'
  'SH OPTIONS'           'SH オプション'
  'SH EXIT STATUS'       'SH 終了ステータス'
  'SH DIAGNOSTICS'       'SH 診断'
  'SH ENVIRONMENT'       'SH 環境変数'
  'SH FILES'             'SH ファイル'
  'SH DRIVES ON LINUX'   'SH Linux でのドライブ'
  'SH ON WINDOWS'        'SH Windows での動作'
  'SH EXAMPLES'          'SH 例'
  'SH SEE ALSO'          'SH 関連項目'
)
# How each page quotes a message.
case $language in
en) column=0 open='"' close='"' ;;
ja) column=1 open='「' close='」' ;;
*) echo "unknown language $language"; exit 2 ;;
esac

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
expected=$(for ((i = column; i < ${#headings[@]}; i += 2)); do echo "${headings[i]}"; done)
got=$(sed -n 's/^\.\(S[HS]\) "\{0,1\}\([^"]*\)"\{0,1\}$/\1 \2/p' "$page")
[ "$got" = "$expected" ] ||
  { printf 'the headings are:\n%s\nexpected:\n%s\n' "$got" "$expected"; status=1; }

# Each message, and whether its quotation closes after the text or the tool
# writes a number or a reason after it.
messages=(
  'pathError closes' 'pathTooLong closes' 'driveError closes' 'optionError closes'
  'noFiles closes' 'memoryError closes' 'overCapacity goes-on' 'listFileError goes-on'
  'outputError goes-on' 'directoryError goes-on' 'readError goes-on' 'driveLost goes-on'
  'outOfMemory closes'
)
rendered=$(LC_ALL=C.UTF-8 groff -k -man -rLL=200n -Tutf8 -P-cbou "$page")
for message in "${messages[@]}"; do
  read -r field end <<<"$message"
  literal=$(sed -n "s/^ *\.$field = \"\(.*\)\",\$/\1/p" "$texts")
  [ -n "$literal" ] || { echo "$texts holds no text $field"; status=1; continue; }
  # printf turns the C escapes into the bytes; a text holds no %.
  text=$(printf -- "$literal" | iconv -f CP932 -t UTF-8)
  quoted=$open$text
  [ "$end" = goes-on ] || quoted=$quoted$close
  grep -qF -- "$quoted" <<<"$rendered" ||
    { echo "the page does not quote $field as the tool writes it: $quoted"; status=1; }
done
exit $status
