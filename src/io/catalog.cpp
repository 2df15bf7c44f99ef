#include "tabulo/catalog.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include <sys/stat.h>

#include "tabulo/source.hpp"

namespace tabulo {

std::vector<std::string> px_files_under(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code failed;
    for (auto walk = std::filesystem::recursive_directory_iterator(folder, failed);
         !failed && walk != std::filesystem::recursive_directory_iterator(); walk.increment(failed)) {
        std::string name = walk->path().filename().string();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (walk->is_regular_file(failed) &&
            (name.ends_with(".px") || name.ends_with(".px.gz") || name.ends_with(".zip"))) {
            found.push_back(walk->path().string());
        }
    }
    if (failed) {
        throw conversion_error(folder + ": " + failed.message(), error_kind::file);
    }
    std::sort(found.begin(), found.end());
    return found;
}

namespace {

bool is_folder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

struct table_job {
    std::string path;
    std::optional<archive_member> member;
    std::optional<problem> listing_failed;  // the archive could not be listed
};

std::vector<table_job> tables_of(const std::vector<std::string>& inputs, const interrupt_hook& hook) {
    std::vector<std::string> files;
    for (const std::string& input : inputs) {
        if (is_folder(input)) {
            for (std::string& file : px_files_under(input)) {
                files.push_back(std::move(file));
            }
        } else {
            files.push_back(input);
        }
    }
    std::vector<table_job> jobs;
    for (const std::string& file : files) {
        try {
            const std::vector<archive_member> members = px_members(source::path(file), hook);
            if (members.empty()) {
                jobs.push_back({file, std::nullopt, std::nullopt});
            }
            for (const archive_member& member : members) {
                jobs.push_back({file, member, std::nullopt});
            }
        } catch (const conversion_error& failure) {
            if (failure.kind() == error_kind::interrupted) {
                throw;
            }
            jobs.push_back({file, std::nullopt, problem_of(failure)});
        }
    }
    return jobs;
}

catalog_row read_row(const table_job& job, const std::string& encoding, const interrupt_hook& hook,
                     table_identity& identity) {
    catalog_row row{job.path, job.member ? job.member->name : std::string(), {}};
    if (job.listing_failed) {
        row.entry.add(*job.listing_failed);
        return row;
    }
    try {
        source from = source::path(job.path);
        if (job.member) {
            from.located(*job.member);
        }
        const opened_input opened = open_source(from, hook);
        const std::function<void()> poll = [&hook] {
            if (hook) {
                hook(io_pause::block);
            }
        };
        row.entry = catalog_px(*opened.stream, encoding, poll, &identity);
    } catch (const conversion_error& failure) {
        if (failure.kind() == error_kind::interrupted) {
            throw;
        }
        row.entry.add(problem_of(failure));
    }
    return row;
}

}  // namespace

std::vector<catalog_row> catalog_tables(const std::vector<std::string>& inputs, unsigned jobs,
                                        const std::string& encoding, const interrupt_hook& hook) {
    const std::vector<table_job> tables = tables_of(inputs, hook);
    std::vector<catalog_row> rows(tables.size());
    std::vector<table_identity> identities(tables.size());
    std::vector<std::exception_ptr> failures(tables.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < tables.size(); i = next++) {
            try {
                rows[i] = read_row(tables[i], encoding, hook, identities[i]);
            } catch (...) {
                failures[i] = std::current_exception();
                next = tables.size();  // the others stop at their next table
            }
        }
    };
    std::vector<std::thread> threads;
    const std::size_t count = std::min<std::size_t>(std::max(1U, jobs), tables.size());
    for (std::size_t t = 1; t < count; ++t) {
        threads.emplace_back(work);
    }
    work();
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    // Across tables, in order, as a check of the folder finds it.
    files_check across;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string name = rows[i].member.empty() ? rows[i].path : rows[i].path + ":" + rows[i].member;
        if (std::optional<problem> found = across.add(name, identities[i])) {
            rows[i].entry.add(*found);
        }
    }
    return rows;
}

}  // namespace tabulo
