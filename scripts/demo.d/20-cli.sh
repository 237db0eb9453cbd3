# varnix-cli: start the stand-in session host, call it, run a batch, list the sessions, stop it.
# Builds: varnix-cli varnix_standin_host
set -euo pipefail
sessions="$out/cli-sessions"
rm -rf "$sessions"
cli() { "$bin/varnix-cli" --session-dir "$sessions" "$@"; }
cli --session demo session start --headless --create "$out/cli-projects,Demo" --host-binary "$bin/varnix_standin_host"
cli call demo.echo '{"greeting":"hello","timeout_ms":2000}'
printf '%s\n' '{"method":"demo.echo","params":{"n":1}}' '{"id":"slow","method":"demo.sleep","params":{"ms":50}}' \
  '{"id":"late","method":"demo.sleep","params":{"ms":5000,"timeout_ms":100}}' 'not a request' |
  cli batch || echo "(batch exit status $?: two lines failed as intended)"
cli schema
cli session list
cli --json session list
cli session stop
cli session prune
