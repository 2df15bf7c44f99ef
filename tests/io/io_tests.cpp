// The file-stream library without Python: output large enough to go through
// the writer thread, its failures, and discarding; held bytes with a hook. Run under AddressSanitizer
// by make engine-test and under ThreadSanitizer by make tsan-test.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tabulo/io.hpp"
#include "test_support.hpp"

namespace {

using test_support::check;
using test_support::failures;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rows of varied length, as a conversion writes them.
std::string pattern(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 64);
    for (std::size_t row = 0; out.size() < bytes; ++row) {
        out += "row " + std::to_string(row) + std::string(row % 97, 'x') + "\n";
    }
    out.resize(bytes);
    return out;
}

// Writes `text` in pieces of shifting sizes, single bytes and a few pieces
// larger than a whole buffer among them.
void put_in_pieces(std::streambuf& out, std::string_view text) {
    std::size_t at = 0;
    for (std::size_t i = 0; at < text.size(); ++i) {
        std::size_t piece = i % 50 == 7 ? 700000 : i % 3 == 0 ? 1 : 65536 + i % 1000;
        piece = std::min(piece, text.size() - at);
        if (piece == 1) {
            out.sputc(text[at]);
        } else {
            out.sputn(text.data() + at, static_cast<std::streamsize>(piece));
        }
        at += piece;
    }
}

std::string scratch_dir() {
    char name[] = "/tmp/tabulo-io-tests-XXXXXX";
    const char* made = ::mkdtemp(name);
    return made == nullptr ? std::string("/tmp") : std::string(made);
}

// Entries of `dir` besides . and ..
int entries(const std::string& dir) {
    int count = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            count += name != "." && name != ".." ? 1 : 0;
        }
        ::closedir(d);
    }
    return count;
}

void large_output_arrives_whole(const std::string& dir) {
    // Sizes that leave the put area in different ones of the thread's blocks.
    for (const std::size_t size : {std::size_t{100}, std::size_t{300000}, std::size_t{1100000},
                                   std::size_t{1400000}, std::size_t{1700000}, std::size_t{2000000},
                                   std::size_t{9000000}}) {
        const std::string path = dir + "/whole.csv";
        const std::string text = pattern(size);
        {
            tabulo::output_file_buf out(path);
            put_in_pieces(out, text);
            out.commit();
            // Writing after commit fails; it must not touch the thread's freed blocks.
            bool failed = false;
            out.sputn("late", 4);
            try {
                out.pubsync();
            } catch (const tabulo::io_error&) {
                failed = true;
            }
            check(failed, "write after commit fails", std::to_string(size) + " bytes before");
        }
        const std::string got = read_all(path);
        check(got == text, "large output arrives whole",
              std::to_string(size) + " bytes written, " + std::to_string(got.size()) + " read back");
        check(entries(dir) == 1, "no temporary left", std::to_string(entries(dir)) + " entries");
        ::unlink(path.c_str());
    }
}

void discarded_without_commit(const std::string& dir) {
    const std::string path = dir + "/kept.csv";
    std::ofstream(path) << "old\n";
    {
        tabulo::output_file_buf out(path);
        put_in_pieces(out, pattern(5000000));
    }
    check(read_all(path) == "old\n", "discarded without commit", "target changed");
    check(entries(dir) == 1, "discarded without commit", "a temporary is left");
    ::unlink(path.c_str());
}

// A hook that throws stops the conversion between blocks; nothing is left.
void hook_stops_writing(const std::string& dir) {
    const std::string path = dir + "/stopped.csv";
    int calls = 0;
    bool thrown = false;
    try {
        tabulo::output_file_buf out(path, [&calls](tabulo::io_pause) {
            if (++calls == 12) {
                throw std::runtime_error("interrupted");
            }
        });
        put_in_pieces(out, pattern(20000000));
        out.commit();
    } catch (const std::runtime_error& e) {
        thrown = std::string_view(e.what()) == "interrupted";
    }
    check(thrown, "hook stops writing", "the hook's exception did not come through");
    check(entries(dir) == 0, "hook stops writing", "something is left");
}

// Held bytes with a hook.
class held_buf : public tabulo::memory_input_buf {
public:
    held_buf(std::string bytes, tabulo::interrupt_hook hook) : bytes_(std::move(bytes)) {
        set_bytes(bytes_.data(), bytes_.size());
        set_hook(std::move(hook));
    }

private:
    std::string bytes_;
};

// With a hook, held bytes come in 64 KiB blocks, the hook running before each
// after the first, whatever the reads' sizes; seeks reach any byte; a hook
// that throws stops the reading.
void held_bytes_run_the_hook_per_block() {
    constexpr std::size_t block = 65536;
    const std::string text = pattern(5 * block + 123);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, block, 3 * block}) {
        int calls = 0;
        held_buf in(text, [&calls](tabulo::io_pause why) {
            calls += why == tabulo::io_pause::block ? 1 : 100;
        });
        std::string got;
        std::string chunk(piece, '\0');
        for (std::streamsize n; (n = in.sgetn(chunk.data(), static_cast<std::streamsize>(piece))) > 0;) {
            got.append(chunk, 0, static_cast<std::size_t>(n));
        }
        check(got == text, "held bytes read whole", "piece of " + std::to_string(piece));
        check(calls == 5, "held bytes: one hook per block", std::to_string(calls) + " calls");
        const std::size_t at = 2 * block + 7;
        const bool sought =
            in.pubseekpos(static_cast<std::streamoff>(at), std::ios_base::in) == std::streampos(at) &&
            in.pubseekoff(0, std::ios_base::cur, std::ios_base::in) == std::streampos(at) &&
            in.pubseekoff(0, std::ios_base::end, std::ios_base::in) == std::streampos(text.size());
        in.pubseekpos(static_cast<std::streamoff>(at), std::ios_base::in);
        got.assign(block, '\0');
        got.resize(static_cast<std::size_t>(in.sgetn(got.data(), static_cast<std::streamsize>(block))));
        check(sought && got == text.substr(at, block), "held bytes seek", "at " + std::to_string(at));
    }
    held_buf stopped(text, [](tabulo::io_pause) { throw std::runtime_error("interrupted"); });
    std::string chunk(block + 1, '\0');
    bool thrown = false;
    try {
        stopped.sgetn(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    check(thrown, "held bytes: the hook stops reading", "read on past the first block");
}

// A file size limit fails a write of the writer thread; the caller learns of
// it as of its own write, and the target keeps what it held.
void limit_fails_in_child(const std::string& dir) {
    const std::string path = dir + "/limited.csv";
    std::ofstream(path) << "old\n";
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{3000000, 3000000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            tabulo::output_file_buf out(path);
            put_in_pieces(out, pattern(12000000));
            out.commit();
        } catch (const tabulo::io_error& e) {
            const std::string expected =
                "Failed to write output file '" + path + "': File too large";
            std::_Exit(e.message() == expected && e.error_number() == EFBIG ? 0 : 2);
        }
        std::_Exit(3);  // reported as success
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "limit fails in the writer thread",
          "child status " + std::to_string(status));
    check(read_all(path) == "old\n", "limit fails in the writer thread", "target changed");
    check(entries(dir) == 1, "limit fails in the writer thread", "a temporary is left");
    ::unlink(path.c_str());
}

void full_device_fails() {
    if (::access("/dev/full", W_OK) != 0) {
        return;
    }
    std::string message;
    try {
        tabulo::output_file_buf out("/dev/full");
        put_in_pieces(out, pattern(3000000));
        out.commit();
    } catch (const tabulo::io_error& e) {
        message = e.message();
    }
    check(message == "Failed to write output file '/dev/full': No space left on device",
          "full device fails", message);
}

// write_csv composes rows in an output file's own buffer: the file holds
// exactly what a string buffer receives, also when a row is longer than the
// buffer and past the size where the writer thread starts.
void conversion_into_file(const std::string& dir) {
    std::string source = "STUB=\"r\";\nHEADING=\"t\";\nVALUES(\"r\")=";
    for (int r = 0; r < 300; ++r) {
        const std::string label =
            r == 7 ? std::string(300000, 'w') : "region " + std::to_string(r) + ", long enough";
        source += (r ? ",\"" : "\"") + label + "\"";
    }
    source += ";\nVALUES(\"t\")=\"2020\",\"2021\",\"2022\";\nDATA=\n";
    for (int i = 0; i < 900; ++i) {
        source += i % 11 == 4 ? ". " : std::to_string(i) + ".5 ";
    }
    source += ";\n";
    const tabulo::options choices;
    std::stringbuf expected_buf;
    {
        std::stringbuf input(source);
        const tabulo::cube_metadata metadata = tabulo::read_metadata(input, choices);
        tabulo::write_csv(metadata, input, expected_buf, choices);
    }
    const std::string path = dir + "/converted.csv";
    {
        std::stringbuf input(source);
        const tabulo::cube_metadata metadata = tabulo::read_metadata(input, choices);
        tabulo::output_file_buf out(path);
        tabulo::write_csv(metadata, input, out, choices);
        out.commit();
    }
    const std::string expected = expected_buf.str();
    const std::string got = read_all(path);
    check(got == expected && expected.size() > 900000, "conversion into a file",
          std::to_string(got.size()) + " bytes, want " + std::to_string(expected.size()));
    ::unlink(path.c_str());
}

// A name of an open descriptor is written through it: an appending one keeps
// appending (also through the writer thread), a pipe is not looked up by
// name, and nothing is made beside either.
void descriptor_names_write_in_place(const std::string& dir) {
    const std::string path = dir + "/log.txt";
    std::ofstream(path) << "earlier\n";
    const std::string text = pattern(3000000);
    for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        {
            tabulo::output_file_buf out(prefix + std::to_string(fd));
            put_in_pieces(out, text);
            out.commit();
        }
        check(::write(fd, "after\n", 6) == 6, "descriptor names", "the descriptor was closed");
        ::close(fd);
    }
    check(read_all(path) == "earlier\n" + text + "after\n" + text + "after\n", "descriptor names",
          "an appending descriptor did not keep appending");
    check(entries(dir) == 1, "descriptor names", "something was made beside the file");
    ::unlink(path.c_str());

    int ends[2];
    check(::pipe(ends) == 0, "descriptor names", "no pipe");
    {
        tabulo::output_file_buf out("/dev/fd/" + std::to_string(ends[1]));
        out.sputn("a,b\n", 4);
        out.commit();
    }
    ::close(ends[1]);
    char got[16] = {};
    check(::read(ends[0], got, sizeof got) == 4 && std::string_view(got) == "a,b\n", "descriptor names",
          "a pipe named by its descriptor");
    ::close(ends[0]);
}

// A pipe whose reader stopped: the write waits, yet the hook runs meanwhile
// and can end it, with nothing else to wake the caller.
void full_pipe_runs_the_hook() {
    int ends[2];
    check(::pipe(ends) == 0, "full pipe runs the hook", "no pipe");
    int calls = 0;
    bool thrown = false;
    ::alarm(60);  // a hang is a failure
    try {
        tabulo::output_file_buf out(ends[1], "pipe", [&calls](tabulo::io_pause) {
            if (++calls == 20) {
                throw std::runtime_error("interrupted");
            }
        });
        put_in_pieces(out, pattern(1000000));
        out.commit();
    } catch (const std::runtime_error& e) {
        thrown = std::string_view(e.what()) == "interrupted";
    }
    ::alarm(0);
    check(thrown, "full pipe runs the hook", "the write ended without the hook");
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace

int main() {
    const std::string dir = scratch_dir();
    large_output_arrives_whole(dir);
    discarded_without_commit(dir);
    hook_stops_writing(dir);
    held_bytes_run_the_hook_per_block();
    limit_fails_in_child(dir);
    full_device_fails();
    conversion_into_file(dir);
    descriptor_names_write_in_place(dir);
    full_pipe_runs_the_hook();
    ::rmdir(dir.c_str());
    return test_support::finish("io tests");
}
