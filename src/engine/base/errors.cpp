// The engine's exceptions and the places their messages start with.
#include <algorithm>
#include <memory>
#include <string>

#include "base/errors.hpp"
#include "base/messages.hpp"
#include "tabulo/engine.hpp"

namespace tabulo {

conversion_error::conversion_error(std::string message, error_kind kind, error_place place,
                                   std::size_t place_length)
    : std::runtime_error(message),
      kind_(kind),
      details_(make_details(std::move(message), std::move(place), place_length)) {}

std::shared_ptr<const conversion_error::details> conversion_error::make_details(
    std::string message, error_place place, std::size_t place_length) {
    const std::size_t length = std::min(place_length, message.size());
    return std::make_shared<const details>(details{std::move(message), std::move(place), length});
}

const char* interrupted::what() const noexcept { return messages::interrupted; }

std::string placed(const error_place& place, std::string_view message) {
    std::string text;
    if (place.line != 0) {
        text += "line ";
        text += std::to_string(place.line);
        if (place.column != 0) {
            text += ", column ";
            text += std::to_string(place.column);
        }
    }
    if (!place.keyword.empty()) {
        text += text.empty() ? "" : ", ";
        text += place.keyword;
    }
    if (!text.empty()) {
        text += ": ";
    }
    text += message;
    return text;
}

void throw_placed(error_kind kind, error_place place, std::string_view message) {
    std::string text = placed(place, message);
    const std::size_t place_length = text.size() - message.size();
    throw content_error(std::move(text), kind, std::move(place), place_length);
}

void throw_unknown_language(std::string_view language, const std::vector<std::string>& available) {
    std::string message(messages::unknown_language_head);
    message += language;
    message += messages::unknown_language_available;
    if (available.empty()) {
        message += messages::no_languages;
    }
    for (std::size_t i = 0; i < available.size(); ++i) {
        message += i == 0 ? "" : ", ";
        message += available[i];
    }
    throw content_error(std::move(message), error_kind::selection);
}

}  // namespace tabulo
