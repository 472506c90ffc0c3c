/*++
Module: AudioFiles.cpp (simulated audio interface)
    Opening audio files for the sources and checking where recorders write.
--*/
#include "AudioFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace simdev {

namespace {

bool failed(const std::string& path, const std::string& reason, std::string* error)
{
    *error = path + ": " + reason;
    return false;
}

}  // namespace

SNDFILE* openAudioForReading(const std::string& path, SF_INFO* info, std::string* error)
{
    // The file is opened once and looked at through that descriptor, so
    // what is checked is what libsndfile reads.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failed(path, std::strerror(errno), error);
        return nullptr;
    }
    struct stat st {};
    const char* reason = ::fstat(fd, &st) != 0                    ? std::strerror(errno)
                         : S_ISDIR(st.st_mode)                    ? "is a folder"
                         : S_ISREG(st.st_mode) && st.st_size == 0 ? "is empty"
                                                                  : nullptr;
    if (reason != nullptr) {
        ::close(fd);
        failed(path, reason, error);
        return nullptr;
    }
    *info = SF_INFO{};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, info, SF_TRUE);
    if (file == nullptr) {
        failed(path, std::string("is not an audio file (") + sf_strerror(nullptr) + ")", error);
        return nullptr;  // libsndfile closed the descriptor
    }
    if (info->channels < 1 || info->frames <= 0) {
        sf_close(file);
        failed(path, "holds no audio frames", error);
        return nullptr;
    }
    error->clear();
    return file;
}

bool checkOutputFile(const std::string& path, std::string* error)
{
    struct stat st {};
    const bool existed = ::stat(path.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) return failed(path, "is a folder", error);
    // Not blocking: a named pipe with no reader is refused, not waited on.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return failed(path, std::strerror(errno), error);
    ::close(fd);
    if (!existed) ::unlink(path.c_str());
    error->clear();
    return true;
}

}  // namespace simdev
