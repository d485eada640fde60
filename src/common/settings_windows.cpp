#include <windows.h>

#include "common/settings.h"
#include "common/win_text_windows.h"

namespace valdry {
namespace {

constexpr wchar_t kPolicyKey[] = L"SOFTWARE\\Policies\\Orvi\\Valdry";

// The value `name` of the policy key under `root`: a text (REG_SZ, REG_EXPAND_SZ unexpanded)
// or a number (REG_DWORD) as decimal text; nothing when the key or the value is missing or the
// text is empty; an error for a value of any other type.
Result<std::optional<std::string>> PolicyValue(HKEY root, std::string_view name) {
  const std::wstring value_name = win::Widen(name);
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = RegGetValueW(root, kPolicyKey, value_name.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                                &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
    return std::optional<std::string>();
  }
  if (status != ERROR_SUCCESS) return Error("cannot be read: " + win::ErrorText(status));
  if (type == REG_DWORD) {
    DWORD number = 0;
    size = sizeof number;
    status = RegGetValueW(root, kPolicyKey, value_name.c_str(), RRF_RT_REG_DWORD, nullptr, &number,
                          &size);
    if (status != ERROR_SUCCESS) return Error("cannot be read: " + win::ErrorText(status));
    return std::optional<std::string>(std::to_string(number));
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    return Error("has a registry type other than text (REG_SZ) or number (REG_DWORD)");
  }
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  status = RegGetValueW(root, kPolicyKey, value_name.c_str(),
                        RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, text.data(),
                        &size);
  if (status != ERROR_SUCCESS) return Error("cannot be read: " + win::ErrorText(status));
  text.resize(wcsnlen(text.c_str(), text.size()));
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(win::Narrow(text));
}

SettingSource PolicySource(HKEY root, const char* root_name) {
  return SettingSource{
      .where = std::string("policy ") + root_name + "\\SOFTWARE\\Policies\\Orvi\\Valdry",
      .lookup = [root](std::string_view name) { return PolicyValue(root, name); },
      .strict = true,
  };
}

}  // namespace

// Machine policy before user policy, as group policy ranks them.
std::vector<SettingSource> ProcessSettingSources() {
  return {EnvironmentSource(), PolicySource(HKEY_LOCAL_MACHINE, "HKLM"),
          PolicySource(HKEY_CURRENT_USER, "HKCU")};
}

}  // namespace valdry
