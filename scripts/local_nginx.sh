#!/usr/bin/env bash
# Starts nginx in the foreground of a background job, serving SITE on a free
# port of 127.0.0.1, with every file it writes under WORK. Prints the port
# and the nginx process id ("PORT PID") once it answers; exits non-zero
# when it could not start. Used by the demo and the benchmarks as the
# local web application.
#
#   read -r port pid < <(scripts/local_nginx.sh WORK SITE)
set -euo pipefail
work=$1
site=$2
mkdir -p "$work"
for _ in 1 2 3 4 5; do
  port=$(shuf -i 20000-60000 -n 1)
  cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server { listen 127.0.0.1:$port; root $site; }
}
CONF
  nginx -e "$work/error.log" -p "$work" -c "$work/nginx.conf" -g 'daemon off;' \
    </dev/null >/dev/null 2>>"$work/error.log" &
  pid=$!
  for _ in $(seq 1 50); do
    if curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$port/"; then
      echo "$port $pid"
      exit 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
cat "$work/error.log" >&2
exit 1
