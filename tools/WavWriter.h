/*++
Module: WavWriter.h
    The WAV file a tool records into (24-bit, left-justified 32-bit samples
    in), written as the run goes. Every failure is said once, naming the
    option and the file, and stays: the tool ends its run with 1.
--*/
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace kolvivu {

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter() { close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates the file; false (said) when it cannot be.
    bool open(const char* option, const std::string& path, int rate, int channels)
    {
        m_option = option;
        m_path = path;
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        m_file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (m_file == nullptr) return failed(std::string("cannot be written (") + sf_strerror(nullptr) + ")");
        return true;
    }
    bool isOpen() const { return m_file != nullptr; }
    bool ok() const { return !m_failed; }

    // Appends interleaved frames; false (said) once a write failed.
    bool write(const int32_t* samples, size_t frames)
    {
        if (m_file == nullptr || m_failed || frames == 0) return !m_failed;
        if (sf_writef_int(m_file, samples, sf_count_t(frames)) != sf_count_t(frames))
            return failed(sf_strerror(m_file));
        return true;
    }

    // Finishes the file (its header, the last bytes); false (said) when
    // that or an earlier write failed.
    bool close()
    {
        if (m_file != nullptr) {
            const int closed = sf_close(m_file);
            m_file = nullptr;
            if (closed != 0 && !m_failed) failed(sf_error_number(closed));
        }
        return !m_failed;
    }

private:
    bool failed(const std::string& reason)
    {
        if (!m_failed) std::fprintf(stderr, "%s: %s: %s\n", m_option, m_path.c_str(), reason.c_str());
        m_failed = true;
        return false;
    }

    const char* m_option = "";
    std::string m_path;
    SNDFILE* m_file = nullptr;
    bool m_failed = false;
};

}  // namespace kolvivu
