# Shared by the benchmark scripts bench/scale.sh and bench/output.sh, which
# source it.

# need_programs SCRIPT PROGRAM...: ends the script (status 2) with a message
# when one of the programs is not there.
need_programs() {
  who=$1
  shift
  for p in "$@"; do
    if ! command -v "$p" >/dev/null; then
      echo "$who: $p is missing (make deps installs it)" >&2
      exit 2
    fi
  done
}

# make_scratch PREFIX BASE BUILD: makes the scratch directory S
# (PREFIX-XXXXXX) below BASE, or when BASE is empty below whichever of
# /var/tmp, /tmp and BUILD has the most free space and is not a file system
# in memory (the first of equals), which becomes base; S is removed when the
# script ends, also after an interrupt.
make_scratch() {
  base=$2
  if [ -z "$base" ]; then
    best=0
    for c in /var/tmp /tmp "$3"; do
      [ -d "$c" ] || continue
      set -- "$1" $(df -k --output=avail,fstype "$c" | tail -1)
      case $3 in tmpfs | ramfs) continue ;; esac
      if [ "$2" -gt "$best" ]; then
        best=$2
        base=$c
      fi
    done
  fi
  S=$(mktemp -d "$base/$1-XXXXXX") || exit 2
  trap 'rm -rf "$S"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# table_head TITLE SETTINGS: the lines above a table: TITLE, the date, the
# commit checked out, the build (build), the scratch directory (base) and
# its file system, the machine, then the line SETTINGS and a blank line.
table_head() {
  commit=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)
  set -- "$1" "$2" $(df -k --output=fstype "$S" | tail -1)
  echo "$1, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit, build $build,"
  echo "scratch in $base ($3), $(nproc) processors, $(free -g | awk '/^Mem/ { print $2 }') GiB of memory,"
  echo "$2"
  echo
}

# show_table: prints the table just written to the file table, and where
# it is.
show_table() {
  echo
  cat "$table"
  echo
  echo "(written to $table)"
}
