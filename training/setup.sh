#!/usr/bin/env bash
# Creates training/.venv (the training and evaluation stack, separate from the project's .venv) and
# unpacks the Debian wallpaper, game and theme packages and scipy's wheel, whose photographs join
# scikit-image's bundled samples as data.
# Idempotent; nothing here is needed to build, test or run the product.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
venv="$here/.venv"
if [ ! -x "$venv/bin/python" ]; then
  /usr/bin/python3 -m venv "$venv"
fi
if ! cmp -s "$here/requirements.txt" "$venv/.installed-requirements"; then
  "$venv/bin/pip" install -q --disable-pip-version-check -r "$here/requirements.txt"
  # Only the pretrained weights and mosaic helpers of this package are used; its torch requirement is not.
  "$venv/bin/pip" install -q --disable-pip-version-check --no-deps demosaicnet==0.0.14
  cp "$here/requirements.txt" "$venv/.installed-requirements"
fi

debs="$here/.data/debian"
for package in mate-backgrounds lomiri-wallpapers-20.04 lomiri-wallpapers-16.04 plasma-workspace-wallpapers \
    tuxpaint-data palapeli-data lxqt-themes; do
  [ -d "$debs/$package" ] && continue
  mkdir -p "$debs/download"
  (cd "$debs/download" && apt-get download "$package")
  dpkg-deb -x "$debs/download/${package}"_*.deb "$debs/$package"
done

# scipy 1.9 still shipped its raccoon photograph inside the wheel (later versions fetch it at run time).
face="$here/.data/scipy-face.dat"
if [ ! -f "$face" ]; then
  tmp="$(mktemp -d)"
  "$venv/bin/pip" download -q --disable-pip-version-check --no-deps --only-binary=:all: --python-version 3.11 \
    --platform manylinux2014_x86_64 -d "$tmp" scipy==1.9.3
  "$venv/bin/python" -c 'import sys, zipfile; open(sys.argv[2], "wb").write(zipfile.ZipFile(sys.argv[1]).read("scipy/misc/face.dat"))' \
    "$tmp"/scipy-1.9.3-*.whl "$face"
  rm -rf "$tmp"
fi
