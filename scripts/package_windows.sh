#!/usr/bin/env bash
# Builds the Windows release and packs it into build/package/Korvel-<version>-windows-x64.zip:
#   Korvel.exe
#   README.txt            short operator's guide (Chinese)
#   tools/README.txt      where esptool.exe goes
# The texts are UTF-8 with a byte order mark and CR LF line ends, so Notepad shows them as they
# are. File names stay ASCII: zip readers differ in how they decode other names.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# KORVEL_PACKAGE_BUILD names an existing Windows build folder to take Korvel.exe from.
build=${KORVEL_PACKAGE_BUILD:-}
if [ -z "$build" ]; then
    bash scripts/build.sh windows --target korvel
    build=build/windows
fi

version=$(sed -nE 's/^project\(Korvel VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
out="$root/build/package"
stage="$out/Korvel"
zipfile="$out/Korvel-$version-windows-x64.zip"
rm -rf "$stage" "$zipfile"
mkdir -p "$stage/tools"
cp "$build/app/Korvel.exe" "$stage/"

# Writes stdin to $1 as UTF-8 with BOM and CR LF line ends.
write_text() {
    printf '\xef\xbb\xbf' >"$1"
    sed 's/$/\r/' >>"$1"
}

write_text "$stage/tools/README.txt" <<'TEXT'
请将 esptool.exe 放在本文件夹（tools）中。

Korvel 通过 tools\esptool.exe 读取芯片信息并烧录设备；没有它时程序仍可打开，
但读取设备信息和烧录都会失败，状态栏会提示“esptool.exe不存在”。
TEXT

write_text "$stage/README.txt" <<TEXT
Korvel $version 使用说明

一、准备
1. 将整个文件夹解压到本地磁盘（不要直接在压缩包中运行）。
2. 将 esptool.exe 放入 tools 文件夹。
3. 电脑需要能访问版本服务器。启动时程序会检查版本：版本不一致或无法连接时，
   只显示“程序需要更新!”提示，请下载最新版本后再使用。
4. 首次启动时程序会创建 tmpdata 文件夹，并自动从服务器下载固件 C3.bin。

二、烧录
1. 用 USB 线连接 ESP32 开发板，设备表中会出现串口、芯片型号、MAC地址和 Flash 大小。
   “正在获取...”表示正在读取设备信息，请稍候。
2. 手动烧录：点击该设备一行的“烧录”按钮，在弹出窗口中确认信息后点击“烧录”。
   ESP32-C3 芯片会先写入固件 C3.bin，再写入配置；其他芯片只写入配置（NVS分区）。
   如提示“C3.bin文件不存在”，可点击“下载C3.bin”。
3. 自动烧录：勾选“自动烧录”后，新插入的设备会自动烧录；60 秒内烧录过的设备不会重复烧录。
4. 烧录时会显示“烧录进度”窗口。完成后显示“烧录完成！”或“烧录失败！”，点击“关闭”返回。
   同一时间只能进行一个烧录任务。

三、设置与记录
1. 蓝牙前缀：最多 8 位，只能使用英文字母、数字和下划线。修改后按回车或点击“确认设置”保存。
   在输入框上点击右键可以“粘贴”或“清空”。
2. 烧录记录：显示最近 100 条记录，点击“复制”可复制 MAC 地址，“清空记录”清除列表。
3. 设置和记录保存在程序文件夹中的 config.json 里，关闭程序时也会保存。

四、常见问题
- 设备不显示：检查 USB 线和驱动，重新插拔设备。
- 芯片信息显示“错误”：esptool.exe 无法连接设备，请检查 tools 文件夹和串口是否被其他程序占用。
- 状态栏只显示最新一条消息，5 秒后自动隐藏。
TEXT

(cd "$out" && zip -q -r -X "$zipfile" Korvel)
echo "Package: $zipfile"
python3 -m zipfile -l "$zipfile"
