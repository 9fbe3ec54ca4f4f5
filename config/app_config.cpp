// "config.json": a fixed layout written by hand and read back by searching for keys.
#include "config/app_config.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "state/app_state.hpp"

namespace {

std::mutex prefixMutex;  // leaf lock
std::string bluetoothPrefix = AppConfig::kDefaultBluetoothPrefix;

std::mutex directoryMutex;
std::string configDirectory;

// The file format is CR LF on every platform.
constexpr const char* kEol = "\r\n";

std::filesystem::path configPath() {
    std::lock_guard<std::mutex> lock(directoryMutex);
    if (configDirectory.empty())
        return std::filesystem::path(AppState::configFileName);
    return std::filesystem::path(configDirectory) / AppState::configFileName;
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

void appendRecord(std::string& out, const BurnRecord& r, bool last) {
    out += "    {";
    out += kEol;
    out += "      \"timestamp\": \"" + r.timestamp + "\",";
    out += kEol;
    out += "      \"port\": \"" + r.port + "\",";
    out += kEol;
    out += "      \"mac\": \"" + r.mac + "\",";
    out += kEol;
    out += "      \"chipType\": \"" + r.chipType + "\",";
    out += kEol;
    out += std::string("      \"success\": ") + boolText(r.success) + ",";
    out += kEol;
    out += "      \"message\": \"" + r.message + "\"";
    out += kEol;
    out += last ? "    }" : "    },";
    out += kEol;
}

// Value between the first two double quotes after `from`; empty when either is missing.
std::string quotedValueAfter(const std::string& text, std::size_t from) {
    const std::size_t open = text.find('"', from);
    if (open == std::string::npos)
        return {};
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string::npos)
        return {};
    return text.substr(open + 1, close - open - 1);
}

BurnRecord parseRecord(const std::string& text) {
    BurnRecord record;
    const struct {
        const char* key;
        std::string BurnRecord::*field;
    } fields[] = {
        {"\"timestamp\":", &BurnRecord::timestamp}, {"\"port\":", &BurnRecord::port},
        {"\"mac\":", &BurnRecord::mac},             {"\"chipType\":", &BurnRecord::chipType},
        {"\"message\":", &BurnRecord::message},
    };
    for (const auto& f : fields) {
        const std::size_t at = text.find(f.key);
        if (at != std::string::npos)
            record.*f.field = quotedValueAfter(text, at + std::char_traits<char>::length(f.key));
    }
    const std::string successKey = "\"success\":";
    const std::size_t at = text.find(successKey);
    if (at != std::string::npos) {
        // Only the next 5 bytes are looked at, so one blank at most may precede true.
        const std::string window = text.substr(at + successKey.size(), 5);
        record.success = window.find("true") != std::string::npos;
    }
    return record;
}

std::string localTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, n);
}

}  // namespace

std::string AppConfig::getBluetoothPrefix() {
    std::lock_guard<std::mutex> lock(prefixMutex);
    return bluetoothPrefix;
}

void AppConfig::setBluetoothPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(prefixMutex);
    bluetoothPrefix = prefix;
}

void setConfigDirectoryForTesting(const std::string& directory) {
    std::lock_guard<std::mutex> lock(directoryMutex);
    configDirectory = directory;
}

std::string serializeConfig(bool autoBurn, const std::string& prefix,
                            const std::vector<BurnRecord>& records) {
    std::string out = "{";
    out += kEol;
    out += std::string("  \"autoBurn\": ") + boolText(autoBurn) + ",";
    out += kEol;
    out += "  \"bluetoothPrefix\": \"" + prefix + "\"";
    if (!records.empty()) {
        out += ",";
        out += kEol;
        out += "  \"burnRecords\": [";
        out += kEol;
        for (std::size_t i = 0; i < records.size(); ++i)
            appendRecord(out, records[i], i + 1 == records.size());
        out += "  ]";
    }
    out += kEol;
    out += "}";
    return out;
}

std::string cleanBluetoothPrefix(const std::string& raw) {
    const std::string cut = raw.substr(0, AppConfig::kMaxPrefixLength);
    std::string clean;
    for (const char c : cut) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80 && (std::isalnum(u) || c == '_'))
            clean += c;
    }
    return clean;
}

void saveConfig() {
    std::lock_guard<std::mutex> configLock(AppConfig::configMutex);
    std::string text;
    {
        std::lock_guard<std::mutex> recordsLock(AppConfig::recordsMutex);
        text = serializeConfig(AppConfig::autoBurn.load(), AppConfig::getBluetoothPrefix(),
                               AppConfig::records);
    }
    // Write beside the target and rename over it, so a crash never leaves a truncated file.
    const std::filesystem::path target = configPath();
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return;  // unwritable: silently keep the old file
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) {
            out.close();
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, target, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    }
}

void loadConfig() {
    std::ifstream in(configPath(), std::ios::binary);
    if (!in)
        return;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const std::string autoKey = "\"autoBurn\":";
    std::size_t at = text.find(autoKey);
    if (at != std::string::npos) {
        const std::size_t start = at + autoKey.size();
        std::size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.find('}', start);
        if (end != std::string::npos) {
            std::string value;
            for (std::size_t i = start; i < end; ++i)
                if (!std::isspace(static_cast<unsigned char>(text[i])))
                    value += text[i];
            AppConfig::autoBurn = value == "true";
        }
    }

    const std::string prefixKey = "\"bluetoothPrefix\":";
    at = text.find(prefixKey);
    if (at != std::string::npos) {
        const std::size_t open = text.find('"', at + prefixKey.size());
        const std::size_t close =
            open == std::string::npos ? std::string::npos : text.find('"', open + 1);
        if (close != std::string::npos)
            AppConfig::setBluetoothPrefix(
                cleanBluetoothPrefix(text.substr(open + 1, close - open - 1)));
    }

    const std::string recordsKey = "\"burnRecords\":";
    at = text.find(recordsKey);
    if (at == std::string::npos)
        return;
    const std::size_t open = text.find('[', at + recordsKey.size());
    if (open == std::string::npos)
        return;
    const std::size_t close = text.find(']', open + 1);
    if (close == std::string::npos)
        return;
    const std::string list = text.substr(open + 1, close - open - 1);

    std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
    AppConfig::records.clear();
    std::size_t pos = 0;
    for (;;) {
        const std::size_t begin = list.find('{', pos);
        if (begin == std::string::npos)
            break;
        const std::size_t end = list.find('}', begin + 1);
        if (end == std::string::npos)
            break;
        AppConfig::records.push_back(parseRecord(list.substr(begin, end - begin + 1)));
        pos = end + 1;
    }
}

void addBurnRecord(const std::string& port, const std::string& mac, const std::string& chipType,
                   bool success, const std::string& message) {
    setStatus("添加烧录记录 - 端口:" + port + ", MAC:" + mac + ", 芯片:" + chipType +
              ", 成功:" + (success ? "是" : "否") + ", 信息:" + message);
    BurnRecord record{localTimestamp(), port, mac, chipType, success, message};
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
        AppConfig::records.insert(AppConfig::records.begin(), std::move(record));
        if (AppConfig::records.size() > AppConfig::kMaxRecords)
            AppConfig::records.resize(AppConfig::kMaxRecords);
        count = AppConfig::records.size();
    }
    saveConfig();
    setStatus("烧录记录已添加并保存，当前记录数: " + std::to_string(count));
}

void clearRecords() {
    std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
    AppConfig::records.clear();
}
