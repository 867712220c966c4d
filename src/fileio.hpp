// Whole-file read and write, bytes unchanged, through the POSIX file interface.
#pragma once
#include <string>

// Replaces the file's content with `data`. Throws std::invalid_argument
// "embedded null byte" for a path with a zero byte (nothing is opened), and
// std::runtime_error "Could not open file for writing." or "File write error.".
//
// An existing regular file with a single name (also when reached through
// symbolic links, which stay links) is replaced as a whole: the data goes to a
// new file in the same directory, is flushed to disk and renamed over the old
// one, which keeps its permission bits and, where the caller may set them, its
// owner and group. A failed write then leaves the old file as it was and no
// temporary file behind, and a reader sees the old or the new content, never a
// part. A missing file is made the same way, with the mode a plain create gives
// (0666 less the umask). Where that cannot be done (no new file can be made in
// the directory, the owner cannot be kept, the file has other hard links, the
// path is a dangling link) the file is truncated and written in place. Other
// targets (devices, a FIFO with a reader) are written in place; a FIFO without
// a reader, a socket or a directory cannot be opened. Nothing blocks on open.
void save_file(const std::string& path, const std::string& data);

// The complete content of a regular file. Throws std::invalid_argument
// "embedded null byte", std::runtime_error "Could not open file for reading."
// (also for anything that is not a regular file: a directory, a FIFO, a socket,
// a device; none of them is read or waited on) or "File read error." (the file
// shrank while it was read).
std::string load_file(const std::string& path);
