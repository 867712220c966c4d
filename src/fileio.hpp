// Whole-file read and write, bytes unchanged, through standard file streams.
#pragma once
#include <string>

// Replaces the file's content with `data`. Throws std::invalid_argument
// "embedded null byte" for a path with a zero byte (nothing is opened), and
// std::runtime_error "Could not open file for writing." or "File write error.".
void save_file(const std::string& path, const std::string& data);

// The file's complete content. Throws std::invalid_argument "embedded null byte",
// std::runtime_error "Could not open file for reading." (also for a directory or
// anything whose length cannot be found by seeking to its end) or "File read error.".
std::string load_file(const std::string& path);
