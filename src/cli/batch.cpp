#include "batch.hpp"

#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <pthread.h>
#include <unistd.h>

#include "printable.hpp"
#include "tabulo/error_table.hpp"
#include "tabulo/source.hpp"
#include "tabulo/io.hpp"

namespace tabulo::cli {

namespace {

std::atomic<int> interrupt_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

extern "C" void on_interrupt(int signal_number) { interrupt_signal.store(signal_number); }

// Thrown by the streams' hook once a stop was requested; not a
// conversion_error, so the engine lets it through.
struct interrupted {};

enum class outcome { converted, failed, broken_pipe, interrupted };

struct result {
    outcome status = outcome::converted;
    std::string message;
    int exit_status = exit_ok;
};

// A failure as the table says to report it: its prefix and exit status.
result failed(const conversion_error& failure) {
    const error_traits& traits = traits_of(failure.kind());
    return {outcome::failed, std::string(traits.prefix) + failure.message(), traits.exit_status};
}

void write_stderr(const std::string& text) {
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t put = ::write(STDERR_FILENO, at, left);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        at += put;
        left -= static_cast<std::size_t>(put);
    }
}

source source_of(const job& task) {
    if (task.given) {
        return *task.given;
    }
    source from = input_source(task.input);
    if (task.located) {
        from.located(*task.located);
    } else {
        from.member(task.member);
    }
    return from;
}

result convert_one(const job& task, const options& choices, const output_format& format,
                   unsigned threads, std::atomic<std::uint64_t>& bytes) {
    const counted_input_buf* reading_from = nullptr;
    std::uint64_t counted = 0;
    // Runs before every block read or written: the place to stop and to
    // count progress.
    const interrupt_hook hook = [&](io_pause) {
        if (stop_requested()) {
            throw interrupted{};
        }
        if (reading_from != nullptr) {
            const std::uint64_t now = reading_from->bytes_read();
            bytes.fetch_add(now - counted, std::memory_order_relaxed);
            counted = now;
        }
    };
    try {
        const source from = source_of(task);
        if (const std::string* path = from.file_path(); path != nullptr && !task.output.empty()) {
            refuse_same_file(*path, task.output);
        }
        opened_input source = open_source(from, hook);
        reading_from = source.file;
        std::streambuf& input = *source.stream;
        std::optional<output_file_buf> output;
        if (task.output.empty()) {
            output.emplace(STDOUT_FILENO, "standard output", hook);
        } else {
            output.emplace(task.output, hook);
        }
        const cube_metadata metadata =
            read_metadata(input, choices, [&hook] { hook(io_pause::block); });
        // The other threads' inputs on the same source: their hook only
        // stops. A source that cannot give its bytes again (a pipe, a FIFO,
        // /dev/stdin) gives them once: opened again it would share or wait
        // for them.
        data_opener open_more;
        if (source.again) {
            open_more = [&from] {
                const interrupt_hook stops = [](io_pause) {
                    if (stop_requested()) {
                        throw interrupted{};
                    }
                };
                return open_source(from, stops).stream;
            };
        }
        reading_threads reading{.threads = threads};
        // Tests cut small files into ranges with it.
        if (const char* range_bytes = std::getenv("TABULO_RANGE_BYTES")) {
            reading.range_bytes = std::strtoull(range_bytes, nullptr, 10);
        }
        format.write(metadata, input, *output, choices, reading, open_more);
        // The last bytes counted while the input still exists: the hook runs
        // again while the output is committed.
        hook(io_pause::block);
        reading_from = nullptr;
        source.stream.reset();
        output->commit();
        hook(io_pause::block);
        return {};
    } catch (const interrupted&) {
        return {outcome::interrupted, {}};
    } catch (const io_error& failure) {
        if (failure.error_number() == EPIPE && task.output.empty()) {
            return {outcome::broken_pipe, {}};
        }
        return failed(failure);
    } catch (const conversion_error& failure) {
        return failed(failure);
    } catch (const std::bad_alloc&) {
        return {outcome::failed, "Out of memory", exit_failed};
    } catch (const std::exception& failure) {
        return {outcome::failed, failure.what(), exit_failed};
    }
}

// "3/10 files, 120.5 of 400.0 MB read (30%), 240.1 MB/s, 1.2 s left",
// rewritten in place; without the share and the time left when the inputs'
// sizes are not known (standard input).
class progress_line {
public:
    progress_line(bool enabled, std::size_t total, std::uint64_t total_bytes)
        : enabled_(enabled), total_(total), total_bytes_(total_bytes) {}

    void update(std::size_t done, std::uint64_t bytes) {
        const auto now = clock::now();
        // Nothing for a quick run; then a few updates a second.
        if (!enabled_ || now - start_ < std::chrono::milliseconds(300) ||
            (shown_ && now - last_ < std::chrono::milliseconds(250))) {
            return;
        }
        last_ = now;
        shown_ = true;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double megabytes = static_cast<double>(bytes) / 1e6;
        char line[160];
        if (total_bytes_ > 0 && bytes > 0 && bytes <= total_bytes_) {
            const double share = static_cast<double>(bytes) / static_cast<double>(total_bytes_);
            std::snprintf(line, sizeof line,
                          "\r%zu/%zu files, %.1f of %.1f MB read (%.0f%%), %.1f MB/s, %.0f s left\033[K",
                          done, total_, megabytes, static_cast<double>(total_bytes_) / 1e6, share * 100,
                          megabytes / seconds, seconds * (1 - share) / share);
        } else {
            std::snprintf(line, sizeof line, "\r%zu/%zu files, %.1f MB read, %.1f MB/s\033[K", done,
                          total_, megabytes, megabytes / seconds);
        }
        write_stderr(line);
    }

    void clear() {
        if (shown_) {
            write_stderr("\r\033[K");
            shown_ = false;
        }
    }

    double seconds() const { return std::chrono::duration<double>(clock::now() - start_).count(); }

private:
    using clock = std::chrono::steady_clock;
    bool enabled_;
    std::size_t total_;
    std::uint64_t total_bytes_;  // 0: unknown
    bool shown_ = false;
    clock::time_point start_ = clock::now();
    clock::time_point last_ = start_;
};

// The bytes of every input file, each counted once; 0 when one has no known
// size (standard input, a pipe).
std::uint64_t input_bytes(const std::vector<job>& jobs) {
    std::set<std::string> seen;
    std::uint64_t total = 0;
    for (const job& task : jobs) {
        if (!seen.insert(task.input).second) {
            continue;
        }
        struct stat info {};
        if (task.input == "-" || ::stat(task.input.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            return 0;
        }
        total += static_cast<std::uint64_t>(info.st_size);
    }
    return total;
}

}  // namespace

void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() noexcept { return interrupt_signal.load(std::memory_order_relaxed) != 0; }

source input_source(const std::string& input) {
    return input == "-" ? source::standard_input() : source::named(input);
}

std::string display_name(const std::string& input, const std::string& member) {
    std::string name = input == "-" ? "(standard input)" : input;
    if (!member.empty()) {
        name += ':';
        name += member;
    }
    return name;
}

void report_failure(const std::string& name, const std::string& reason) {
    // Names and reasons carry text from files and paths: escaped, so that
    // none of it acts on the terminal.
    write_stderr("tabulo: " + printable(name) + ": " + printable(reason) + "\n");
}

int report_interrupted() {
    write_stderr("tabulo: interrupted\n");
    return exit_interrupted;
}

int run_batch(const std::vector<job>& jobs, const batch_settings& settings) {
    const output_format& format = settings.format != nullptr ? *settings.format : *find_format("csv");
    const std::size_t count = jobs.size();
    std::vector<result> results(count);
    std::vector<bool> finished(count, false);
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> bytes{0};

    const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(settings.jobs, count));
    const unsigned file_threads = count == 1 ? std::max(1U, settings.file_threads) : 1U;
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            for (;;) {
                const std::size_t index = next.fetch_add(1);
                if (index >= count) {
                    return;
                }
                result done = stop_requested() ? result{outcome::interrupted, {}}
                                               : convert_one(jobs[index], settings.choices, format,
                                                             file_threads, bytes);
                // A failure after the stop (an input cut short) is part of it.
                if (done.status == outcome::failed && stop_requested()) {
                    done.status = outcome::interrupted;
                }
                const std::lock_guard<std::mutex> held(lock);
                results[index] = std::move(done);
                finished[index] = true;
                changed.notify_one();
            }
        });
    }

    // Reports in input order, whatever order the files finish in.
    progress_line progress(settings.progress, count, settings.progress ? input_bytes(jobs) : 0);
    std::size_t failed_count = 0;
    std::size_t reported = 0;
    std::size_t done_count = 0;
    int failed_status = exit_ok;  // the highest of the failures' statuses
    bool broken_pipe = false;
    bool interrupted_any = false;
    std::unique_lock<std::mutex> held(lock);
    while (reported < count) {
        changed.wait_for(held, std::chrono::milliseconds(100), [&] { return finished[reported]; });
        while (reported < count && finished[reported]) {
            const result& r = results[reported];
            if (r.status == outcome::failed) {
                progress.clear();
                report_failure(display_name(jobs[reported].input, jobs[reported].member), r.message);
                failed_status = std::max(failed_status, r.exit_status);
                ++failed_count;
            }
            broken_pipe = broken_pipe || r.status == outcome::broken_pipe;
            interrupted_any = interrupted_any || r.status == outcome::interrupted;
            ++reported;
        }
        done_count = static_cast<std::size_t>(std::count(finished.begin(), finished.end(), true));
        if (stop_requested() && reported < count) {
            // The signal reached one thread; a worker blocked in a read or a
            // write on a pipe or terminal needs its own to get EINTR, again
            // while it waits, in case one came just before it blocked.
            for (std::size_t t = 0; t < threads.size(); ++t) {
                pthread_kill(threads[t].native_handle(), SIGINT);
            }
        }
        held.unlock();
        progress.update(done_count, bytes.load(std::memory_order_relaxed));
        held.lock();
    }
    held.unlock();
    for (std::thread& t : threads) {
        t.join();
    }
    progress.clear();
    if (settings.summary && !interrupted_any && !stop_requested()) {
        char line[128];
        std::snprintf(line, sizeof line, "%zu converted, %zu failed, %.1f s\n", count - failed_count,
                      failed_count, progress.seconds());
        write_stderr(line);
    }
    if (interrupted_any || stop_requested()) {
        return report_interrupted();
    }
    if (failed_status != exit_ok) {
        return failed_status;
    }
    return broken_pipe ? exit_broken_pipe : exit_ok;
}

}  // namespace tabulo::cli
