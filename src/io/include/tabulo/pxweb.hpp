// A table of a statistics office's PxWeb API (version 2 or 1), fetched whole
// in as few calls as the server's limits allow and handed over as one PX
// text, which the normal reader opens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabulo/io.hpp"

namespace tabulo {

struct pxweb_query {
    // Dimension (its code or its name) -> value codes, where '*' stands for
    // any run of characters. Dimensions not named keep every value.
    std::vector<std::pair<std::string, std::vector<std::string>>> select;
    std::string language;    // "" the URL's
    std::string resume_dir;  // "" none: else pieces are kept there as they arrive, and found there again
    unsigned parallel = 3;   // calls at once, within the server's pace
};

struct pxweb_table {
    std::shared_ptr<const std::string> px;  // the assembled PX file
    std::size_t pieces = 0;                 // the calls the data took
};

// Fetches the table at `url`, a table URL of version 2
// (.../api/v2/tables/ID[?lang=L]) or version 1 (.../api/v1/L/DB/.../T.px).
// The hook runs at least every 50 ms while waiting and may throw to stop.
// Throws conversion_error (usage) for a URL of another form or a selection
// naming what the table lacks; io_error naming the URL and the server's
// message when a call fails for good; content_error for a piece unlike the
// others.
pxweb_table fetch_pxweb(const std::string& url, const pxweb_query& query, const interrupt_hook& hook = {});

// The pieces kept in `dir` removed, and `dir` with them when it is left
// empty: once the output they made is in place.
void remove_pxweb_pieces(const std::string& dir) noexcept;

// Whether `url` names a table of a PxWeb API.
bool is_pxweb_url(std::string_view url);

}  // namespace tabulo
