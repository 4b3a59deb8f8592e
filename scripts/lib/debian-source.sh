# shellcheck shell=bash
# Sourced by scripts/deps and scripts/build-windows: fetches Debian source
# packages through a private apt source list, so that the system's apt
# configuration stays untouched. The caller defines say().

# Runs a command with its output going to a log; on failure shows the log's end.
logged() {
  local log=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    say "failed: $* (whole log: $log)" >&2
    exit 1
  fi
}

# debian_sources_init DIR [RELEASE]: private apt folders under DIR; sets
# apt_opts. The deb-src entries mirror the system's own Debian entries (same
# archive, suites and signing key), so no archive is named here; with
# RELEASE (a codename), its suites stand for the system's own.
debian_sources_init() {
  local apt_dir=$1
  release=${2:-}
  apt_dir_current=$apt_dir
  mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  apt_opts=(-o Dir::Etc::SourceList=/dev/null
            -o "Dir::Etc::SourceParts=$apt_dir/sources"
            -o "Dir::State::Lists=$apt_dir/lists"
            -o "Dir::Cache=$apt_dir/cache"
            -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
            -o APT::Sandbox::User=root)  # the private folders are root's only
  # The Linux and the Windows builds share these folders: one at a time.
  {
    flock 8
    debian_sources_refresh "$apt_dir"
  } 8>"$apt_dir/.lock"
}

debian_sources_refresh() {
  local apt_dir=$1
  local list=$apt_dir/sources/tavrin-src.sources
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$apt_dir/wanted"
  elif [[ -f /etc/apt/sources.list ]]; then
    list=$apt_dir/sources/tavrin-src.list
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$apt_dir/wanted"
  else
    say "no Debian source list in /etc/apt to derive the deb-src entries from" >&2
    exit 1
  fi
  if [[ -n $release ]]; then
    local own
    own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [[ -n $own ]] || { say "cannot tell this system's Debian release" >&2; exit 1; }
    sed -i "s/\b$own\b/$release/g" "$apt_dir/wanted"
  fi
  local refresh=0
  if ! cmp -s "$apt_dir/wanted" "$list"; then
    rm -f "$apt_dir/sources/"*
    mv "$apt_dir/wanted" "$list"
    refresh=1
  fi
  # The indexes are refreshed once a day, so a warm build needs no network.
  local stamp=$apt_dir/lists/.updated
  if ((refresh)) || [[ -z $(find "$stamp" -mmin -1440 2>/dev/null) ]]; then
    say "updating the private source package lists"
    if apt-get "${apt_opts[@]}" update -qq; then
      touch "$stamp"
    elif [[ -f $stamp ]]; then
      say "cannot refresh them: going on with the lists of $(date -r "$stamp" +%F)"
    else
      exit 1
    fi
  fi
}

# debian_source_dscs NAME...: the newest version of each source package, as
# its .dsc file name, into dscs.
debian_source_dscs() {
  local uris s dsc
  uris=$(apt-get "${apt_opts[@]}" source --print-uris "$@" 2>/dev/null || true)
  dscs=()
  for s in "$@"; do
    dsc=$(sed -n "s/^'[^']*' \(${s}_[^ ]*\.dsc\) .*/\1/p" <<<"$uris")
    if [[ -z $dsc ]]; then
      say "cannot find the source package $s" >&2
      exit 1
    fi
    dscs+=("$dsc")
  done
}

# debian_source_newest_served NAME: the newest version of source package
# NAME whose files the archive serves, as its .dsc file name, appended to
# dscs. A mirror may list a version whose files it does not carry yet; the
# choice is probed once a day (with the lists) and kept, so that a warm
# build needs no network.
debian_source_newest_served() {
  local name=$1 kept=$apt_dir_current/$1.served version uri
  if [[ -f $kept && $kept -nt $apt_dir_current/lists/.updated ]]; then
    dscs+=("$(cat "$kept")")
    return
  fi
  for version in $(apt-cache "${apt_opts[@]}" showsrc "$name" 2>/dev/null |
                   sed -n 's/^Version: //p' | sort -u -r -V); do
    uri=$(apt-get "${apt_opts[@]}" source --print-uris "$name=$version" 2>/dev/null |
          sed -n "s/^'\([^']*\.dsc\)' .*/\1/p")
    [[ -n $uri ]] || continue
    if curl -fsS -r 0-0 -o /dev/null "$uri" 2>/dev/null; then
      echo "${uri##*/}" | sed 's/%7e/~/gI; s/%2b/+/gI' >"$kept"
      dscs+=("$(cat "$kept")")
      return
    fi
    say "$name $version is listed but not served: trying the one before" >&2
  done
  if [[ -f $kept ]]; then
    say "cannot reach the archive: $name stays at $(cat "$kept")" >&2
    dscs+=("$(cat "$kept")")
    return
  fi
  say "no version of $name can be fetched" >&2
  exit 1
}

# debian_source_fetch DIR LOG: downloads the packages of dscs into DIR and
# unpacks each into DIR/<name>. Unpacking applies Debian's patches and checks
# the files against the .dsc, whose own hash apt checked against the signed
# index.
debian_source_fetch() {
  local dir=$1 log=$2 wanted=() dsc
  for dsc in "${dscs[@]}"; do
    dsc=${dsc%.dsc}
    wanted+=("${dsc%%_*}=${dsc#*_}")
  done
  (cd "$dir" && logged "$log" apt-get "${apt_opts[@]}" source --download-only "${wanted[@]}")
  for dsc in "${dscs[@]}"; do
    (cd "$dir" && logged "$log" dpkg-source -x "$dsc" "${dsc%%_*}")
  done
}

# cached_prefix CACHE KEY FUNCTION: sets prefix=CACHE/KEY and, unless an
# earlier run completed that prefix, runs FUNCTION to fill it. Prefixes of
# other keys are of no further use and go.
cached_prefix() {
  local cache=$1 key=$2 fill=$3 start=$SECONDS
  prefix=$cache/$key
  if [[ -f $prefix/.complete ]]; then
    say "dependencies from the cache ($key)"
    return
  fi
  rm -rf "$prefix"
  "$fill"
  touch "$prefix/.complete"
  say "dependencies built in $((SECONDS - start)) s"
  find "$cache" -mindepth 1 -maxdepth 1 -type d -regextype posix-extended \
    -regex '.*/[0-9a-f]{16}' ! -name "$key" -exec rm -rf {} +
}
