# Stopping a program halfway through writing an output, for the end-to-end
# tests of the stop signals. Sourced.

# holdat SIGNAL BYTES FOLDER PID: waits until the program PID has a
# temporary file (kravik-*.part) in FOLDER holding BYTES bytes, holds it
# there (SIGSTOP), sends it SIGNAL and lets it go on. Sets stopsize to the
# bytes the temporary file held when the signal was sent: "" when none
# appeared before the program ended, "complete" when the file was
# completed first.
holdat() {
    local signal=$1 bytes=$2 folder=$3 pid=$4 part
    # Builtins only while waiting: no process is started between two looks.
    until compgen -G "$folder/kravik-*.part" >/dev/null; do kill -0 "$pid" 2>/dev/null || break; done
    kill -STOP "$pid" 2>/dev/null || true
    part=$(compgen -G "$folder/kravik-*.part" || true)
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
}

# stopat SIGNAL BYTES COMMAND...: runs COMMAND in the background, writing an
# output in the current folder, and holdat the SIGNAL there at BYTES. Sets
# stopsize, and stopstatus to its exit status.
stopat() {
    local signal=$1 bytes=$2 pid
    shift 2
    # A script's background job starts with SIGINT and SIGQUIT ignored (and
    # the program keeps them so): given back their defaults first.
    env --default-signal=HUP,INT,QUIT,TERM "$@" &
    pid=$!
    holdat "$signal" "$bytes" . "$pid"
    stopstatus=0
    { wait "$pid"; } 2>/dev/null || stopstatus=$?
}
