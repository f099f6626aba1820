// One sweep at a time in a study folder: an flock(2) on OUT/.kestrelvox-lock, held for the life of
// the sweep that prepares, runs, submits or resubmits the study, and released when its process
// ends, however it ends. The file holds the holder's process id and host, so that a second sweep
// is refused with the name of the first.
//
// The lock file stays in the folder (removing it would let a third sweep lock a new file while
// the second still waits on the old one); it is no part of the study's contents.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kv {

inline constexpr const char* kStudyLockFile = ".kestrelvox-lock";

class StudyFolderLock {
public:
    // Takes the lock of the folder `out`, which must exist, creating the lock file when missing.
    // Throws std::invalid_argument "sweep: another sweep (process 4242) is using OUT; ..." while
    // another process holds it, std::runtime_error when the file cannot be made or locked.
    explicit StudyFolderLock(const std::filesystem::path& out);
    ~StudyFolderLock();
    StudyFolderLock(StudyFolderLock&& other) noexcept;
    StudyFolderLock& operator=(StudyFolderLock&& other) noexcept;
    StudyFolderLock(const StudyFolderLock&) = delete;
    StudyFolderLock& operator=(const StudyFolderLock&) = delete;

    // Who holds the lock of `out` when another process does: "process 4242" (with " on HOST"
    // when it is another machine's); nullopt when nobody does or there is no lock file. Takes
    // nothing and creates nothing.
    static std::optional<std::string> holder(const std::filesystem::path& out);

private:
    int fd_ = -1;
};

}  // namespace kv
