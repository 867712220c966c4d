// Whole-file read and write, bytes unchanged, through the POSIX file interface.
#pragma once
#include <string>

// Replaces the file's content with `data`. Throws std::invalid_argument
// "embedded null byte" for a path with a zero byte (nothing is opened), and
// std::runtime_error "Could not open file for writing." or "File write error.".
//
// A regular file with a single name (also when reached through symbolic links,
// which stay links) is replaced as a whole: the directory that holds it is
// opened once and every later step is taken relative to it; the data goes to a
// new file there, which gets the old file's owner, group and permission bits,
// is flushed to disk and renamed over the old one. A failed save then leaves the
// old file as it was and no temporary file behind, a reader sees the old or the
// new content, never a part, and a file a reader holds never changes. A missing
// file is made the same way, with the mode a plain create gives (0666 less the
// umask). Where the path stops naming the file opened (another save renamed
// over it) the save starts over, a bounded number of times. Random bytes only
// make the new file's name hard to guess: where none can be had, the name comes
// from the process, a count and the clock. Written in place: a file whose
// directory refuses a new file or the rename (permissions, a read-only mount, a
// mount point), whose owner, group or mode cannot be kept (the set-group-ID bit
// aside, which the kernel drops for a caller outside the file's group), with
// other hard links; devices, a FIFO with a reader, and anything reached through /proc (a
// descriptor's link such as /dev/stdout names the open file). A FIFO without a
// reader, a socket or a directory cannot be opened. Nothing blocks on open.
void save_file(const std::string& path, const std::string& data);

// The complete content of a regular file. Throws std::invalid_argument
// "embedded null byte", std::runtime_error "Could not open file for reading."
// (also for anything that is not a regular file: a directory, a FIFO, a socket,
// a device; none of them is read or waited on) or "File read error." (the file
// shrank while it was read).
std::string load_file(const std::string& path);
