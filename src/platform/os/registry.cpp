/*
 * Stores named keys, each an object of string values, in one JSON file. Every operation loads the
 * whole file; a change is made to that copy in memory, and store_hive writes it to a temporary
 * file and renames it over the old one. A RegistryKey carries just the hive path and key name, so
 * it keeps nothing open and its key may be gone by the next call. Functions given a hive path or a
 * RegistryKey lock hive_mutex; those given only a key name delegate to them without locking, as
 * the mutex is not recursive.
 */
#include "platform/os/registry.h"

#include "common/json.h"
#include "common/os_error.h"
#include "platform/os/paths.h"
#include "platform/os/settings_file.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>

namespace tavolin::platform {
namespace {

// One read-modify-write at a time inside this process; the rename keeps
// readers in other processes safe.
std::mutex& hive_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The hive as an object; a missing file is an empty hive. It is read by the
// strict reader within the settings files' size and nesting limits.
std::expected<Json, std::string> load_hive(const std::filesystem::path& hive) {
  auto read = read_settings_file(hive);
  if (!read && read.error().fault == SettingsFileFault::unreadable) {
    return std::unexpected(os_error_text(read.error().errnum));
  }
  if (!read && read.error().errnum == EFBIG) {
    return std::unexpected(
        fmt::format("The registry file {} is larger than {} bytes", hive.string(), kMaxSettingsFileBytes));
  }
  // A missing file passes this test, since *read is then an empty optional, and becomes an empty
  // object below. Other read errors end here, so damaged content is never taken for an empty hive
  // and overwritten.
  if (!read || (*read && !(*read)->is_object())) {
    return std::unexpected("The registry file " + hive.string() + " is not a JSON object");
  }
  return std::move(*read).value_or(Json::object());
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The caller must hold hive_mutex: the temporary name differs between processes but not between
// threads. On failure before the rename the old hive stays untouched.
std::expected<void, std::string> store_hive(const std::filesystem::path& hive, const Json& value) {
  if (auto made = ensure_private_dir(hive.parent_path()); !made) return made;
  // The temporary file sits beside the hive because rename works only within one file system.
  std::filesystem::path temp = hive;
  temp += ".tmp." + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // The error text is built before this runs, so close and unlink cannot change the errno it
  // reports.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  };
  // O_CREAT leaves an earlier leftover's mode alone; the hive is private.
  if (::fchmod(fd, 0600) != 0) return fail(os_error_text(errno));
  if (auto written = write_all(fd, write_json(value) + "\n"); !written) return fail(written.error());
  // The content must be on disk before the rename, or a power cut could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(os_error_text(errno));
  if (::close(fd) != 0) {
    // unlink may overwrite errno, so it is saved first.
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  }
  if (::rename(temp.c_str(), hive.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  }
  // The rename itself must survive a power cut too.
  int dir = ::open(hive.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> current_user_hive() {
  auto dir = app_config_dir_from_env();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "registry.json";
}

std::optional<RegistryKey> open_key_read(std::string_view key) {
  auto hive = current_user_hive();
  if (!hive) return std::nullopt;
  return open_key_read(*hive, key);
}

// A hive that cannot be loaded, an absent key and a member that is not an object all give nullopt.
std::optional<RegistryKey> open_key_read(const std::filesystem::path& hive, std::string_view key) {
  std::lock_guard lock(hive_mutex());
  auto loaded = load_hive(hive);
  if (!loaded) return std::nullopt;
  // The full key name is one member of the top-level object; separators in it create no nesting.
  auto it = loaded->find(key);
  if (it == loaded->end() || !it->is_object()) return std::nullopt;
  return RegistryKey{hive, std::string(key)};
}

std::expected<RegistryKey, std::string> create_key(std::string_view key) {
  auto hive = current_user_hive();
  if (!hive) return std::unexpected(hive.error());
  return create_key(*hive, key);
}

std::expected<RegistryKey, std::string> create_key(const std::filesystem::path& hive, std::string_view key) {
  std::lock_guard lock(hive_mutex());
  auto loaded = load_hive(hive);
  if (!loaded) return std::unexpected(loaded.error());
  auto it = loaded->find(key);
  // An existing key is returned without writing the file. A member of that name that is not an
  // object is replaced by an empty one.
  if (it == loaded->end() || !it->is_object()) {
    (*loaded)[std::string(key)] = Json::object();
    if (auto stored = store_hive(hive, *loaded); !stored) return std::unexpected(stored.error());
  }
  return RegistryKey{hive, std::string(key)};
}

std::optional<std::string> query_string_value(const RegistryKey& key, std::string_view name) {
  std::lock_guard lock(hive_mutex());
  auto loaded = load_hive(key.hive);
  if (!loaded) return std::nullopt;
  auto it = loaded->find(key.name);
  if (it == loaded->end() || !it->is_object()) return std::nullopt;
  auto value = it->find(name);
  // Values of other JSON types are reported as absent, not converted.
  if (value == it->end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::expected<void, std::string> set_string_value(const RegistryKey& key, std::string_view name,
                                                  std::string_view value) {
  // The lock spans load, change and store; without that, two threads could load the same state and
  // the later store would drop the earlier one's value.
  std::lock_guard lock(hive_mutex());
  auto loaded = load_hive(key.hive);
  if (!loaded) return std::unexpected(loaded.error());
  // operator[] adds a null member when the key is absent, and the next line turns it into an
  // object, so a key removed since it was opened is created again.
  Json& values = (*loaded)[key.name];
  if (!values.is_object()) values = Json::object();
  values[std::string(name)] = std::string(value);
  return store_hive(key.hive, *loaded);
}

std::optional<std::string> registry_read_string(std::string_view key, std::string_view value_name) {
  auto opened = open_key_read(key);
  if (!opened) return std::nullopt;
  return query_string_value(*opened, value_name);
}

std::expected<void, std::string> registry_create_key(std::string_view key) {
  auto created = create_key(key);
  if (!created) return std::unexpected(created.error());
  return {};
}

std::expected<void, std::string> registry_write_string(std::string_view key, std::string_view value_name,
                                                       std::string_view value) {
  // Unlike create_key, this does not add a missing key; each reason open_key_read has for giving
  // nullopt is reported as ENOENT. The lock is released between opening and writing.
  auto opened = open_key_read(key);
  if (!opened) return std::unexpected(os_error_text(ENOENT));
  return set_string_value(*opened, value_name, value);
}

}  // namespace tavolin::platform
