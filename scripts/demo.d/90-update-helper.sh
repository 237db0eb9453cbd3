# update-helper: a stand-in installer and application; one good update, one refused for a wrong digest.
# Builds: update-helper
set -euo pipefail
dir="$out/update-helper"
rm -rf "$dir" && mkdir -p "$dir/downloads" "$dir/app"
printf '#!/bin/sh\necho "installer ran with: $*" > "%s/installer.log"\n' "$dir" > "$dir/downloads/update.exe"
printf '#!/bin/sh\necho "application started" > "%s/app.log"\n' "$dir" > "$dir/app/varnix_main"
chmod +x "$dir/downloads/update.exe" "$dir/app/varnix_main"
digest="$(sha256sum "$dir/downloads/update.exe" | cut -d' ' -f1)"
sh -c 'exit 0' & app=$!; wait "$app"  # the application has already closed
"$bin/update-helper" --wait-pid "$app" --package "$dir/downloads/update.exe" --sha256 "${digest^^}" \
  --install-path "$dir/install/../Varnix" --app-executable "$dir/app/varnix_main" && echo "update: exit 0"
for _ in $(seq 50); do [ -s "$dir/app.log" ] && break; sleep 0.1; done
cat "$dir/installer.log" "$dir/app.log"
status=0
"$bin/update-helper" --wait-pid "$app" --package "$dir/downloads/update.exe" --sha256 "${digest:0:62}" \
  --install-path "$dir/Varnix" --app-executable "$dir/app/varnix_main" || status=$?
echo "62-digit digest: exit $status, install-error.txt: $(cat "$dir/downloads/install-error.txt")"
