// A text read in place as an input stream, for the readers that take one.
#pragma once

#include <streambuf>
#include <string_view>

namespace tabulo {

// Reads `text`, which must outlive it; never writes to it.
class text_buffer : public std::streambuf {
public:
    explicit text_buffer(std::string_view text) {
        char* begin = const_cast<char*>(text.data());  // only read
        setg(begin, begin, begin + text.size());
    }
};

}  // namespace tabulo
