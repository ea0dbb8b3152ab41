#pragma once
// A zip the program made, read back with libzip: every file in it, by its name in the zip.
// Header-only: the test programs that read zips link libzip themselves.

#include <zip.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace zirido::test {

// The files of the zip at `file` (folders left out), each with its bytes, or "<short read>"
// when fewer came out than the zip lists; none when it is not a zip or fails its checks.
inline std::map<std::string, std::string> filesInZip(const std::filesystem::path& file) {
  std::map<std::string, std::string> files;
  int error = 0;
  const std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error),
                                                               &zip_discard);
  if (!archive) return files;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    const std::string name = st.name;
    if (name.ends_with("/")) continue;
    const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0), &zip_fclose);
    if (!entry) continue;
    std::string bytes(st.size, '\0');
    const zip_int64_t n = zip_fread(entry.get(), bytes.data(), st.size);
    if (n != static_cast<zip_int64_t>(st.size)) bytes = "<short read>";
    files[name] = std::move(bytes);
  }
  return files;
}

}  // namespace zirido::test
