#pragma once
#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace tavrine::util {

// Replaces `path` with `content` in one step: writes a temporary file in the
// same directory with `mode`, fsyncs it, renames it over `path` and fsyncs the
// directory. A reader sees the old file or the new one, never a part of either.
// Throws std::system_error on failure and leaves no temporary file behind.
void write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace tavrine::util
