// Stream buffers over POSIX file descriptors for the path case. Unlike
// std::filebuf they report read and write errors instead of taking them for
// an end of file, and they let large block reads and writes bypass the buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <streambuf>
#include <string>

namespace tabulo {

class input_file_buf : public std::streambuf {
public:
    // Throws conversion_error "Failed to open input file".
    explicit input_file_buf(const std::string& path);
    ~input_file_buf() override;
    input_file_buf(const input_file_buf&) = delete;
    input_file_buf& operator=(const input_file_buf&) = delete;

    void close() noexcept;

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* destination, std::streamsize count) override;

private:
    // Throws conversion_error "Failed to read input file".
    std::size_t read_some(char* destination, std::size_t count);

    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
};

class output_file_buf : public std::streambuf {
public:
    // Creates or truncates the file. Throws conversion_error "Failed to open
    // output file".
    explicit output_file_buf(const std::string& path);
    ~output_file_buf() override;
    output_file_buf(const output_file_buf&) = delete;
    output_file_buf& operator=(const output_file_buf&) = delete;

    // Writes out what is buffered and closes the file; false when anything
    // failed to reach it, now or earlier. Never throws.
    bool close() noexcept;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* source, std::streamsize count) override;
    int sync() override;

private:
    // Throw conversion_error "Failed to write output file".
    void write_all(const char* source, std::size_t count);
    void flush_buffer();

    int fd_ = -1;
    bool failed_ = false;
    std::unique_ptr<char[]> buffer_;
};

// Throws conversion_error when both paths name the same existing file, which
// opening the output would truncate before the input is read.
void refuse_same_file(const std::string& input_path, const std::string& output_path);

}  // namespace tabulo
