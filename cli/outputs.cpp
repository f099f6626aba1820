// Output paths checked against each other and the inputs; the end of standard output.
#include "cli/outputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace kv::cli {

namespace {

std::filesystem::path resolved(const std::filesystem::path& path) {
    // Absolute first: weakly_canonical leaves a relative path relative when no part of it
    // exists, so that "a.csv" and "./a.csv" would differ.
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec).lexically_normal();
    auto full = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute : full;
}

bool same_file(const NamedPath& a, const std::filesystem::path& full_a, const NamedPath& b,
               const std::filesystem::path& full_b) {
    if (full_a == full_b) return true;
    std::error_code ec;
    return std::filesystem::equivalent(a.path, b.path, ec) && !ec;
}

}  // namespace

void refuse_shared_paths(const std::vector<NamedPath>& outputs,
                         const std::vector<NamedPath>& inputs) {
    std::vector<std::filesystem::path> out_full;
    out_full.reserve(outputs.size());
    for (const NamedPath& o : outputs) out_full.push_back(resolved(o.path));
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        std::error_code ec;
        // A device (/dev/null, /dev/full, a terminal) keeps nothing that another output could
        // overwrite.
        if (outputs[i].path.empty() || std::filesystem::is_character_file(outputs[i].path, ec)) {
            continue;
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (outputs[j].path.empty()) continue;
            if (same_file(outputs[j], out_full[j], outputs[i], out_full[i])) {
                throw SharedPathError(outputs[j].what + " and " + outputs[i].what +
                                            " both name " + outputs[i].path.string() +
                                            "; give each output a file of its own");
            }
        }
        for (const NamedPath& in : inputs) {
            if (in.path.empty()) continue;
            if (same_file(in, resolved(in.path), outputs[i], out_full[i])) {
                throw SharedPathError(outputs[i].what + " names " + in.what + " " +
                                      in.path.string() + ", which the run reads; give " +
                                      outputs[i].what + " a file of its own");
            }
        }
    }
}

void refuse_standard_stream_files(const std::vector<NamedPath>& outputs) {
    for (const auto& [fd, stream] : {std::pair{STDOUT_FILENO, "standard output"},
                                     std::pair{STDERR_FILENO, "standard error"}}) {
        struct stat written {};
        if (::fstat(fd, &written) != 0 || !S_ISREG(written.st_mode)) continue;
        for (const NamedPath& o : outputs) {
            struct stat named {};
            if (o.path.empty() || ::stat(o.path.c_str(), &named) != 0) continue;
            if (named.st_dev == written.st_dev && named.st_ino == written.st_ino) {
                throw SharedPathError(o.what + " names " + o.path.string() + ", the file " +
                                      stream + " already writes; give " + o.what +
                                      " a file of its own, or send " + stream +
                                      " elsewhere");
            }
        }
    }
}

std::string finish_standard_output() {
    static bool finished = false;
    if (finished) return "";
    finished = true;
    errno = 0;
    int error = 0;
    if (std::fflush(stdout) != 0) error = errno;
    // A write that failed during the run leaves only the error flag: its errno is gone.
    const bool lost = std::ferror(stdout) != 0;
    if (std::fclose(stdout) != 0 && error == 0) error = errno;
    if (error != 0) return std::string("cannot write standard output: ") + std::strerror(error);
    if (lost) return "cannot write standard output: a write failed, part of the output is lost";
    return "";
}

}  // namespace kv::cli
