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

std::string temporary_file_name(std::string_view target_name, long pid, int attempt) {
    std::string name = ".";
    name += target_name.substr(0, kTemporaryStemBytes);
    name += ".partial-" + std::to_string(pid);
    if (attempt > 0) name += "-" + std::to_string(attempt);
    return name;
}

bool is_temporary_file_name(std::string_view name, std::string_view target_name) {
    const std::string_view stem = target_name.substr(0, kTemporaryStemBytes);
    constexpr std::string_view kMark = ".partial-";
    if (name.size() < 1 + stem.size() + kMark.size() || name[0] != '.' ||
        name.substr(1, stem.size()) != stem || name.substr(1 + stem.size(), kMark.size()) != kMark)
        return false;
    // The process id, then an optional "-" and the attempt.
    std::string_view rest = name.substr(1 + stem.size() + kMark.size());
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return digits(rest);
    return digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

CommittedFile::CommittedFile(std::filesystem::path target, unsigned mode)
    : target_(std::move(target)) {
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
        // a temporary file, and `ls` does not show it among the results. Created exclusively:
        // whatever already has the name (a file left by a crashed process of the same id, or a
        // link planted to make us write elsewhere) is left alone and the next name tried.
        const std::string target_name = target_.filename().string();
        for (int attempt = 0; attempt < 100; ++attempt) {
            writing_ = target_.parent_path() / temporary_file_name(target_name, ::getpid(), attempt);
            fd = ::open(writing_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
            if (fd >= 0 || errno != EEXIST) break;
        }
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
