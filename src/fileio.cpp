#include "fileio.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

// The operating system takes zero-terminated names: an embedded zero byte would
// silently name a different, truncated path.
void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

}  // namespace

void save_file(const std::string& path, const std::string& data) {
    check_path(path);
    std::ofstream f(path, std::ios::binary);
    if (!f.is_open()) throw std::runtime_error("Could not open file for writing.");
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    f.close();  // flushes: a full disk shows here
    if (f.fail()) throw std::runtime_error("File write error.");
}

std::string load_file(const std::string& path) {
    check_path(path);
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::error_code ec;
    if (!f.is_open() || std::filesystem::is_directory(path, ec))
        throw std::runtime_error("Could not open file for reading.");
    const std::streamoff end = f.tellg();
    if (end < 0) throw std::runtime_error("Could not open file for reading.");
    const size_t size = static_cast<size_t>(end);
    f.seekg(0, std::ios::beg);
    std::string buffer(size, '\0');
    f.read(buffer.data(), static_cast<std::streamsize>(size));
    if (f.fail()) throw std::runtime_error("File read error.");
    return buffer;
}
