#!/bin/sh
# The include graph of src/: prints, for each folder, the folders its files
# include, and fails (exit 1) on an edge that points up or sideways. Each line
# of the table below names a folder and the folders under it that it may
# include; a driver's private header (squish/, sdm/, jam/) is included only by its
# own folder, so tools/ and bench/ may include neither.
cd "$(dirname "$0")/.." || exit 2
status=0
while read -r dir allowed; do
  used=$(grep -ho '^#include "[a-z]*/' src/"$dir"/* | cut -d'"' -f2 | tr -d / | sort -u | tr '\n' ' ')
  echo "src/$dir -> $used"
  for u in $used; do
    case " $dir $allowed " in
      *" $u "*) ;;
      *) echo "  not allowed: src/$dir includes $u/"; status=1 ;;
    esac
  done
done <<TABLE
platform
util platform
msgapi util platform
sdm msgapi util platform
squish msgapi util platform
jam msgapi util platform
app msgapi util platform
tool app msgapi util platform
TABLE
private=$(grep -ln '^#include "\(squish\|sdm\|jam\)/' tools/* bench/* 2>/dev/null)
for f in $private; do
  echo "  not allowed: $f includes a driver's private header"
  status=1
done
exit $status
