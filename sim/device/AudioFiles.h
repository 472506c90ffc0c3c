/*++
Module: AudioFiles.h (simulated audio interface)
    Opening the audio files the machine's sources read and its recorders
    write, with the reason named when that fails, so that every tool and
    source reports a bad file the same way and before it streams.
--*/
#pragma once

#include <sndfile.h>

#include <string>

namespace simdev {

// Opens `path` for reading through libsndfile. nullptr when it cannot be
// read, with "PATH: reason" in *error: the system's word for a file that
// does not open, "is a folder", "is empty", "holds no audio frames", or
// "is not an audio file" with libsndfile's word for a damaged header.
SNDFILE* openAudioForReading(const std::string& path, SF_INFO* info, std::string* error);

// Whether `path` can be written, found out without leaving anything behind:
// a file that is there is opened for writing (not emptied), a new one is
// created and removed again. False with "PATH: reason" in *error.
bool checkOutputFile(const std::string& path, std::string* error);

}  // namespace simdev
