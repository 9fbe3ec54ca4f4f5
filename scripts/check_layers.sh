#!/usr/bin/env bash
# Fails when a source file includes a header from a higher floor of the program, naming the file
# and the include. Floors, bottom up: platform and state; config, nvs, net; devices; flash; app
# and tools (nothing includes those). A folder may include its own headers and those of lower
# floors; state and platform include nothing of each other.
set -uo pipefail
cd "$(dirname "$0")/.."

floor() {
    case "$1" in
        platform|state) echo 0 ;;
        config|nvs|net) echo 1 ;;
        devices) echo 2 ;;
        flash) echo 3 ;;
        app|tools) echo 4 ;;
        *) echo "" ;;
    esac
}

bad=0
checked=0
for dir in platform state config nvs net devices flash app tools; do
    own=$(floor "$dir")
    while IFS= read -r file; do
        checked=$((checked + 1))
        while IFS= read -r line; do
            target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^/"]+)\/.*/\1/' <<<"$line")
            [ "$target" = "$dir" ] && continue
            theirs=$(floor "$target")
            [ -n "$theirs" ] || continue  # not one of the program's folders
            up=0
            if [ "$theirs" -gt "$own" ]; then
                up=1
            elif [ "$theirs" -eq "$own" ] && { [ "$own" -eq 0 ] || [ "$own" -eq 4 ]; }; then
                up=1  # the ground floor's two parts stay apart, and nothing includes the top
            fi
            if [ "$up" -eq 1 ]; then
                echo "layering: $file includes $(sed -E 's/.*"(.*)".*/\1/' <<<"$line") (floor $theirs above or beside floor $own)"
                bad=$((bad + 1))
            fi
        done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+/' "$file")
    done < <(find "$dir" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)
done

if [ "$bad" -gt 0 ]; then
    echo "layering: $bad include(s) point up a floor"
    exit 1
fi
echo "layering: $checked files, every include points down a floor or stays beside"
