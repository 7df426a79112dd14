#!/bin/sh
# The uci stand-in's configuration store (sandbox only): keeps real state in
# /etc/config/<package>, with uncommitted changes in /tmp/.uci/<package> (a
# whole copy of the package), as the device's uci does. Reads see earlier
# writes; commit makes them the package's file.
#
#   uci [-q] get <pkg>.<sec>[.<opt>]     show [<pkg>[.<sec>[.<opt>]]]
#   uci [-q] set <pkg>.<sec>=<type>      set <pkg>.<sec>.<opt>=<value>
#   uci [-q] delete <pkg>.<sec>[.<opt>]  commit [<pkg>]    revert <pkg>
#
# Values may hold any byte but NUL; files are written in uci's syntax
# (option name 'value', a ' inside as '\'').
quiet=0
[ "$1" = "-q" ] && { quiet=1; shift; }
verb=$1
arg=$2
fail() { [ $quiet -eq 1 ] || echo "uci: $1" >&2; exit 1; }
[ -n "$verb" ] || fail "no command"

key=${arg%%=*}
value=
case "$arg" in *=*) value=${arg#*=} ;; esac
pkg=${key%%.*}
rest=
case "$key" in *.*) rest=${key#*.} ;; esac

stage=/tmp/.uci
mkdir -p "$stage" /etc/config

case "$verb" in
    commit)
        for p in ${pkg:-$(ls "$stage" 2>/dev/null)}; do
            [ -e "$stage/$p" ] && mv "$stage/$p" "/etc/config/$p"
        done
        exit 0 ;;
    revert)
        rm -f "$stage/$pkg"; exit 0 ;;
    show)
        if [ -z "$pkg" ]; then
            for f in /etc/config/*; do [ -e "$f" ] && "$0" show "${f##*/}"; done
            exit 0
        fi ;;
    get|set|delete) [ -n "$rest" ] || fail "Invalid argument" ;;
    *) fail "unknown command $verb" ;;
esac
case "$pkg" in ''|*/*|.*) fail "Invalid argument" ;; esac

src="$stage/$pkg"
[ -e "$src" ] || src="/etc/config/$pkg"
if [ ! -e "$src" ]; then
    [ "$verb" = "set" ] || fail "Entry not found"
    src=/dev/null
fi
out=/dev/null
if [ "$verb" = "set" ] || [ "$verb" = "delete" ]; then
    out="$stage/$pkg.new"
fi

# Texts reach awk through the environment: -v would expand backslashes.
UCI_VERB=$verb UCI_PKG=$pkg UCI_REST=$rest UCI_VALUE=$value UCI_OUT=$out awk -v sq="'" '
function tok(   c, w, q) {
    # next token of buf from pos: a word (quotes joined), "\n" or "" at end
    while (pos <= n) {
        c = substr(buf, pos, 1)
        if (c == " " || c == "\t" || c == "\r") { pos++; continue }
        if (c == "#") { while (pos <= n && substr(buf, pos, 1) != "\n") pos++; continue }
        break
    }
    if (pos > n) return ""
    if (c == "\n") { pos++; return "\n" }
    w = ""
    while (pos <= n) {
        c = substr(buf, pos, 1)
        if (c == sq || c == "\"") {
            q = c; pos++
            while (pos <= n && substr(buf, pos, 1) != q) {
                if (q == "\"" && substr(buf, pos, 1) == "\\") pos++
                w = w substr(buf, pos, 1); pos++
            }
            pos++
        } else if (c == "\\" && pos < n) {
            w = w substr(buf, pos + 1, 1); pos += 2
        } else if (c == " " || c == "\t" || c == "\r" || c == "\n" || c == "#") {
            break
        } else {
            w = w c; pos++
        }
    }
    return w
}
function quote(s) { gsub(sq, sq "\\" sq sq, s); return sq s sq }
function find_sec(name,   i) { for (i = 1; i <= ns; i++) if (alive[i] && sname[i] == name) return i; return 0 }
function find_opt(i, o,   k) { for (k = 1; k <= no[i]; k++) if (oname[i, k] == o && !odead[i, k]) return k; return 0 }
function show_sec(i,   k) {
    printf "%s.%s=%s\n", pkg, sname[i], stype[i]
    for (k = 1; k <= no[i]; k++) if (!odead[i, k]) printf "%s.%s.%s=%s\n", pkg, sname[i], oname[i, k], quote(oval[i, k])
}
function save(   i, k) {
    for (i = 1; i <= ns; i++) {
        if (!alive[i]) continue
        printf "\nconfig %s %s\n", stype[i], quote(sname[i]) > out
        for (k = 1; k <= no[i]; k++) {
            if (odead[i, k]) continue
            printf "\t%s %s %s\n", (olist[i, k] ? "list" : "option"), oname[i, k], quote(oval[i, k]) > out
        }
    }
    printf "" > out
    close(out)
}
{ buf = buf $0 "\n" }
END {
    verb = ENVIRON["UCI_VERB"]; pkg = ENVIRON["UCI_PKG"]; rest = ENVIRON["UCI_REST"]
    value = ENVIRON["UCI_VALUE"]; out = ENVIRON["UCI_OUT"]
    n = length(buf); pos = 1; ns = 0; cur = 0
    while (1) {
        t = tok()
        if (t == "") break
        if (t == "\n") continue
        if (t == "config") {
            ty = tok(); nm = tok()
            if (nm == "\n" || nm == "") nm = sprintf("cfg%02x", ns + 1)
            ns++; cur = ns; stype[ns] = ty; sname[ns] = nm; alive[ns] = 1; no[ns] = 0
        } else if ((t == "option" || t == "list") && cur) {
            o = tok(); v = tok()
            if (t == "list" || !(k = find_opt(cur, o))) { k = ++no[cur]; oname[cur, k] = o }
            oval[cur, k] = v; olist[cur, k] = (t == "list")
        }
        while (t != "\n" && t != "") t = tok()
    }
    sec = rest; opt = ""
    if ((d = index(rest, ".")) > 0) { sec = substr(rest, 1, d - 1); opt = substr(rest, d + 1) }
    i = (sec == "") ? 0 : find_sec(sec)
    if (verb == "show") {
        if (sec == "") { for (i = 1; i <= ns; i++) if (alive[i]) show_sec(i); exit 0 }
        if (!i) exit 1
        if (opt == "") { show_sec(i); exit 0 }
        if (!(k = find_opt(i, opt))) exit 1
        printf "%s.%s.%s=%s\n", pkg, sec, opt, quote(oval[i, k]); exit 0
    }
    if (verb == "get") {
        if (!i) exit 1
        if (opt == "") { print stype[i]; exit 0 }
        if (!(k = find_opt(i, opt))) exit 1
        print oval[i, k]; exit 0
    }
    if (verb == "set") {
        if (opt == "") {
            if (!i) { ns++; i = ns; sname[i] = sec; alive[i] = 1; no[i] = 0 }
            stype[i] = value
        } else {
            if (!i) exit 1
            if (!(k = find_opt(i, opt))) { k = ++no[i]; oname[i, k] = opt }
            oval[i, k] = value; olist[i, k] = 0
        }
        save(); exit 0
    }
    if (verb == "delete") {
        if (!i) exit 1
        if (opt == "") alive[i] = 0
        else if ((k = find_opt(i, opt))) odead[i, k] = 1
        else exit 1
        save(); exit 0
    }
}' "$src"
rc=$?
if [ "$out" != /dev/null ]; then
    if [ $rc -eq 0 ]; then mv "$out" "$stage/$pkg"; else rm -f "$out"; fi
fi
[ $rc -eq 0 ] || fail "Entry not found"
exit 0
