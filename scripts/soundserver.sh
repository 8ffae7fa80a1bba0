# A private PulseAudio server for the sound tests: one null sink, "kravik",
# 48000 Hz mono 16-bit, whose monitor source records exactly what was
# played into it. Sourced; needs the packages pulseaudio and
# pulseaudio-utils (scripts/test installs them).
#
#   startsoundserver   starts the server with its files in a new folder
#                      under /tmp ($soundserverdir), and exports PULSE_SERVER
#                      and PULSE_CLIENTCONFIG for its clients
#   stopsoundserver    ends it and removes the folder
#
# The server never runs as root. Run by root (as in CI), it runs as the
# system user kravik-sound, which is created the first time: no login, no
# home folder, owning nothing but its folder, and gets real-time priority
# (soundserverpriority). Otherwise it runs as the caller, at the caller's
# priority. It loads no module but the socket and the sink, and leaves the
# caller's own sound server and settings untouched.

soundserverpid=""
soundserverdir=""

startsoundserver() {
    soundserverdir=$(mktemp -d /tmp/kravik-sound.XXXXXX)
    local asuser=()
    if [ "$(id -u)" -eq 0 ]; then
        if ! id -u kravik-sound >/dev/null 2>&1; then
            useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin kravik-sound
        fi
        chown kravik-sound: "$soundserverdir"
        asuser=(setpriv --reuid=kravik-sound --regid=kravik-sound --init-groups --)
    fi
    # Clients: no autospawned server of their own, no shared-memory probing
    # across users.
    printf 'autospawn = no\nenable-shm = no\n' >"$soundserverdir/client.conf"
    chmod 0644 "$soundserverdir/client.conf"
    "${asuser[@]}" env -i PATH=/usr/bin:/bin HOME="$soundserverdir" XDG_RUNTIME_DIR="$soundserverdir" \
        XDG_CONFIG_HOME="$soundserverdir/config" PULSE_RUNTIME_PATH="$soundserverdir/runtime" \
        PULSE_STATE_PATH="$soundserverdir/state" \
        pulseaudio --daemonize=no --use-pid-file=no --system=no -n --exit-idle-time=-1 \
        --high-priority=no --realtime=no --disable-shm=yes --log-target=stderr \
        --load="module-native-protocol-unix socket=$soundserverdir/native auth-anonymous=1" \
        --load="module-null-sink sink_name=kravik rate=48000 channels=1 format=s16le" \
        >"$soundserverdir/server.log" 2>&1 &
    soundserverpid=$!
    export PULSE_SERVER="unix:$soundserverdir/native"
    export PULSE_CLIENTCONFIG="$soundserverdir/client.conf"
    local i
    for i in $(seq 1 200); do
        if [ -S "$soundserverdir/native" ] && pactl info >/dev/null 2>&1; then
            [ "$(id -u)" -eq 0 ] && soundserverpriority
            return 0
        fi
        kill -0 "$soundserverpid" 2>/dev/null || break
        sleep 0.05
    done
    echo "the sound server did not start:" >&2
    sed 's/^/  /' "$soundserverdir/server.log" >&2
    return 1
}

# Real-time priority 5 for every thread of the server, given by root from
# outside (the server's user cannot raise it). A desktop's server runs its
# sink thread so and its main thread at nice -11; on a busy machine a
# thread at nice -11 still waits tens of milliseconds at times, and the
# tests are about the player's stream, not about a starved server.
soundserverpriority() {
    local task
    for task in /proc/"$soundserverpid"/task/*; do
        chrt -r -p 5 "${task##*/}"
    done
}

stopsoundserver() {
    if [ -n "$soundserverpid" ]; then
        kill "$soundserverpid" 2>/dev/null || true
        wait "$soundserverpid" 2>/dev/null || true
        soundserverpid=""
    fi
    [ -n "$soundserverdir" ] && rm -rf "$soundserverdir"
    soundserverdir=""
}
