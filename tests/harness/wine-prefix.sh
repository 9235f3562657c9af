#!/usr/bin/env bash
# start PREFIX: creates the private test prefix when it is new, then starts one persistent
#               wineserver for the whole run.
# stop PREFIX:  ends every process of the prefix and its wineserver.
# wait-running PREFIX SERVICE: waits up to 10 s until the service runs; fails when it does not.
set -uo pipefail
action="$1"
export WINEPREFIX="$2"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

case "$action" in
  start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      wine wineboot -i >/dev/null 2>&1 || { echo "wineboot failed"; exit 1; }
      wineserver -w
      # A crashing process simply ends instead of waiting in Wine's debugger.
      key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
      wine reg add "$key" /v Debugger /t REG_SZ /d "" /f >/dev/null 2>&1
      wine reg add "$key" /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1
      wineserver -w
    fi
    # A directory on the system PATH, where tests plant a DLL that the program must never load
    # from there. Services take the system PATH when the prefix boots, that is below.
    mkdir -p "$WINEPREFIX/drive_c/tallowgate-test/on-path"
    wine reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH /t REG_EXPAND_SZ \
      /d '%SystemRoot%\system32;%SystemRoot%;%SystemRoot%\system32\wbem;C:\tallowgate-test\on-path' /f >/dev/null 2>&1
    # Drive N: is a network drive as far as the prefix's programs can tell, for tests of what the
    # program refuses to open there. Wine reads drive types when the prefix boots, below.
    mkdir -p "$WINEPREFIX/network-share"
    ln -sfn "$WINEPREFIX/network-share" "$WINEPREFIX/dosdevices/n:"
    wine reg add 'HKLM\Software\Wine\Drives' /v 'n:' /t REG_SZ /d network /f >/dev/null 2>&1
    # A fresh server, so that the prefix's services start below with our settings.
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    # Detached from our streams: CTest waits for every holder of its output pipe.
    wineserver -p </dev/null >/dev/null 2>&1
    # Services (and so our service) take WINEDEBUG and standard error from the prefix's first
    # process: their event-log entries land in this file, where the service tests read them.
    log_directory="$WINEPREFIX/drive_c/tallowgate-test"
    mkdir -p "$log_directory"
    : >"$log_directory/services.log"
    WINEDEBUG="trace+eventlog,warn+eventlog,err+eventlog,fixme+advapi" \
      wine cmd /c exit 0 </dev/null >/dev/null 2>>"$log_directory/services.log"
    for _ in $(seq 300); do
      grep -q "starting Event Log Service" "$log_directory/services.log" && break
      sleep 0.1
    done
    echo "wine prefix ready: $WINEPREFIX"
    ;;
  stop)
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    echo "wine prefix stopped: $WINEPREFIX"
    exit 0
    ;;
  wait-running)
    # wine net start exits 0 even when the service stops while starting: judge by its state.
    for _ in $(seq 100); do
      wine sc query "$3" 2>/dev/null | grep -q RUNNING && exit 0
      sleep 0.1
    done
    echo "the service $3 did not start" >&2
    exit 1
    ;;
  *)
    echo "usage: $0 start|stop PREFIX | wait-running PREFIX SERVICE" >&2
    exit 64
    ;;
esac
