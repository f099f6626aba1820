// The study folder's lock: flock(2) on a file in the folder, which works on local file systems
// and on NFS (where Linux maps it onto a byte-range lock of the whole file).
#include "study/study_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace kv {

namespace fs = std::filesystem;

namespace {

std::string host_name() {
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

// "process 4242" or "process 4242 on node-7" from the lock file's "PID HOST" line.
std::string describe_holder(int fd) {
    char text[512] = "";
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    std::string line(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    line = line.substr(0, line.find('\n'));
    const std::size_t space = line.find(' ');
    const std::string pid = line.substr(0, space);
    const std::string host = space == std::string::npos ? "" : line.substr(space + 1);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
        return "a process that has not yet written its id";
    std::string who = "process " + pid;
    if (!host.empty() && host != host_name()) who += " on " + host;
    return who;
}

}  // namespace

StudyFolderLock::StudyFolderLock(const fs::path& out) {
    const fs::path file = out / kStudyLockFile;
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        throw std::runtime_error("cannot lock the study folder " + out.string() + ": cannot open " +
                                 file.string() + ": " + std::strerror(errno));
    }
    int locked = 0;
    while ((locked = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        const int error = errno;
        const std::string who = error == EWOULDBLOCK ? describe_holder(fd_) : "";
        ::close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK) {
            throw std::invalid_argument("sweep: another sweep (" + who + ") is using " +
                                        out.string() +
                                        "; wait for it to end, or give another --out");
        }
        throw std::runtime_error("cannot lock the study folder " + out.string() + ": " +
                                 std::strerror(error));
    }
    const std::string line = std::to_string(::getpid()) + " " + host_name() + "\n";
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
        // The lock holds without the id; a second sweep is refused all the same.
    }
}

StudyFolderLock::~StudyFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

StudyFolderLock::StudyFolderLock(StudyFolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

StudyFolderLock& StudyFolderLock::operator=(StudyFolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::optional<std::string> StudyFolderLock::holder(const fs::path& out) {
    const int fd = ::open((out / kStudyLockFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> who;
    // A shared lock is refused while an exclusive one is held.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) who = describe_holder(fd);
    }
    ::close(fd);
    return who;
}

}  // namespace kv
