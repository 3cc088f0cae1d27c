#!/usr/bin/env bash
# Builds the Debian package of varnel and checks it end to end: control fields,
# contents, desktop entry, installation with apt, a start of the installed
# program (which saves its settings in the user's configuration folder and
# writes nothing beside itself, root as it is), removal. Run as root from the
# project root:
#
#   packaging/check_package.sh <build folder>
#
# Needs: cmake/cpack, dpkg-dev (dpkg-shlibdeps), desktop-file-utils, apt, and
# the package's dependencies already installed (apt then needs no network).
# JOBS sets the build parallelism (default 2).
set -euo pipefail

step() { printf '\n== %s\n' "$*"; }
ok()   { printf '   ok: %s\n' "$*"; }
fail() { printf '   FAIL: %s\n' "$*" >&2; exit 1; }

[[ $# -eq 1 ]] || { echo "usage: $0 <build folder>" >&2; exit 2; }
build=$(realpath "$1")
[[ -f $build/CMakeCache.txt ]] || fail "$build is not a configured build folder"
[[ $(id -u) -eq 0 ]] || fail "must run as root (installs and removes the package)"
for tool in cpack dpkg-deb desktop-file-validate apt-get objdump; do
    command -v "$tool" >/dev/null || fail "missing tool: $tool"
done

pkg=varnel
bin=/usr/bin/varnel
desktop=usr/share/applications/varnel.desktop
icon=usr/share/icons/hicolor/scalable/apps/varnel.svg
manpage=usr/share/man/man1/varnel.1.gz
settings=/usr/bin/modbus_cfg.ini
started=$(date +%s)

work=$(mktemp -d /tmp/varnel-pkgcheck.XXXXXX)
installed_by_us=0
settings_existed=0
settings_before=
if [[ -e $settings ]]; then
    settings_existed=1
    settings_before=$(sha256sum <"$settings")
fi
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    fail "$pkg is already installed; remove it first so the check starts clean"
fi

cleanup() {
    local rc=$?
    if [[ $installed_by_us -eq 1 ]]; then
        step "remove the package"
        if DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -q "$pkg" >"$work/remove.log" 2>&1 \
           || dpkg --purge "$pkg" >>"$work/remove.log" 2>&1; then
            echo "   removed $pkg"
        else
            cat "$work/remove.log" >&2
            echo "   FAIL: could not remove $pkg" >&2
            rc=1
        fi
    fi
    if [[ $settings_existed -eq 0 && -e $settings ]]; then
        rm -f "$settings" && echo "   removed $settings written by the test start"
    fi
    rm -rf "$work"
    if [[ $rc -eq 0 ]]; then
        printf '\nPASS: package check finished in %ss\n' "$(( $(date +%s) - started ))"
    else
        printf '\nFAILED (exit %s) after %ss\n' "$rc" "$(( $(date +%s) - started ))" >&2
    fi
    exit "$rc"
}
trap cleanup EXIT

# ---------------------------------------------------------------------------
step "build the executable and the package (cpack -G DEB in $build)"
cmake --build "$build" --target varnel --parallel "${JOBS:-2}" >"$work/build.log" 2>&1 \
    || { tail -n 40 "$work/build.log" >&2; fail "build of varnel failed"; }
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$work/cpack.log" | tail -n 1)
[[ -n $deb && -f $deb ]] || { cat "$work/cpack.log" >&2; fail "no .deb reported by cpack"; }
ok "$(basename "$deb"), $(stat -c %s "$deb") bytes"

# ---------------------------------------------------------------------------
step "control fields (dpkg-deb -I)"
dpkg-deb -I "$deb" | sed 's/^/   /'
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == "$pkg" ]] || fail "Package is '$(field Package)', expected $pkg"
ok "Package: $pkg"
want_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
if [[ -n $want_version ]]; then
    [[ $(field Version) == "$want_version" ]] || fail "Version is '$(field Version)', project has $want_version"
    ok "Version: $want_version (project version)"
fi
for f in Maintainer Description Section Architecture; do
    [[ -n $(field "$f") ]] || fail "control field $f is empty"
done
ok "Maintainer, Description, Section, Architecture present"

depends=$(field Depends)
[[ -n $depends ]] || fail "no Depends line"
# Package names of the Depends line, one a line, versions and '|' dropped.
depends_names=$(sed 's/([^)]*)//g; s/[,|]/\n/g' <<<"$depends" | sed 's/[[:space:]]//g; /^$/d')
has_dep() { grep -qx -- "$1" <<<"$depends_names"; }
for dep in libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6 fonts-wqy-microhei qt6-translations-l10n; do
    has_dep "$dep" || fail "Depends lacks $dep: $depends"
    ok "Depends has $dep"
done

# ---------------------------------------------------------------------------
step "contents (dpkg-deb -c)"
dpkg-deb -c "$deb" | sed 's/^/   /'
contents=$(dpkg-deb -c "$deb")
for path in "${bin#/}" "$desktop" "$icon" "$manpage"; do
    grep -Eq "[[:space:]]\./$path\$" <<<"$contents" || fail "./$path is not in the package"
    ok "./$path"
done
grep -Eq "^-rwxr-xr-x[[:space:]].*[[:space:]]\./${bin#/}\$" <<<"$contents" \
    || fail "$bin is not mode 755"
ok "$bin is mode 755"

mkdir "$work/tree"
dpkg-deb -x "$deb" "$work/tree"

# Every Qt library the executable needs is covered by a Depends entry.
needed=$(objdump -p "$work/tree$bin" | awk '$1 == "NEEDED" { print $2 }')
while read -r lib; do
    [[ $lib == libQt6* ]] || continue
    # libQt6SerialPort.so.6 -> libqt6serialport6
    name=${lib%%.so.*}; soversion=${lib##*.so.}
    dep=$(tr '[:upper:]' '[:lower:]' <<<"$name")$soversion
    has_dep "$dep" || fail "$bin needs $lib but Depends lacks $dep"
    ok "needs $lib -> $dep in Depends"
done <<<"$needed"

# ---------------------------------------------------------------------------
step "desktop entry (desktop-file-validate)"
desktop-file-validate "$work/tree/$desktop" || fail "desktop-file-validate reported errors"
ok "desktop-file-validate: no errors"
entry() { sed -n "s/^$1=//p" "$work/tree/$desktop" | head -n 1; }
[[ $(entry Exec) == varnel ]] || fail "Exec is '$(entry Exec)'"
ok "Exec=varnel"
icon_name=$(basename "$icon" .svg)
[[ $(entry Icon) == "$icon_name" ]] || fail "Icon is '$(entry Icon)', the icon file is $icon_name.svg"
ok "Icon=$icon_name matches the icon file"
[[ $(entry Terminal) == false ]] || fail "Terminal is not false"
ok "Terminal=false, Name=$(entry Name), Name[zh_CN]=$(entry 'Name\[zh_CN\]')"
head -c 512 "$work/tree/$icon" | grep -q '<svg' || fail "$icon has no <svg> element"
if command -v rsvg-convert >/dev/null; then
    rsvg-convert -w 64 -h 64 "$work/tree/$icon" -o "$work/icon.png" || fail "rsvg-convert cannot render the icon"
    ok "icon renders with rsvg-convert"
else
    ok "icon has an <svg> root (rsvg-convert not installed, not rendered)"
fi

# ---------------------------------------------------------------------------
step "install (apt-get install ./$(basename "$deb"))"
# A folder the _apt user can read, so apt does not warn about the sandbox.
mkdir -m 755 "$work/deb"
cp "$deb" "$work/deb/"
chmod 644 "$work/deb/$(basename "$deb")"
dpkg-query -W -f='${binary:Package}\n' | sort >"$work/before.txt"
installed_by_us=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "$work/deb/$(basename "$deb")" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; fail "apt-get install failed"; }
dpkg-query -W -f='${Status}' "$pkg" | grep -q 'install ok installed' || fail "$pkg not installed"
ok "$pkg $(dpkg-query -W -f='${Version}' "$pkg") installed"
dpkg-query -W -f='${binary:Package}\n' | sort >"$work/after.txt"
pulled=$(comm -13 "$work/before.txt" "$work/after.txt" | grep -vx "$pkg" | grep -vx "$pkg:[a-z0-9]*" || true)
if [[ -n $pulled ]]; then
    echo "   note: apt also installed (left in place): $(tr '\n' ' ' <<<"$pulled")"
fi
[[ -x $bin ]] || fail "$bin missing after installation"
for path in "/$desktop" "/$icon"; do
    [[ -f $path ]] || fail "$path missing after installation"
done
ok "$bin, /$desktop, /$icon in place"
missing=$(ldd "$bin" | grep 'not found' || true)
[[ -z $missing ]] || fail "unresolved libraries: $missing"
ok "ldd: every library resolves"

# ---------------------------------------------------------------------------
step "start $bin (QT_QPA_PLATFORM=offscreen, timeout 5, fresh HOME and working folder)"
mkdir -m 700 "$work/home" "$work/run"
mkdir "$work/cwd"
rc=0
(cd "$work/cwd" && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/home" \
    XDG_RUNTIME_DIR="$work/run" LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen \
    timeout -k 3 5 "$bin") >"$work/run.log" 2>&1 || rc=$?
if [[ -s $work/run.log ]]; then
    echo "   program output:"
    sed 's/^/     | /' "$work/run.log"
fi
case $rc in
    124) ok "still running when the 5 s timeout hit (exit 124)" ;;
    0)   fail "exited by itself (status 0) before the timeout" ;;
    *)   fail "ended before the timeout or crashed (status $rc)" ;;
esac

# ---------------------------------------------------------------------------
step "settings of the installed program, run as root"
# The timeout's SIGTERM closed the window, which saved the settings: into the
# user's configuration folder, never beside the executable, where the file
# would be every user's and outlive the package.
user_settings=$work/home/.config/Varnel/modbus_cfg.ini
[[ -f $user_settings ]] || fail "no settings in $user_settings"
grep -q '^PortNo=' "$user_settings" || fail "$user_settings holds no PortNo"
ok "saved to \$HOME/.config/Varnel/modbus_cfg.ini"
if [[ $settings_existed -eq 1 ]]; then
    [[ $(sha256sum <"$settings") == "$settings_before" ]] || fail "$settings (there before) was changed"
    ok "$settings, there before, left as it was"
else
    [[ ! -e $settings ]] || fail "$settings was written"
fi
leftovers=$(compgen -G "$settings.*" || true)
[[ -z $leftovers ]] || fail "files beside the executable: $leftovers"
ok "nothing written beside $bin"
