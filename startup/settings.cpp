#include "startup/settings.h"

#include <cstring>

#include <exception>
#include <string_view>

#include "automation/ascii_text.h"
#include "automation/ini_reader.h"

namespace ledgerwick {

namespace {

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string ReadSetting(const ProcessState& state, const std::string& section, const std::string& key,
                        const std::string& fileName) {
  try {
    std::string value = automation::GetProfileString(section, key, kMissing,
                                                     state.env.settingsDir + "/" + fileName);
    if (value.size() > automation::kMaxProfileValue) value.resize(automation::kMaxProfileValue);
    return value;
  } catch (const std::exception&) {
    // A setting that cannot be read counts as missing; the caller goes on.
    return kMissing;
  }
}

std::string GetConnectValue(const std::string& connectString, const std::string& key,
                            const std::string& delimiter) {
  const std::string_view text = connectString;
  const std::string_view wanted = TrimSpaces(key);
  if (wanted.empty()) return kMissing;

  // Each item starts at the beginning of the string or right after a delimiter.
  // An empty delimiter leaves the whole string as one item.
  size_t itemStart = 0;
  for (;;) {
    const size_t itemEnd = delimiter.empty() ? text.npos : text.find(delimiter, itemStart);
    std::string_view item =
        text.substr(itemStart, itemEnd == text.npos ? text.npos : itemEnd - itemStart);

    while (!item.empty() && automation::IsBlank(item.front())) item.remove_prefix(1);
    if (item.substr(0, wanted.size()) == wanted) {
      // Only blanks may stand between the key and its "=": DATABASEX= is another key.
      std::string_view rest = item.substr(wanted.size());
      while (!rest.empty() && automation::IsBlank(rest.front())) rest.remove_prefix(1);
      if (!rest.empty() && rest.front() == '=') {
        rest.remove_prefix(1);
        return std::string(rest);  // unchanged: inner and outer blanks stay
      }
    }

    if (itemEnd == text.npos) return kMissing;
    itemStart = itemEnd + delimiter.size();
  }
}

std::string WithoutPassword(const std::string& connect) {
  std::string shown = connect;
  // key=value items, as libpq and the DATABASE= item write them
  for (std::string::size_type at = 0; (at = shown.find("password=", at)) != std::string::npos;) {
    const std::string::size_type begin = at + std::strlen("password=");
    std::string::size_type end = shown.find_first_of(" ;", begin);
    if (end == std::string::npos) end = shown.size();
    shown.replace(begin, end - begin, "***");
    at = begin + 3;
  }
  // scheme://user:password@host
  if (std::string::size_type scheme = shown.find("://"); scheme != std::string::npos) {
    const std::string::size_type user = scheme + 3;
    const std::string::size_type atSign = shown.find('@', user);
    const std::string::size_type colon = shown.find(':', user);
    if (atSign != std::string::npos && colon != std::string::npos && colon < atSign) {
      shown.replace(colon + 1, atSign - colon - 1, "***");
    }
  }
  return shown;
}

}  // namespace ledgerwick
