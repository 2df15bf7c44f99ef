// The data section read on several threads; see parallel_cells.hpp.
#include "data/parallel_cells.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/byte_classes.hpp"
#include "data/tokenizer.hpp"
#include "base/messages.hpp"

namespace tabulo {

namespace {

// The bytes [begin, end) of a seekable input, for tokenizer (which reads
// through sgetn alone).
class range_buf final : public std::streambuf {
public:
    range_buf(std::streambuf& source, std::streamoff begin, std::streamoff end)
        : source_(source), left_(end - begin) {
        if (source_.pubseekpos(begin, std::ios_base::in) != std::streampos(begin)) {
            throw conversion_error(std::string(messages::range_seek_failed));
        }
    }

protected:
    std::streamsize xsgetn(char* bytes, std::streamsize count) override {
        count = std::min(count, left_);
        if (count <= 0) {
            return 0;
        }
        const std::streamsize got = source_.sgetn(bytes, count);
        left_ -= std::max<std::streamsize>(got, 0);
        return got;
    }

private:
    std::streambuf& source_;
    std::streamsize left_;
};

// Counts a range's values; notes a token of control bytes only, which the
// one-thread reading may hold back after a ';' and so cannot be counted apart.
struct value_counter {
    std::uint64_t values = 0;
    bool irregular = false;
    bool operator()(std::string_view token, bool /*ascii*/) {
        if (!token.empty() && byte_class::is_control(static_cast<unsigned char>(token[0])) &&
            byte_class::is_all_control(token)) {
            irregular = true;
        }
        ++values;
        return false;
    }
};

struct range {
    std::streamoff begin = 0;  // from the section's first byte
    std::streamoff end = 0;
    std::uint64_t first_cell = 0;
    std::uint64_t values = 0;
    std::uint64_t first_line = 0;
    std::uint64_t line_ends = 0;
    bool irregular = false;
    // Read: the values, their bitmap and the rows read before any error.
    bool done = false;
    std::vector<double> numbers;
    std::vector<std::uint8_t> validity;
    std::string text;  // CSV rows
    std::int64_t rows = 0;
    std::int64_t nulls = 0;
    std::exception_ptr error;
};

}  // namespace

std::streamoff section_line_end_after(std::streambuf& input, std::streamoff base, std::streamoff from,
                                      std::streamoff length) {
    if (from >= length) {
        return length;
    }
    std::streamoff at = from - 1;
    if (input.pubseekpos(base + at, std::ios_base::in) != std::streampos(base + at)) {
        throw conversion_error(std::string(messages::range_seek_failed));
    }
    char block[4096];
    bool after_cr = false;
    for (;;) {
        const std::streamsize got = input.sgetn(block, sizeof block);
        if (got <= 0) {
            return length;
        }
        for (std::streamsize i = 0; i < got; ++i, ++at) {
            if (after_cr) {
                return block[i] == '\n' ? at + 1 : at;
            }
            if (block[i] == '\n') {
                return at + 1;
            }
            after_cr = block[i] == '\r';
        }
        if (at >= length) {
            return length;
        }
    }
}

section_count count_section_part(const cube_metadata& metadata, std::streambuf& input, std::streamoff begin,
                                 std::streamoff end) {
    range_buf part(input, begin, end);
    tokenizer reader(part, metadata.reading);
    value_counter counter;
    reader.scan(counter);
    return {counter.values, reader.line_ends_read(), counter.irregular || reader.ended_inside_quotes()};
}

std::unique_ptr<std::streambuf> section_part(std::streambuf& input, std::streamoff begin, std::streamoff end) {
    return std::make_unique<range_buf>(input, begin, end);
}

struct parallel_cells::state {
    state(const cube_metadata& cube, const export_choices& chosen,
          std::vector<std::unique_ptr<std::streambuf>> opened, std::uint64_t bytes)
        : metadata(cube), choices(chosen), owned(std::move(opened)),
          range_bytes(bytes == 0 ? default_range_bytes : bytes) {
        for (const std::unique_ptr<std::streambuf>& input : owned) {
            inputs.push_back(input.get());
        }
    }

    ~state() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        for (std::thread& helper : helpers) {
            helper.join();
        }
    }

    // The section's ranges, counted; false when the section is read on one
    // thread instead.
    bool plan() {
        std::streambuf& first = *inputs[0];
        base = first.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
        if (base < 0) {
            return false;  // a source that cannot seek: one thread
        }
        const std::streamoff end = first.pubseekoff(0, std::ios_base::end, std::ios_base::in);
        if (first.pubseekpos(base, std::ios_base::in) != std::streampos(base)) {
            throw conversion_error(std::string(messages::range_seek_failed));
        }
        if (end < base) {
            return false;
        }
        const std::streamoff length = end - base;
        std::streamoff at = 0;
        while (at < length) {
            const std::streamoff cut = line_end_after(first, at + static_cast<std::streamoff>(range_bytes), length);
            ranges.emplace_back();
            ranges.back().begin = at;
            ranges.back().end = cut;
            at = cut;
        }
        if (ranges.size() < 2) {
            return restart();
        }
        // Every thread counts ranges; a range's first cell is the sum of those before.
        run_on_all([this](std::size_t thread) {
            for (;;) {
                const std::size_t k = next_count.fetch_add(1);
                if (k >= ranges.size()) {
                    return;
                }
                count(*inputs[thread], ranges[k]);
            }
        });
        std::uint64_t cell = 0;
        std::uint64_t line = 0;
        for (range& r : ranges) {
            if (r.irregular) {
                return restart();
            }
            r.first_cell = cell;
            r.first_line = line;
            cell += r.values;
            line += r.line_ends;
        }
        if (cell != metadata.cells()) {
            return restart();  // the one-thread reading names the count
        }
        for (std::size_t t = 1; t < inputs.size(); ++t) {
            helpers.emplace_back([this, t] { help(t); });
        }
        return true;
    }

    bool restart() {
        ranges.clear();
        inputs[0]->pubseekpos(base, std::ios_base::in);
        return false;
    }

    std::streamoff line_end_after(std::streambuf& input, std::streamoff from, std::streamoff length) {
        return section_line_end_after(input, base, from, length);
    }

    void count(std::streambuf& input, range& r) {
        const section_count counted = count_section_part(metadata, input, base + r.begin, base + r.end);
        r.values = counted.values;
        r.line_ends = counted.line_ends;
        r.irregular = counted.irregular;
    }

    void read(std::streambuf& input, range& r) {
        try {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (!spare_numbers.empty()) {
                    r.numbers = std::move(spare_numbers.back());
                    r.validity = std::move(spare_validity.back());
                    spare_numbers.pop_back();
                    spare_validity.pop_back();
                }
            }
            r.numbers.resize(r.values);
            r.validity.assign((r.values + 7) / 8, 0);
            range_buf part(input, base + r.begin, base + r.end);
            column_reader reader(metadata, part, choices,
                                 cell_window{r.first_cell, r.values, r.first_line});
            cell_columns cells;
            cells.capacity = static_cast<std::int64_t>(r.values);
            cells.values = r.numbers.data();
            cells.validity = r.validity.data();
            try {
                reader.next(cells);
            } catch (...) {
                r.rows = cells.rows;
                r.nulls = cells.value_nulls;
                throw;
            }
            r.rows = cells.rows;
            r.nulls = cells.value_nulls;
        } catch (...) {
            r.error = std::current_exception();
        }
    }

    void read_any(std::streambuf& input, range& r) {
        if (read_range) {
            read_range(input, r);
        } else {
            read(input, r);
        }
    }

    template <class Work>
    void run_on_all(Work work) {
        std::vector<std::thread> threads;
        std::vector<std::exception_ptr> errors(inputs.size());
        for (std::size_t t = 1; t < inputs.size(); ++t) {
            threads.emplace_back([&, t] {
                try {
                    work(t);
                } catch (...) {
                    errors[t] = std::current_exception();
                }
            });
        }
        try {
            work(0);
        } catch (...) {
            errors[0] = std::current_exception();
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (const std::exception_ptr& error : errors) {
            if (error) {
                std::rethrow_exception(error);
            }
        }
    }

    // Under the lock: the next range to read, if one may start now; ranges
    // run at most `window` ahead of the one handed on.
    std::optional<std::size_t> take_job() {
        const std::size_t window = 2 * inputs.size();
        if (next_job < ranges.size() && next_job < handed + window) {
            return next_job++;
        }
        return std::nullopt;
    }

    void help(std::size_t thread) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            std::optional<std::size_t> job;
            changed.wait(lock, [&] { return stop || (job = take_job()).has_value(); });
            if (stop) {
                return;
            }
            lock.unlock();
            read_any(*inputs[thread], ranges[*job]);
            lock.lock();
            ranges[*job].done = true;
            changed.notify_all();
        }
    }

    // Waits for range k, reading ranges on this thread meanwhile.
    void await(std::size_t k) {
        std::unique_lock<std::mutex> lock(mutex);
        while (!ranges[k].done) {
            if (const std::optional<std::size_t> job = take_job()) {
                lock.unlock();
                read_any(*inputs[0], ranges[*job]);
                lock.lock();
                ranges[*job].done = true;
                changed.notify_all();
            } else {
                changed.wait(lock);
            }
        }
    }

    bool next(cell_columns& out) {
        out.rows = 0;
        out.value_nulls = 0;
        out.status_nulls = 0;
        out.first_cell = delivered;
        const std::uint64_t cells = metadata.cells();
        const std::int64_t want =
            static_cast<std::int64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(out.capacity), cells - delivered));
        while (out.rows < want) {
            await(current);
            range& r = ranges[current];
            if (taken == static_cast<std::uint64_t>(r.rows) && r.error) {
                std::rethrow_exception(r.error);  // the rows before it went out
            }
            const std::int64_t left = r.rows - static_cast<std::int64_t>(taken);
            const std::int64_t n = std::min(left, want - out.rows);
            if (n != 0) {  // a range may hold separators only
                std::memcpy(out.values + out.rows, r.numbers.data() + taken,
                            static_cast<std::size_t>(n) * sizeof(double));
                copy_bits(r.validity.data(), taken, out.validity,
                          static_cast<std::uint64_t>(out.rows), static_cast<std::uint64_t>(n),
                          out.value_nulls);
                out.rows += n;
                taken += static_cast<std::uint64_t>(n);
            }
            if (taken == r.values) {
                // Handed on: its buffers serve a later range, and the window moves.
                taken = 0;
                ++current;
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    spare_numbers.push_back(std::move(r.numbers));
                    spare_validity.push_back(std::move(r.validity));
                    handed = current;
                }
                changed.notify_all();
            }
        }
        delivered += static_cast<std::uint64_t>(out.rows);
        return out.rows != 0;
    }

    // A range's bits placed after the batch's: whole destination bytes
    // gathered from the source's two, so a batch costs a step per 8 rows.
    static void copy_bits(const std::uint8_t* from, std::uint64_t from_bit, std::uint8_t* to,
                          std::uint64_t to_bit, std::uint64_t count, std::int64_t& nulls) {
        const auto one = [&](std::uint64_t i) {
            const std::uint64_t f = from_bit + i;
            const std::uint64_t t = to_bit + i;
            if ((from[f >> 3] >> (f & 7)) & 1U) {
                to[t >> 3] = static_cast<std::uint8_t>(to[t >> 3] | (1U << (t & 7)));
            } else {
                ++nulls;
            }
        };
        std::uint64_t i = 0;
        for (; i < count && ((to_bit + i) & 7) != 0; ++i) {
            one(i);
        }
        for (; i + 8 <= count; i += 8) {
            const std::uint64_t f = from_bit + i;
            const unsigned shift = static_cast<unsigned>(f & 7);
            unsigned bits = static_cast<unsigned>(from[f >> 3]) >> shift;
            if (shift != 0) {
                bits |= static_cast<unsigned>(from[(f >> 3) + 1]) << (8 - shift);
            }
            bits &= 0xFFU;
            to[(to_bit + i) >> 3] = static_cast<std::uint8_t>(bits);
            nulls += 8 - __builtin_popcount(bits);
        }
        for (; i < count; ++i) {
            one(i);
        }
    }

    const cube_metadata& metadata;
    const export_choices& choices;
    std::vector<std::unique_ptr<std::streambuf>> owned;
    std::vector<std::streambuf*> inputs;
    const std::uint64_t range_bytes;
    // Reads one range, on whichever thread takes it; the Arrow values unless set.
    std::function<void(std::streambuf&, range&)> read_range;
    std::streamoff base = 0;
    std::vector<range> ranges;
    std::atomic<std::size_t> next_count{0};
    // The reading: the lock guards next_job, handed, stop and each range's
    // done; a range's other fields belong to its reader until done.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next_job = 0;
    std::size_t handed = 0;
    bool stop = false;
    // Buffers of ranges handed on, for the next ones: fresh pages for every
    // range would cost more than the reading.
    std::vector<std::string> spare_text;
    std::atomic<std::size_t> text_hint{0};
    std::vector<std::vector<double>> spare_numbers;
    std::vector<std::vector<std::uint8_t>> spare_validity;
    std::vector<std::thread> helpers;
    // The consumer's side.
    std::size_t current = 0;
    std::uint64_t taken = 0;  // rows of ranges[current] handed on
    std::uint64_t delivered = 0;
    std::unique_ptr<column_reader> single;  // when the section cannot be cut
    bool planned = false;
};

parallel_cells::parallel_cells(const cube_metadata& metadata, const export_choices& choices,
                               std::vector<std::unique_ptr<std::streambuf>> inputs,
                               std::uint64_t range_bytes)
    : state_(std::make_unique<state>(metadata, choices, std::move(inputs), range_bytes)) {}

parallel_cells::~parallel_cells() = default;

bool parallel_cells::applies(const cube_metadata& metadata, const export_choices& choices) {
    return metadata.reading == reading::decoded && metadata.keys.empty() && choices.select.empty() &&
           !choices.skip_empty && !choices.status && !choices.decimal_values && metadata.cells() != 0;
}

bool parallel_cells::next(cell_columns& out) {
    state& s = *state_;
    if (!s.planned) {
        s.planned = true;
        if (s.inputs.size() < 2 || !s.plan()) {
            s.single = std::make_unique<column_reader>(s.metadata, *s.inputs[0], s.choices);
        }
    }
    if (s.single) {
        return s.single->next(out);
    }
    return s.next(out);
}

// Output into a string, for a range's CSV rows.
class string_out_buf final : public std::streambuf {
public:
    explicit string_out_buf(std::string& text) : text_(text) {}

protected:
    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
        text_.append(bytes, static_cast<std::size_t>(count));
        return count;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            text_.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }

private:
    std::string& text_;
};

bool compose_ranges_parallel(const cube_metadata& metadata, const export_choices& choices,
                             std::streambuf& input, const data_opener& open_more,
                             const reading_threads& threads, const range_composer& compose,
                             const std::function<void(std::string_view)>& emit, std::uint64_t& rows) {
    if (threads.threads < 2 || !open_more || metadata.reading != reading::decoded ||
        !metadata.keys.empty() || metadata.cells() == 0) {
        return false;
    }
    std::vector<std::unique_ptr<std::streambuf>> more;
    for (unsigned t = 1; t < threads.threads; ++t) {
        std::unique_ptr<std::streambuf> opened = open_more();
        if (!opened) {
            return false;
        }
        more.push_back(std::move(opened));
    }
    // Smaller ranges than the Arrow stream's: a range's rows are held as
    // text, many times its bytes, until written.
    parallel_cells::state s(metadata, choices, std::move(more),
                            threads.range_bytes != 0 ? threads.range_bytes : default_range_bytes / 4);
    s.inputs.insert(s.inputs.begin(), &input);
    s.read_range = [&](std::streambuf& from, range& r) {
        if (r.values == 0) {
            return;  // separators only
        }
        {
            // A buffer handed on before, its pages already in place.
            const std::lock_guard<std::mutex> lock(s.mutex);
            if (!s.spare_text.empty()) {
                r.text = std::move(s.spare_text.back());
                s.spare_text.pop_back();
            }
        }
        // Room for about what the range before took: growing by doubling
        // would touch twice the pages.
        r.text.reserve(s.text_hint.load(std::memory_order_relaxed));
        try {
            string_out_buf out(r.text);
            const cell_window window{r.first_cell, r.values, r.first_line};
            range_buf part(from, s.base + r.begin, s.base + r.end);
            std::uint64_t written = 0;
            try {
                compose(part, out, window, written);
            } catch (...) {
                r.rows = static_cast<std::int64_t>(written);
                throw;
            }
            r.rows = static_cast<std::int64_t>(written);
            s.text_hint.store(r.text.size() + r.text.size() / 8, std::memory_order_relaxed);
        } catch (...) {
            r.error = std::current_exception();
        }
    };
    if (!s.plan()) {
        return false;  // `input` stands on the section's first byte again
    }
    for (std::size_t k = 0; k < s.ranges.size(); ++k) {
        s.await(k);
        range& r = s.ranges[k];
        emit(r.text);
        rows += static_cast<std::uint64_t>(r.rows);
        if (r.error) {
            std::rethrow_exception(r.error);
        }
        r.text.clear();
        {
            const std::lock_guard<std::mutex> lock(s.mutex);
            s.spare_text.push_back(std::move(r.text));
            s.handed = k + 1;
        }
        s.changed.notify_all();
    }
    return true;
}

}  // namespace tabulo
