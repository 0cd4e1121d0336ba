/*
 * Answers the registry calls from JSON hive files. A call first asks its ApiCall for a fault to
 * report, then finds its key either through Resolve, which turns a root and subkey into a hive and
 * key name, or through a handle's KeyObject. Reads go through the shared parse in ReadHiveShared,
 * and changes go through UpdateHive, which edits a fresh parse under the file's lock. A handle
 * holds a name and the access asked for at opening, not the key's contents, so later calls look
 * the key up again. The functions in sim take a textual path and use the same resolving and hive
 * code, without handles or access checks.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "win32/Errors.h"
#include "win32/RegistrySim.h"
#include "win32/internal/Call.h"
#include "win32/internal/HandleTable.h"
#include "win32/internal/Store.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

using Json = nlohmann::json;

// A hive file holds {"<lower-case key path>": {"name", "volatile", "values": {"<lower-case
// value name>": {"name", "type", "data" (hex)}}}}; the hive's root key has the path "".
//
// One hive file. Its keys as last parsed are kept with the file while it stays the same, so that
// a key opened at every decision costs a look at the file (none while its folder is watched and
// quiet), not a parse. Another process's write replaces the file, so the next read sees it.
// Never destroyed: keys name it by address.
struct HiveState {
  explicit HiveState(const std::string& relative) : name(relative), file(relative) {}
  const std::string name;  // the hive file, relative to the root
  detail::StoreFile file;
};

// A key's path as created, without the root, and as the hive file names it. Shared by the
// handles opened on it, their journal records and the names a thread remembers.
struct KeyName {
  std::string path;
  std::string lower;
};
using KeyNamePtr = std::shared_ptr<const KeyName>;

// The path as a journal subject, sharing the name's text.
std::shared_ptr<const std::string> PathText(const KeyNamePtr& name) {
  return {name, &name->path};
}

// Refers to a key by hive and name, so it can outlive the key's record; calls through the handle
// then find the record gone and return ERROR_KEY_DELETED. `access` is stored as requested and
// tested by the calls that use the handle, not when it is opened.
struct KeyObject : detail::KernelObject {
  const char* Kind() const override { return "key"; }
  HiveState* hive = nullptr;
  KeyNamePtr name;
  REGSAM access = 0;
};

// A caller's name as UTF-8, without a wide copy first; a null name is empty.
std::string Utf8Of(LPCWSTR text) {
  return text ? detail::ToUtf8(std::u16string_view(text)) : std::string();
}

// Key and value names compare without regard to ASCII case; other bytes are kept as they are,
// whatever the process's locale.
std::string Lower(std::string text) {
  // Works on UTF-8 bytes: those of a non-ASCII character are all 0x80 or above, so none falls
  // between 'A' and 'Z' and multi-byte sequences stay whole.
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Writes two lower-case digits a byte, high half first, so 0x2F becomes "2f". UnhexInto counts on
// the lower case.
std::string Hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t k = 0; k < size; ++k) {
    out += digits[data[k] >> 4];
    out += digits[data[k] & 15];
  }
  return out;
}

// Decodes the text's text.size() / 2 bytes into `out`.
void UnhexInto(const std::string& text, uint8_t* out) {
  // '7' gives 7 and 'c' gives 99 - 97 + 10 = 12, so "7c" becomes 7 << 4 | 12 = 0x7c. The text must
  // hold lower-case hex digits, as nothing here checks it.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  // An odd last digit is ignored, which keeps the writes within the size() / 2 bytes callers make
  // room for: "abc" writes one byte.
  for (size_t k = 0; k + 1 < text.size(); k += 2)
    *out++ = static_cast<uint8_t>(nibble(text[k]) << 4 | nibble(text[k + 1]));
}

std::vector<uint8_t> Unhex(const std::string& text) {
  std::vector<uint8_t> out(text.size() / 2);
  UnhexInto(text, out.data());
  return out;
}

// Guards the map of hives, not the contents of the hive files.
std::mutex gFilesMutex;
// Returns the one HiveState for a relative path, making it on first use. The lock spans lookup and
// creation, so two threads asking for the same path get the same object. The map holds pointers
// and is never freed, so the reference stays good after the lock is released.
HiveState& Hive(const std::string& relative) {
  static auto* hives = new std::map<std::string, std::unique_ptr<HiveState>>;
  std::lock_guard lock(gFilesMutex);
  auto& hive = (*hives)[relative];
  if (!hive) hive = std::make_unique<HiveState>(relative);
  return *hive;
}

// The machine's hive, the one read most, found without a lookup.
HiveState& MachineHive() {
  static HiveState& hive = Hive("registry/HKLM.hive");
  return hive;
}

std::string UserHive(const std::string& sid) { return "registry/users/" + sid + ".hive"; }

// Joins the components of a key path, dropping empty ones.
std::string JoinPath(const std::string& base, const std::string& sub) {
  // Joining "Software" and "\A\\B\" gives "Software\A\B": leading, doubled and trailing separators
  // yield empty components, which are skipped. EnsureKey relies on this, since it stops at the
  // first empty component.
  std::string out;
  out.reserve(base.size() + 1 + sub.size());
  out = base;
  size_t i = 0;
  while (i <= sub.size()) {
    // The last component has no separator after it, so `find` gives npos and `min` turns that into
    // the end of the text; `i` then moves past the end and the loop stops.
    const size_t end = std::min(sub.find('\\', i), sub.size());
    if (end > i) {
      if (!out.empty()) out += '\\';
      out.append(sub, i, end - i);
    }
    i = end + 1;
  }
  return out;
}

KeyNamePtr MakeKeyName(std::string path) {
  auto name = std::make_shared<KeyName>();
  // Must come before the move below, which leaves `path` without its text.
  name->lower = Lower(path);
  name->path = std::move(path);
  return name;
}

// The names a thread made last, by the text it was given (and the name it was joined to), so
// that a key opened or a value read at every decision is neither converted nor joined again.
template <class Name>
class RecentNames {
 public:
  // Looks through the entries in turn and calls `make` only on a miss. The base is compared by
  // address and the text exactly, so "Foo" and "foo" get separate entries, each with the spelling
  // it was asked for.
  template <class Make>
  std::shared_ptr<const Name> Get(const std::shared_ptr<const void>& base,
                                  std::u16string_view text, const Make& make) {
    // Unfilled entries have a null base and empty text, which would match a request for a root's
    // own name; testing `e.name` skips them.
    for (const auto& e : entries_)
      if (e.name && e.base == base && e.text == text) return e.name;
    // Made before an entry is touched, so a throwing `make` leaves the remembered names as they
    // were. Entries are replaced in turn: the ninth new name takes the place of the first.
    auto name = make();
    entries_[next_++ % entries_.size()] = {base, std::u16string(text), name};
    return name;
  }

 private:
  struct Entry {
    std::shared_ptr<const void> base;  // kept, so that its address names no other
    std::u16string text;
    std::shared_ptr<const Name> name;
  };
  std::array<Entry, 8> entries_;
  size_t next_ = 0;
};

// The name of `subKey` under `base` (null: a root).
KeyNamePtr JoinName(const KeyNamePtr& base, std::u16string_view subKey) {
  // An empty subkey of an open key is that key itself, so its name object is shared. With no base,
  // the code below makes the root's name, whose path is "".
  if (subKey.empty() && base) return base;
  // One set of names per thread, so no lock is needed.
  static thread_local RecentNames<KeyName> recent;
  return recent.Get(base, subKey, [&] {
    return MakeKeyName(JoinPath(base ? base->path : std::string(), detail::ToUtf8(subKey)));
  });
}

// A value's name as the caller gave it and as the hive file names it.
struct ValueName {
  std::string name;
  std::string lower;
};

std::shared_ptr<const ValueName> ValueNameOf(LPCWSTR name) {
  static thread_local RecentNames<ValueName> recent;
  // A null name and an empty one give the same text and share an entry. The base is null because a
  // value's name does not depend on its key.
  return recent.Get(nullptr, name ? std::u16string_view(name) : std::u16string_view(), [&] {
    auto made = std::make_shared<ValueName>();
    made->name = Utf8Of(name);
    made->lower = Lower(made->name);
    return made;
  });
}

// `hive` is borrowed, which is sound because hive states are never destroyed; `name` shares
// ownership.
struct Location {
  HiveState* hive = nullptr;
  KeyNamePtr name;
};

// The hive and key name of `subKey` under `root`; an error code when it cannot be placed.
LSTATUS Resolve(HKEY root, std::u16string_view subKey, Location& out, detail::ApiCall* call) {
  // The predefined roots are constants, so they are compared before the handle is looked up as an
  // opened key.
  if (root == HKEY_LOCAL_MACHINE) {
    out = {&MachineHive(), JoinName(nullptr, subKey)};
  } else if (root == HKEY_CURRENT_USER) {
    // The user's hive is picked from the identity at the time of the call. A key already opened
    // keeps the hive it was opened in, even if the identity changes later.
    out = {&Hive(UserHive(sim::CurrentIdentity().sid)), JoinName(nullptr, subKey)};
  } else if (root == HKEY_USERS) {
    // The first component picks the hive file and the rest is the key path in it:
    // "S-1-5-21\Software\A" means key "Software\A" in registry/users/S-1-5-21.hive. A SID alone
    // means that hive's root key.
    const std::string path = JoinPath("", detail::ToUtf8(subKey));
    const std::string sid = path.substr(0, path.find('\\'));
    // The SID becomes part of a file name, so '/' and '.' are refused to keep it from naming a
    // path elsewhere. An empty subkey fails the prefix test, so HKEY_USERS itself cannot be
    // opened.
    if (sid.rfind("S-1-", 0) != 0 || sid.find_first_of("/.") != std::string::npos)
      return ERROR_FILE_NOT_FOUND;
    out = {&Hive(UserHive(sid)),
           MakeKeyName(sid.size() < path.size() ? path.substr(sid.size() + 1) : "")};
  } else if (root == HKEY_CLASSES_ROOT) {
    // `call` is null when a sim function resolves a path, as there is no API call to mark.
    if (call) call->Unmodelled("HKEY_CLASSES_ROOT");
    return ERROR_CALL_NOT_IMPLEMENTED;
  } else {
    auto key = detail::FindHandleAs<KeyObject>(root);
    if (!key) return ERROR_INVALID_HANDLE;
    out = {key->hive, JoinName(key->name, subKey)};
  }
  return ERROR_SUCCESS;
}

std::u16string_view TextOf(LPCWSTR text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

// Empty text counts as a hive with no keys. Parsing runs with exceptions off, so malformed text
// gives a discarded value, which is not an object and which ReadHiveShared reports as ERROR_BADDB.
std::shared_ptr<const Json> ParseHive(const std::string& text) {
  return std::make_shared<const Json>(text.empty() ? Json::object()
                                                   : Json::parse(text, nullptr, false));
}

// The hive's keys as the file holds them now, parsed only when the file changed.
LSTATUS ReadHiveShared(HiveState& hive, std::shared_ptr<const Json>& out) {
  // An empty result means the file could not be read. That is kept apart from a file that was read
  // but does not hold a JSON object, for which `out` is set although an error is returned.
  auto keys = hive.file.ReadParsed<Json, ParseHive>();
  if (!keys) return ERROR_CANTREAD;
  out = std::move(*keys);
  return out->is_object() ? ERROR_SUCCESS : ERROR_BADDB;
}

// Gives the caller its own deep copy. The sim functions index it with the non-const operator[],
// which may add missing members; the shared parse must not change, as other readers hold it.
LSTATUS ReadHive(HiveState& hive, Json& out) {
  std::shared_ptr<const Json> keys;
  const LSTATUS rc = ReadHiveShared(hive, keys);
  if (keys) out = *keys;
  return rc;
}

// Changes a hive under its lock. `change` returns the call's result; the file is written when
// it returns ERROR_SUCCESS and sets `changed`.
LSTATUS UpdateHive(HiveState& hive,
                   const std::function<LSTATUS(Json& keys, bool& changed)>& change) {
  // Stands as the result if Update never gets to run the function below.
  LSTATUS status = ERROR_CANTWRITE;
  bool changed = false;
  const bool written = hive.file.Update([&](std::string& text) {
    // Parsed from the text Update hands over under the lock, not taken from the remembered parse,
    // so that a change another process has just written is kept.
    Json keys = text.empty() ? Json::object() : Json::parse(text, nullptr, false);
    if (!keys.is_object()) {
      status = ERROR_BADDB;
      return false;
    }
    status = change(keys, changed);
    if (status != ERROR_SUCCESS || !changed) return false;
    text = keys.dump();
    return true;
  });
  // Not writing is a failure only when there was something to write. A call that succeeds without
  // a change, such as creating a key that exists, still returns success.
  if (status == ERROR_SUCCESS && changed && !written) return ERROR_CANTWRITE;
  return status;
}

// Creates the key and the missing keys above it; true when it was new.
bool EnsureKey(Json& keys, const std::string& path, bool isVolatile) {
  // For "A\B" the loop visits "", "A" and "A\B", adding a record where one is missing, so the root
  // gets a record too. Records already there keep their name, volatile flag and values. The result
  // is true if a record was added at any of these levels.
  bool created = false;
  std::string prefix;
  size_t i = 0;
  while (true) {
    const std::string lower = Lower(prefix);
    if (!keys.contains(lower)) {
      keys[lower] = {{"name", prefix}, {"volatile", isVolatile}, {"values", Json::object()}};
      created = true;
    }
    // `i` is past the end once the whole path has been handled. The empty path never gets there;
    // it stops at the `end == i` test below, after the root's record.
    if (i > path.size()) break;
    const size_t end = std::min(path.find('\\', i), path.size());
    if (end == i) break;
    prefix = path.substr(0, end);
    i = end + 1;
  }
  return created;
}

LSTATUS OpenOrCreate(detail::ApiCall& call, HKEY root, LPCWSTR subKey, REGSAM access, bool create,
                     DWORD options, HKEY* result, DWORD* disposition) {
  // A fault ends the call before its arguments are looked at or anything is changed.
  if (auto code = call.Fault()) return call.Return(static_cast<LSTATUS>(*code));
  if (!result) return call.Return(static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  if (access & KEY_WOW64_32KEY) {
    call.Unmodelled("32-bit view");
    return call.Return(static_cast<LSTATUS>(ERROR_CALL_NOT_IMPLEMENTED));
  }
  // Bits other than REG_OPTION_VOLATILE are refused, on opening as on creating: 1 passes, 4 does
  // not.
  if (options & ~REG_OPTION_VOLATILE) {
    call.Unmodelled("options " + std::to_string(options));
    return call.Return(static_cast<LSTATUS>(ERROR_CALL_NOT_IMPLEMENTED));
  }
  Location where;
  if (LSTATUS rc = Resolve(root, TextOf(subKey), where, &call)) return call.Return(rc);
  const KeyName& name = *where.name;
  call.SetSubject(detail::CallText(PathText(where.name)));
  bool created = false;
  LSTATUS rc = ERROR_SUCCESS;
  if (create) {
    rc = UpdateHive(*where.hive, [&](Json& keys, bool& changed) {
      // The volatile option applies to each record this call adds, including missing parents, but
      // not to keys that were already there.
      created = EnsureKey(keys, name.path, options & REG_OPTION_VOLATILE);
      // Creating a key that exists leaves `changed` false, so the hive file is not rewritten.
      changed = created;
      return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
  } else {
    std::shared_ptr<const Json> keys;
    rc = ReadHiveShared(*where.hive, keys);
    // The hive's root opens without having a record, so a hive that is still empty can be opened
    // at its root.
    if (rc == ERROR_SUCCESS && !name.lower.empty() && !keys->contains(name.lower))
      rc = ERROR_FILE_NOT_FOUND;
  }
  // Returning here leaves `*result` and `*disposition` untouched on failure.
  if (rc != ERROR_SUCCESS) return call.Return(rc);
  auto key = std::make_shared<KeyObject>();
  key->name = where.name;
  key->hive = where.hive;
  key->access = access;
  *result = detail::AddHandleAs<HKEY>(std::move(key), create ? "RegCreateKeyExW" : "RegOpenKeyExW",
                                      PathText(where.name));
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return call.Return(static_cast<LSTATUS>(ERROR_SUCCESS));
}

std::shared_ptr<KeyObject> KeyOf(HKEY key) { return detail::FindHandleAs<KeyObject>(key); }

// The values of the key in the hive as parsed, null when the key is not there. What a thread
// found last in one parse is remembered with the parse, which cannot change.
const Json* ValuesOf(const std::shared_ptr<const Json>& keys, const KeyNamePtr& name) {
  // Holding the parse and the name keeps their addresses from being reused, so comparing pointers
  // is enough to know that the answer still applies. A key that was not found is remembered as
  // well, as null.
  thread_local struct {
    std::shared_ptr<const Json> keys;
    KeyNamePtr name;
    const Json* values = nullptr;
  } last;
  if (last.keys == keys && last.name == name) return last.values;
  // Stands for a key whose record has no "values", so that callers can tell a key without values
  // from a missing key, which gives null.
  static const Json kNone = Json::object();
  const auto found = keys->find(name->lower);
  const Json* values = nullptr;
  if (found != keys->end()) {
    const auto inside = found->find("values");
    values = inside != found->end() ? &*inside : &kNone;
  }
  last = {keys, name, values};
  return values;
}

}  // namespace

// The reserved argument, the class and the security attributes are accepted and ignored.
LSTATUS RegCreateKeyExW(HKEY root, LPCWSTR subKey, DWORD, LPWSTR, DWORD options, REGSAM access,
                        const SECURITY_ATTRIBUTES*, HKEY* result, DWORD* disposition) {
  detail::ApiCall call("RegCreateKeyExW");
  return OpenOrCreate(call, root, subKey, access, true, options, result, disposition);
}

LSTATUS RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result) {
  detail::ApiCall call("RegOpenKeyExW");
  return OpenOrCreate(call, root, subKey, access, false, options, result, nullptr);
}

LSTATUS RegQueryValueExW(HKEY handle, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* size) {
  const auto valueName = ValueNameOf(name);
  detail::ApiCall call("RegQueryValueExW",
                       detail::CallText(std::shared_ptr<const std::string>(valueName,
                                                                           &valueName->name)));
  if (auto code = call.Fault()) return call.Return(static_cast<LSTATUS>(*code));
  auto key = KeyOf(handle);
  if (!key) return call.Return(static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  // A buffer without a size is refused, because its capacity would be unknown.
  if (reserved || (data && !size))
    return call.Return(static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  if (!(key->access & KEY_QUERY_VALUE))
    return call.Return(static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  // Must stay in scope to the end: `values`, `value` and `text` below all point into this parse.
  std::shared_ptr<const Json> hive;
  if (LSTATUS rc = ReadHiveShared(*key->hive, hive)) return call.Return(rc);
  const Json* const values = ValuesOf(hive, key->name);
  if (!values) return call.Return(static_cast<LSTATUS>(ERROR_KEY_DELETED));
  const auto entry = values->find(valueName->lower);
  if (entry == values->end()) return call.Return(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  const Json& value = *entry;
  // Decoded straight from the parsed hive into the caller's buffer: a read copies nothing else.
  static const Json kNoData = "";
  // Data that is missing or not a string reads as zero bytes. The fallback is static because
  // `text` is bound by reference to whichever string is chosen.
  const auto dataField = value.find("data");
  const Json& hex = dataField != value.end() && dataField->is_string() ? *dataField : kNoData;
  const std::string& text = hex.get_ref<const std::string&>();
  const size_t byteCount = text.size() / 2;
  if (type) *type = value.value("type", REG_NONE);
  // Read before `*size` is overwritten with the stored length. With `*size` 2 and the stored data
  // "01000000", the length is 4: `*size` becomes 4, ERROR_MORE_DATA is returned and `data` is left
  // alone. The type has been filled in by then, so a caller learns both from the failed call.
  const DWORD capacity = size ? *size : 0;
  if (size) *size = static_cast<DWORD>(byteCount);
  if (!data) return call.Return(static_cast<LSTATUS>(ERROR_SUCCESS));
  if (capacity < byteCount) return call.Return(static_cast<LSTATUS>(ERROR_MORE_DATA));
  UnhexInto(text, data);
  return call.Return(static_cast<LSTATUS>(ERROR_SUCCESS));
}

namespace {

using ValueObserver =
    std::function<void(const std::string&, const std::string&, const std::string&)>;

// The mutex guards the stored function, not the running of it.
struct Observer {
  std::mutex mutex;
  ValueObserver observer;
};

// Makes the observer's holder on first use and registers a reset that clears the function. The
// holder is never freed, because the reset callback keeps its address.
Observer& ValueWrites() {
  static Observer* o = [] {
    auto* observer = new Observer;
    detail::OnReset([observer] {
      std::lock_guard lock(observer->mutex);
      observer->observer = nullptr;
    });
    return observer;
  }();
  return *o;
}

}  // namespace

LSTATUS RegSetValueExW(HKEY handle, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  const std::string valueName = Utf8Of(name);
  detail::ApiCall call("RegSetValueExW", valueName);
  if (auto code = call.Fault()) return call.Return(static_cast<LSTATUS>(*code));
  auto key = KeyOf(handle);
  if (!key) return call.Return(static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  if (!(key->access & KEY_SET_VALUE)) return call.Return(static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  // A null pointer is accepted with size 0 and stores an empty value.
  if (size && !data) return call.Return(static_cast<LSTATUS>(ERROR_NOACCESS));
  if ((type == REG_DWORD && size != 4) || (type == REG_QWORD && size != 8))
    return call.Return(static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  // Encoded before the hive is locked, so that the lock is held for less time.
  const std::string hex = Hex(data, size);
  const LSTATUS status = UpdateHive(*key->hive, [&](Json& keys, bool& changed) -> LSTATUS {
    const std::string& lower = key->name->lower;
    // Needed because the handle may outlive the key: operator[] below would otherwise bring a
    // deleted key back as a record without a name.
    if (!keys.contains(lower)) return ERROR_KEY_DELETED;
    // Replaces the whole entry, so the value takes the type and the spelling of the latest write,
    // while the lower-case name keeps it a single entry.
    keys[lower]["values"][Lower(valueName)] = {{"name", valueName}, {"type", type}, {"data", hex}};
    changed = true;
    return ERROR_SUCCESS;
  });
  if (status == ERROR_SUCCESS) {
    // Copied out under the lock and called after it is released, so that the observer can itself
    // set values or replace the observer without deadlocking on this mutex. It runs after the hive
    // has been updated, and only on success.
    ValueObserver observer;
    {
      std::lock_guard lock(ValueWrites().mutex);
      observer = ValueWrites().observer;
    }
    if (observer) observer(key->hive->name, key->name->path, valueName);
  }
  return call.Return(status);
}

LSTATUS RegDeleteValueW(HKEY handle, LPCWSTR name) {
  const std::string valueName = Utf8Of(name);
  detail::ApiCall call("RegDeleteValueW", valueName);
  if (auto code = call.Fault()) return call.Return(static_cast<LSTATUS>(*code));
  auto key = KeyOf(handle);
  if (!key) return call.Return(static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  if (!(key->access & KEY_SET_VALUE)) return call.Return(static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  return call.Return(UpdateHive(*key->hive, [&](Json& keys, bool& changed) -> LSTATUS {
    const std::string& lower = key->name->lower;
    if (!keys.contains(lower)) return ERROR_KEY_DELETED;
    // `erase` returns how many entries it removed, 0 or 1. With 0 the hive is not written and the
    // caller gets ERROR_FILE_NOT_FOUND.
    changed = keys[lower]["values"].erase(Lower(valueName)) > 0;
    return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  }));
}

LSTATUS RegDeleteKeyExW(HKEY root, LPCWSTR subKey, REGSAM access, DWORD) {
  detail::ApiCall call("RegDeleteKeyExW");
  if (auto code = call.Fault()) return call.Return(static_cast<LSTATUS>(*code));
  if (access & KEY_WOW64_32KEY) {
    call.Unmodelled("32-bit view");
    return call.Return(static_cast<LSTATUS>(ERROR_CALL_NOT_IMPLEMENTED));
  }
  Location where;
  if (LSTATUS rc = Resolve(root, TextOf(subKey), where, &call)) return call.Return(rc);
  call.SetSubject(detail::CallText(PathText(where.name)));
  // An empty path is the hive's root key, which cannot be deleted. When `root` is an open key, an
  // empty subkey means that key itself.
  if (where.name->path.empty()) return call.Return(static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  return call.Return(UpdateHive(*where.hive, [&](Json& keys, bool& changed) -> LSTATUS {
    const std::string& lower = where.name->lower;
    if (!keys.contains(lower)) return ERROR_FILE_NOT_FOUND;
    // The separator is part of the prefix, so deleting "a" is blocked by "a\b" but not by "ab".
    // The check and the erase run under one hold of the hive's lock, so no subkey can be added
    // between them.
    for (const auto& [other, record] : keys.items())
      if (other.rfind(lower + "\\", 0) == 0) return ERROR_ACCESS_DENIED;  // has subkeys
    keys.erase(lower);
    changed = true;
    return ERROR_SUCCESS;
  }));
}

// Drops the handle; the key's record in the hive is not touched.
LSTATUS RegCloseKey(HKEY handle) {
  detail::ApiCall call("RegCloseKey");
  if (auto code = call.Fault()) return call.Return(static_cast<LSTATUS>(*code));
  if (!detail::RemoveHandleAs<KeyObject>(handle))
    return call.Return(static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  return call.Return(static_cast<LSTATUS>(ERROR_SUCCESS));
}

namespace {

// What the SDDL conversion hands out: a tag and the DACL text, in a LocalAlloc block. The
// blocks are remembered, so that a pointer to anything else is refused without being read.
constexpr char kDescriptorTag[8] = {'z', 's', 'd', 's', 'd', 'l', '1', 0};
std::mutex gDescriptorsMutex;
std::set<const void*> gDescriptors;

bool IsDescriptor(const void* block) {
  std::lock_guard lock(gDescriptorsMutex);
  return block && gDescriptors.count(block) &&
         std::memcmp(block, kDescriptorTag, sizeof kDescriptorTag) == 0;
}

// "D:" followed by one or more ACEs "(type;flags;rights;object;inherited object;account)".
bool ValidDacl(const std::string& text) {
  // "D:" alone is refused: at least one ACE is needed.
  if (text.rfind("D:", 0) != 0 || text.size() == 2) return false;
  size_t i = 2;
  while (i < text.size()) {
    // Each ACE must start right where the last one ended, so anything between them, or flags
    // between "D:" and the first one, is refused.
    if (text[i] != '(') return false;
    const size_t end = text.find(')', i);
    if (end == std::string::npos) return false;
    const std::string ace = text.substr(i + 1, end - i - 1);
    // Five semicolons separate the six fields; what the fields hold is not checked.
    // "D:(A;;GA;;;SY)" passes: the closing bracket is at 13, so `i` becomes 14, the length of the
    // text, and the loop ends.
    if (std::count(ace.begin(), ace.end(), ';') != 5 || ace.find('(') != std::string::npos)
      return false;
    i = end + 1;
  }
  return true;
}

}  // namespace

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* size) {
  detail::ApiCall call("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!text || !descriptor) return call.FailBool(ERROR_INVALID_PARAMETER);
  if (revision != SDDL_REVISION_1) return call.FailBool(ERROR_UNKNOWN_REVISION);
  const std::string sddl = Utf8Of(text);
  call.SetSubject(sddl);
  if (!ValidDacl(sddl)) return call.FailBool(ERROR_INVALID_PARAMETER);
  // Tag, text and terminating null: a text of 14 bytes needs 8 + 14 + 1 = 23.
  const size_t bytes = sizeof kDescriptorTag + sddl.size() + 1;
  auto* block = static_cast<char*>(static_cast<void*>(LocalAlloc(LPTR, bytes)));
  std::memcpy(block, kDescriptorTag, sizeof kDescriptorTag);
  std::memcpy(block + sizeof kDescriptorTag, sddl.c_str(), sddl.size() + 1);
  {
    // Recorded before the caller gets the pointer, so that RegSetKeySecurity recognises the block.
    std::lock_guard lock(gDescriptorsMutex);
    gDescriptors.insert(block);
  }
  *descriptor = block;
  if (size) *size = static_cast<ULONG>(bytes);
  return call.Return(TRUE);
}

LSTATUS RegSetKeySecurity(HKEY handle, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor) {
  detail::ApiCall call("RegSetKeySecurity");
  if (auto code = call.Fault()) return call.Return(static_cast<LSTATUS>(*code));
  auto key = KeyOf(handle);
  if (!key) return call.Return(static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  call.SetSubject(key->name->path);
  if (what != DACL_SECURITY_INFORMATION) {
    call.Unmodelled("security information other than the DACL");
    return call.Return(static_cast<LSTATUS>(ERROR_CALL_NOT_IMPLEMENTED));
  }
  const auto* block = static_cast<const char*>(descriptor);
  // Tested before the access right, so a bad descriptor is reported as such even on a key opened
  // without WRITE_DAC.
  if (!IsDescriptor(block)) return call.Return(static_cast<LSTATUS>(ERROR_INVALID_SECURITY_DESCR));
  if (!(key->access & WRITE_DAC)) return call.Return(static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  // The text follows the tag and ends at the null stored with it.
  const std::string sddl = block + sizeof kDescriptorTag;
  return call.Return(UpdateHive(*key->hive, [&](Json& keys, bool& changed) -> LSTATUS {
    const std::string& lower = key->name->lower;
    if (!keys.contains(lower)) return ERROR_KEY_DELETED;
    // Replaces the previous text as a whole. RegKeySddl reads it back; the access checks here use
    // the rights kept in the handle, not this text.
    keys[lower]["sddl"] = sddl;
    changed = true;
    return ERROR_SUCCESS;
  }));
}

namespace sim {

// Replaces the previous observer; an empty function removes it. A write already under way may
// still call the copy it took earlier.
void SetRegistryValueObserver(ValueObserver observer) {
  std::lock_guard lock(ValueWrites().mutex);
  ValueWrites().observer = std::move(observer);
}

namespace {

// "HKLM\a\b" → the hive and key path.
std::optional<Location> Parse(std::u16string_view keyPath) {
  // "HKLM\Software\A" splits into root "hklm" and rest "Software\A". Without a separator the whole
  // text is the root and the rest is empty, which means the hive's root key.
  const size_t slash = keyPath.find(u'\\');
  const std::string root = Lower(detail::ToUtf8(keyPath.substr(0, slash)));
  const std::u16string_view rest =
      slash == std::u16string_view::npos ? std::u16string_view() : keyPath.substr(slash + 1);
  Location where;
  HKEY hkey = nullptr;
  if (root == "hklm" || root == "hkey_local_machine") hkey = HKEY_LOCAL_MACHINE;
  if (root == "hkcu" || root == "hkey_current_user") hkey = HKEY_CURRENT_USER;
  if (root == "hku" || root == "hkey_users") hkey = HKEY_USERS;
  if (!hkey || Resolve(hkey, rest, where, nullptr) != ERROR_SUCCESS) return std::nullopt;
  return where;
}

}  // namespace

// An unknown root, an unreadable hive, a missing key and a missing value all give nullopt.
std::optional<RegValue> GetRegValue(std::u16string_view keyPath, std::u16string_view name) {
  const auto where = Parse(keyPath);
  Json keys;
  if (!where || ReadHive(*where->hive, keys) != ERROR_SUCCESS) return std::nullopt;
  const std::string lower = where->name->lower;
  const std::string valueName = Lower(detail::ToUtf8(name));
  if (!keys.contains(lower) || !keys[lower]["values"].contains(valueName)) return std::nullopt;
  const auto& value = keys[lower]["values"][valueName];
  return RegValue{value.value("type", REG_NONE), Unhex(value.value("data", ""))};
}

// Does nothing when the path cannot be placed. Unlike RegSetValueExW it creates missing keys, does
// not check the size against the type and does not call the observer.
void SetRegValue(std::u16string_view keyPath, std::u16string_view name, const RegValue& value) {
  const auto where = Parse(keyPath);
  if (!where) return;
  const std::string valueName = detail::ToUtf8(name);
  UpdateHive(*where->hive, [&](Json& keys, bool& changed) -> LSTATUS {
    // Comes first so that the key has a full record, with its name and volatile flag, before the
    // value is added; missing keys are made non-volatile.
    EnsureKey(keys, where->name->path, false);
    keys[where->name->lower]["values"][Lower(valueName)] = {
        {"name", valueName},
        {"type", value.type},
        {"data", Hex(value.data.data(), value.data.size())}};
    changed = true;
    return ERROR_SUCCESS;
  });
}

void DeleteRegKey(std::u16string_view keyPath) {
  const auto where = Parse(keyPath);
  if (!where) return;
  UpdateHive(*where->hive, [&](Json& keys, bool& changed) -> LSTATUS {
    const std::string lower = where->name->lower;
    // Removes the key and everything below it in a single update, where RegDeleteKeyExW would
    // refuse. `erase` returns the next position, so the iterator moves on by itself only when
    // nothing was removed.
    for (auto it = keys.begin(); it != keys.end();) {
      if (it.key() == lower || it.key().rfind(lower + "\\", 0) == 0) {
        it = keys.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    return ERROR_SUCCESS;
  });
}

// False also when the path cannot be placed, the hive cannot be read or the key is missing.
bool IsVolatile(std::u16string_view keyPath) {
  const auto where = Parse(keyPath);
  Json keys;
  if (!where || ReadHive(*where->hive, keys) != ERROR_SUCCESS) return false;
  const std::string lower = where->name->lower;
  return keys.contains(lower) && keys[lower].value("volatile", false);
}

// Empty when the key has no security text set, and likewise when the key or its hive cannot be
// read.
std::string RegKeySddl(std::u16string_view keyPath) {
  const auto where = Parse(keyPath);
  Json keys;
  if (!where || ReadHive(*where->hive, keys) != ERROR_SUCCESS) return {};
  const std::string lower = where->name->lower;
  return keys.contains(lower) ? keys[lower].value("sddl", "") : "";
}

}  // namespace sim
}  // namespace win32
