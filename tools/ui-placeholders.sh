#!/usr/bin/env bash
# Makes a small placeholder for every row of the resource table (ui/resources.list)
# whose file does not exist yet, so that the table is whole and the build can pack
# it. Existing files are never touched: an issue that writes the real file simply
# replaces the placeholder in the repository.
#   tools/ui-placeholders.sh [--dry-run]
# Needs ImageMagick (pictures), sox (Ogg Vorbis) and ffmpeg (WebM). Rows made by
# the build ("@target", the downloader program) are left to it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
list="$root/ui/resources.list"
dry=0; [ "${1:-}" = "--dry-run" ] && dry=1

colour() {  # a stable colour per id, so pictures are told apart at a glance
  printf '#%02x%02x%02x' $(( ($1 * 37) % 256 )) $(( ($1 * 91) % 256 )) $(( ($1 * 53) % 256 ))
}

picture() {  # id out
  local fmt=${2##*.} size=16x16
  case "$2" in
    */animation/bg*.png|*/game-logo-*.png) layered_picture "$1" "$2"; return ;;
    */animation/*) size=64x64 ;;
  esac
  convert -size "$size" "xc:$(colour "$1")" -strip -define png:exclude-chunks=date,time "${fmt^^}:$2"
}

# The layered main window's backgrounds (a frame around the browser's place
# at 130,1 of 1024 x 620, a translucent border) and the game logos: larger,
# drawn pictures with alpha.
layered_picture() {  # id out
  local w h top bottom
  case "$2" in
    */bg2.png) w=1200 h=660 top='#3a2a1d' bottom='#120b06' ;;
    */animation/bg*.png) w=1160 h=630 top='#1d2b3a' bottom='#070b10' ;;
    *) w=160 h=60 top="$(colour "$1")" bottom='#10202a' ;;
  esac
  convert -size "${w}x${h}" "gradient:${top}-${bottom}" \
    -fill '#2f6f8f' -draw "rectangle 0,0 $(( w / 10 )),$(( h - 1 ))" \
    -fill none -stroke '#8fc8e0' -strokewidth 3 -draw "roundrectangle 2,2 $(( w - 3 )),$(( h - 3 )) 12,12" \
    -alpha set -channel A -evaluate set 92% +channel \
    -strip -define png:exclude-chunks=date,time "PNG32:$2"
}

text_page() {  # path out
  local title=${1#ui/}
  if [ "$1" = "ui/html/main.html" ]; then
    cat >"$2" <<HTML
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>main</title>
<link rel="stylesheet" href="../css/main.css">
<script src="../js/main.js"></script></head>
<body><img id="placeholder-picture" src="../css/images/img_001.png" alt="">
<audio id="placeholder-audio" src="../audio/bgm-ku.ogg" preload="auto"></audio>
</body></html>
HTML
  else
    printf '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>%s</title></head>\n<body></body></html>\n' "$title" >"$2"
  fi
}

made=0
while read -r id path source; do
  case "$id" in ''|'#'*) continue ;; esac
  [ "${source:-}" = "-" ] && continue
  case "${source:-}" in @*|=*) continue ;; esac  # made or drawn by the build
  out="$root/${source:-$path}"
  case "${source:-}" in /*) out="$source" ;; esac
  [ -e "$out" ] && continue
  made=$((made + 1))
  if [ $dry = 1 ]; then echo "missing: ${source:-$path}"; continue; fi
  mkdir -p "$(dirname "$out")"
  case "$out" in
    *.png|*.jpg|*.gif|*.bmp) picture "$id" "$out" ;;
    *.ogg) sox -q -n -r 22050 -c 1 -C 0 "$out" synth 3 sine $(( 220 + id % 400 )) vol 0.2 ;;
    *.webm) ffmpeg -v error -y -f lavfi -i "color=c=$(colour "$id"):s=64x36:d=2:r=10" \
              -c:v libvpx -b:v 30k -an "$out" ;;
    *.html) text_page "$path" "$out" ;;
    *.css) printf '/* placeholder: %s */\n' "$path" >"$out" ;;
    *.js) printf '/* placeholder: %s */\n' "$path" >"$out" ;;
    *.lua) printf -- '-- placeholder: %s\nreturn {}\n' "$path" >"$out" ;;
    *.svg) printf '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="%s"/></svg>\n' \
              "$(colour "$id")" >"$out" ;;
    *.ttf) cp /usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf "$out" ;;
    *) echo "ui-placeholders: no placeholder kind for $path" >&2; exit 1 ;;
  esac
done <"$list"
echo "ui-placeholders: $made file(s) $([ $dry = 1 ] && echo missing || echo made)"
