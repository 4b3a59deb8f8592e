# shellcheck shell=bash
# Sourced by the scripts that need Debian packages: installs the missing ones.

# ensure_packages WHO PACKAGE...: installs those of PACKAGE... that are not
# installed, after saying "WHO: installing NAME..." on standard output, and
# leaves the rest alone. Of apt-get's output only its errors and warnings
# are shown. Returns apt-get's status when it fails.
#
# The package lists are refreshed before the first install only: the
# exported TAVRIN_APT_UPDATED tells the later calls, in this script and in
# the scripts it starts from then on, that they were.
ensure_packages() {
  local who=$1 p line
  shift
  (($#)) || return 0
  # One dpkg-query for all: a package counts when one of its instances is
  # installed; one dpkg never heard of prints nothing (and makes dpkg-query
  # fail, which is no error here).
  local -A installed=()
  while IFS=$'\t' read -r p line; do
    if [[ $line == *"install ok installed"* ]]; then installed[$p]=1; fi
  done < <(dpkg-query -W -f='${Package}\t${Status}\n' "$@" 2>/dev/null || true)
  local missing=()
  for p in "$@"; do
    [[ -n ${installed[$p]:-} ]] || missing+=("$p")
  done
  ((${#missing[@]})) || return 0

  echo "$who: installing ${missing[*]}"
  if [[ -z ${TAVRIN_APT_UPDATED:-} ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq || return
    export TAVRIN_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null || return
}
