#!/bin/sh
# Device tool stand-in (sandbox only). The sandbox writes one copy of this
# script per tool, with STANDIN_NAME filled in on the line below.
me=@STANDIN_NAME@
sb=/var/lib/standin

# 1. Log the call: uptime, name and every argument, NUL-separated, closed by
#    a record-separator field; one printf so concurrent calls do not mix.
up=0
read up _rest < /proc/uptime 2>/dev/null
printf '%s\0' "$up" "$me" "$@" "@RS@" >> "$sb/calls.log"

# 2. Answer: the longest argument prefix with an answer wins, then the
#    tool's default answer. An answer is <key>.rc (exit status), optionally
#    <key>.out (printed) and <key>.sh (sourced, sees "$@").
dir="$sb/answers/@STANDIN_KEY@"
ans=""
if [ -d "$dir" ]; then
    [ -e "$dir/default.rc" ] && ans="$dir/default"
    p=""
    n=0
    for a in "$@"; do
        if [ $n -eq 0 ]; then p="$a"; else p="$p $a"; fi
        n=$((n + 1))
        k=$(printf '%s' "$p" | md5sum)
        k=${k%% *}
        [ -e "$dir/$k.rc" ] && ans="$dir/$k"
    done
fi
if [ -n "$ans" ]; then
    [ -e "$ans.out" ] && cat "$ans.out"
    [ -e "$ans.sh" ] && . "$ans.sh"
    rc=0
    read rc < "$ans.rc"
    exit "$rc"
fi

# 3. No answer: harmless read-only uses fall through to busybox; anything
#    that would change the machine only succeeds on paper.
case "$me" in
    date)
        # Only reading forms run for real: -s/--set or a bare time argument
        # would set the clock.
        skip=0
        for a in "$@"; do
            if [ $skip -eq 1 ]; then skip=0; continue; fi
            case "$a" in
                -s*|--set*) exit 0 ;;
                -d|-r|-D) skip=1 ;;
                -*|+*) ;;
                *) exit 0 ;;
            esac
        done
        exec /bin/busybox date "$@" ;;
    mount)
        [ $# -eq 0 ] && exec /bin/busybox mount
        exit 0 ;;
    df|pidof|killall)
        # killall reaches only the sandbox's own processes (PID namespace).
        exec /bin/busybox "$me" "$@" ;;
    ubus)
        # Bus objects are folders under $sb/ubus, one per object, holding
        # <method>.out (the reply), <method>.rc (status, 0 if absent) and
        # <method>.delay (seconds the service takes to answer, if present);
        # an object without a folder is not found (status 4).
        while [ $# -gt 0 ]; do
            case "$1" in -t|-s) shift 2 ;; -*) shift ;; *) break ;; esac
        done
        obj="$2"
        case "$1" in
            list)
                [ -z "$obj" ] && { ls "$sb/ubus" 2>/dev/null; exit 0; }
                [ -d "$sb/ubus/$obj" ] || exit 4
                echo "$obj"; exit 0 ;;
            call)
                case "$obj$3" in */*|.*) exit 2 ;; esac
                [ -d "$sb/ubus/$obj" ] || exit 4
                m="$sb/ubus/$obj/$3"
                if [ -e "$m.delay" ]; then read d < "$m.delay"; sleep "$d"; fi
                [ -e "$m.out" ] && cat "$m.out"
                rc=0
                [ -e "$m.rc" ] && read rc < "$m.rc"
                exit "$rc" ;;
        esac
        exit 0 ;;
    uci)
        # A configuration store with real state in /etc/config.
        exec /bin/sh /usr/libexec/devroot/uci_store.sh "$@" ;;
esac
exit 0
