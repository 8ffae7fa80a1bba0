# Stopping a program halfway through writing an output, for the end-to-end
# tests of the stop signals. Sourced.

# stopat SIGNAL BYTES COMMAND...: runs COMMAND in the background, writing an
# output in the current folder. Once its temporary file (kravik-*.part)
# holds BYTES bytes, holds it (SIGSTOP), sends it SIGNAL and lets it go on.
# Sets stopstatus to its exit status, and stopsize to the bytes the
# temporary file held when the signal was sent ("" when none appeared,
# "complete" when the file was completed first).
stopat() {
    local signal=$1 bytes=$2 pid part
    shift 2
    # A script's background job starts with SIGINT and SIGQUIT ignored (and
    # the program keeps them so): given back their defaults first.
    env --default-signal=HUP,INT,QUIT,TERM "$@" &
    pid=$!
    # Builtins only while waiting: no process is started between two looks.
    until compgen -G "kravik-*.part" >/dev/null; do kill -0 "$pid" 2>/dev/null || break; done
    kill -STOP "$pid" 2>/dev/null || true
    part=$(compgen -G "kravik-*.part" || true)
    stopsize=""
    if [ -n "$part" ]; then
        stopsize=$(stat -c %s "$part" 2>/dev/null || echo complete)
        # Let go in short steps until enough is written.
        while [ "$stopsize" != complete ] && [ "$stopsize" -lt "$bytes" ]; do
            kill -CONT "$pid"
            sleep 0.005
            kill -STOP "$pid" 2>/dev/null || true
            stopsize=$(stat -c %s "$part" 2>/dev/null || echo complete)
        done
        [ "$stopsize" = complete ] || kill -s "$signal" "$pid"
    fi
    kill -CONT "$pid" 2>/dev/null || true
    stopstatus=0
    { wait "$pid"; } 2>/dev/null || stopstatus=$?
}
