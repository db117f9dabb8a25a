// Files saved atomically and files read whole.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::core {

// Writes `bytes` to `temp` (default: the target's name followed by ".tmp"), sets `mode`
// when given, fsyncs, renames it over `target` and fsyncs the folder. On failure the
// target is untouched and the temporary file removed.
void save_atomic(const std::filesystem::path& target, std::string_view bytes,
                 std::optional<mode_t> mode = std::nullopt, std::filesystem::path temp = {});

// The whole file, or nullopt when it does not exist; other failures throw core::Error.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace lumora::core
