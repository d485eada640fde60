/*
 * Keeps one credential record per application name as a JSON file. Load, Save, Exists and Remove
 * all start from Path, which creates the directory as a side effect, even for a lookup or a
 * removal. Saving encodes the record and hands the text to the atomic writer, while loading reads
 * the file and decodes it. Failures travel back as results, except in Exists, which reduces them
 * to false.
 */
#include "config/config.h"

#include <filesystem>

#include "common/file.h"
#include "common/json.h"
#include "config/atomic_file.h"

namespace valdry::config {
namespace {

constexpr std::string_view kFileName = "orvi_mqtt.json";

Result<std::string> DataDir(std::string_view name) {
  std::filesystem::path dir = std::filesystem::path(DataHome()) / "orvi" / name;
  std::error_code ec;
  // An existing directory is not an error here, so repeated calls are harmless.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("mkdir " + dir.string() + ": " + ec.message());
  return dir.string();
}

// Reads one member: absent or null leaves `field` as it is, a string fills it, anything else
// is a decoding error.
Result<void> ReadMember(const Json& object, const char* key, std::string& field) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  // Values are not converted: a number 5 under "id" is an error, not the text "5".
  if (!it->is_string()) {
    return Error(std::string("json: cannot read ") + it->type_name() + " into field \"" + key +
                 "\" of type string");
  }
  field = it->get<std::string>();
  return Ok();
}

}  // namespace

std::string Encode(const Store& store) {
  // The ordered JSON type keeps members in insertion order, so the assignments below fix the
  // layout of the file.
  OrderedJson object = OrderedJson::object();
  object["id"] = store.id;
  object["username"] = store.username;
  object["password"] = store.password;
  if (!store.short_code.empty()) object["short_code"] = store.short_code;
  return EncodeJson(object, 2);
}

Result<Store> Decode(std::string_view text, bool allow_trailing) {
  auto parsed = ParseJson(text, allow_trailing);
  if (!parsed.ok()) return parsed.error();
  const Json& object = *parsed;
  Store store;
  // A JSON null counts as an empty record, while an array or a number is refused just below.
  if (object.is_null()) return store;
  if (!object.is_object()) {
    return Error(std::string("json: cannot read ") + object.type_name() + " into a record");
  }
  // Pairs each member name with a pointer to its field, so one loop fills the record. The first
  // bad member ends the loop, and the partly filled record is not returned. A new field needs an
  // entry here and a line in Encode.
  for (auto [key, field] :
       {std::pair{"id", &store.id}, std::pair{"username", &store.username},
        std::pair{"password", &store.password}, std::pair{"short_code", &store.short_code}}) {
    if (auto read = ReadMember(object, key, *field); !read.ok()) return read.error();
  }
  return store;
}

Result<std::string> Path(std::string_view name) { return PathBeside(name, kFileName); }

Result<std::string> PathBeside(std::string_view name, std::string_view file_name) {
  auto dir = DataDir(name);
  if (!dir.ok()) return dir.error();
  return (std::filesystem::path(*dir) / file_name).string();
}

Result<Store> Load(std::string_view name) {
  auto path = Path(name);
  if (!path.ok()) return path.error();
  auto text = file::ReadAll(*path);
  if (!text.ok()) return text.error();
  // Trailing text is not allowed here, so extra content after the object makes the load fail.
  return Decode(*text);
}

Result<void> Store::Save(std::string_view name) const {
  auto path = Path(name);
  if (!path.ok()) return path.error();
  return WriteFileAtomically(*path, Encode(*this), 0600);
}

// False also covers a path that cannot be built or a status that cannot be read, so it does not
// prove that the file is absent.
bool Exists(std::string_view name) {
  auto path = Path(name);
  if (!path.ok()) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(*path, ec);
  return !ec && std::filesystem::exists(status);
}

Result<void> Remove(std::string_view name) {
  auto path = Path(name);
  if (!path.ok()) return path.error();
  std::error_code ec;
  std::filesystem::remove(*path, ec);  // a missing file is not an error here
  if (ec) return Error("remove " + *path + ": " + ec.message());
  return Ok();
}

const std::string& DataHome() {
  // The static is initialised once, even with concurrent first calls, so later changes to the
  // environment have no effect. The lambda captures nothing and therefore converts to the plain
  // function pointer that ResolveDataHome takes.
  static const std::string home =
      ResolveDataHome([](const char* n) -> const char* { return std::getenv(n); });
  return home;
}

}  // namespace valdry::config
