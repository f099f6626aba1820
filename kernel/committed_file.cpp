// Files written whole or not at all (temporary file and rename).
#include "kernel/committed_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "kernel/simulation.h"

namespace kv {

std::string output_error_text(const std::filesystem::path& file, int error_number) {
    return "cannot write " + file.string() + ": " +
           (error_number != 0 ? std::strerror(error_number) : "write failed");
}

CommittedFile::CommittedFile(std::filesystem::path target) : target_(std::move(target)) {
    std::error_code ec;
    const auto status = std::filesystem::status(target_, ec);
    if (std::filesystem::is_directory(status)) {
        throw OutputError(output_error_text(target_, EISDIR));
    }
    // /dev/stdout and its kin name another open file: replacing them by a rename would replace
    // the link, not write the file. They, and anything that is not a regular file, are
    // appended to directly.
    const std::string absolute = std::filesystem::absolute(target_, ec).lexically_normal().string();
    direct_ = (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) ||
              absolute.starts_with("/dev/") || absolute.starts_with("/proc/");
    int fd = -1;
    if (direct_) {
        writing_ = target_;
        fd = ::open(writing_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    } else {
        // A dot name with the process id, so that two runs writing into one folder never share
        // a temporary file, and `ls` does not show it among the results.
        const std::string name = "." + target_.filename().string() + ".partial-" +
                                 std::to_string(::getpid());
        writing_ = target_.parent_path() / name;
        fd = ::open(writing_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        throw OutputError(output_error_text(target_, errno));
    }
    file_ = ::fdopen(fd, "w");
    if (file_ == nullptr) {
        const int e = errno;
        ::close(fd);
        if (!direct_) ::unlink(writing_.c_str());
        throw OutputError(output_error_text(target_, e));
    }
}

CommittedFile::~CommittedFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
    if (!done_ && !direct_) {
        ::unlink(writing_.c_str());
    }
}

void CommittedFile::write(std::string_view text) {
    if (file_ == nullptr || text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() && error_ == 0) {
        error_ = errno != 0 ? errno : EIO;
    }
}

std::string CommittedFile::commit() {
    if (done_ || file_ == nullptr) return answer_;
    int e = error_;
    if (std::fflush(file_) != 0 && e == 0) e = errno;
    if (std::ferror(file_) && e == 0) e = EIO;
    // A regular file reaches the disk before its name does, so that a crash after the rename
    // cannot leave an empty file under the final name.
    if (e == 0 && !direct_ && ::fsync(::fileno(file_)) != 0) e = errno;
    if (std::fclose(file_) != 0 && e == 0) e = errno;
    file_ = nullptr;
    if (e == 0 && !direct_ && ::rename(writing_.c_str(), target_.c_str()) != 0) e = errno;
    if (e != 0) {
        answer_ = output_error_text(target_, e);
        if (!direct_) ::unlink(writing_.c_str());
    }
    done_ = true;
    return answer_;
}

}  // namespace kv
