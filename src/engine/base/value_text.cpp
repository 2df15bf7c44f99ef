#include "base/value_text.hpp"

#include "base/messages.hpp"

namespace tabulo {

std::optional<std::string_view> value_text::utf8(std::string_view token) {
    if (decoder_->is_identity()) {
        bool multibyte = false;
        if (first_invalid_utf8(token, multibyte) == std::string_view::npos) {
            return token;
        }
        return std::nullopt;
    }
    try {
        decoded_ = decoder_->decode(token, 0);
    } catch (const content_error&) {
        return std::nullopt;
    }
    return decoded_;
}

void value_text::throw_invalid(std::string_view token, std::optional<std::uint64_t> line) const {
    std::string message(messages::invalid_bytes_head);
    message += decoder_->encoding();
    if (line) {
        message += messages::on_data_line;
        message += std::to_string(*line);
    }
    message += messages::invalid_bytes_in_value;
    append_escaped(message, token, decoder_->is_identity());
    message += '\'';
    const std::uint64_t file_line = line && data_line_ != 0 ? data_line_ + *line : 0;
    throw content_error(std::move(message), error_kind::encoding, {file_line, 0, "DATA"});
}

void value_text::append_escaped(std::string& out, std::string_view bytes, bool utf8) {
    static constexpr char hex[] = "0123456789abcdef";
    while (!bytes.empty()) {
        bool multibyte = false;
        std::size_t valid = utf8 ? first_invalid_utf8(bytes, multibyte) : 0;
        if (!utf8) {
            while (valid < bytes.size() && static_cast<unsigned char>(bytes[valid]) < 0x80) {
                ++valid;
            }
        }
        if (valid == std::string_view::npos) {
            valid = bytes.size();
        }
        for (std::size_t k = 0; k < valid; ++k) {
            if (byte_class::is_control(static_cast<unsigned char>(bytes[k]))) {
                valid = k;
                break;
            }
        }
        out.append(bytes.substr(0, valid));
        if (valid < bytes.size()) {
            const auto c = static_cast<unsigned char>(bytes[valid]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++valid;
        }
        bytes.remove_prefix(valid);
    }
}

std::string_view number_problem_tail(number_form form) noexcept {
    switch (form) {
        case number_form::overflow: return messages::number_overflow_tail;
        case number_form::underflow: return messages::number_underflow_tail;
        case number_form::beyond_scale: return messages::number_beyond_scale_tail;
        case number_form::too_many_digits: return messages::number_too_many_digits_tail;
        default: return messages::not_a_number_tail;
    }
}

std::string not_a_number_message(const cube_metadata& metadata, const std::uint64_t* position,
                                 std::string_view text, number_form form) {
    std::string message(messages::not_a_number_head);
    message.append(text);
    message += messages::not_a_number_cell;
    for (std::size_t d = 0; d < metadata.dimensions.size(); ++d) {
        if (d != 0) {
            message += ", ";
        }
        message.append((*metadata.dimensions[d].labels)[position[d]]);
    }
    message += number_problem_tail(form);
    return message;
}

void throw_not_a_number(const cube_metadata& metadata, const std::uint64_t* position,
                        std::string_view text, std::uint64_t file_line, number_form form) {
    std::string message = not_a_number_message(metadata, position, text, form);
    if (file_line == 0) {
        throw content_error(std::move(message), error_kind::data);
    }
    message += " (line " + std::to_string(file_line) + ")";
    throw content_error(std::move(message), error_kind::data, {file_line, 0, "DATA"});
}

}  // namespace tabulo
