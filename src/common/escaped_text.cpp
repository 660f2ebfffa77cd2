/*
 * Makes text of arbitrary bytes that is well-formed UTF-8 throughout, with escapes standing for
 * what cannot be shown. One scanner walks the bytes a sequence at a time and either copies a
 * sequence whole or writes an escape for it. Both public functions use that scanner and differ in
 * whether quotes and backslashes are escaped and whether the result is put in quotes.
 */
#include "common/escaped_text.h"

#include <cstdio>

namespace {

std::string escaped(const std::string& text, bool json) {
    std::string out;
    out.reserve(text.size() + 2);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // The length of a well-formed UTF-8 sequence starting here, or 0.
        std::size_t length = c < 0x80                  ? 1
                             : (c >= 0xC2 && c <= 0xDF) ? 2
                             : (c >= 0xE0 && c <= 0xEF) ? 3
                             : (c >= 0xF0 && c <= 0xF4) ? 4
                                                        : 0;
        for (std::size_t k = 1; k < length; ++k)
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80) length = 0;
        // Refuses overlong forms and surrogates, which the lead byte alone lets through: E0 80 80
        // would spell U+0000, ED A0 80 would be U+D800.
        if (length == 3 && ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] >= 0xA0))) length = 0;
        if (length == 4 && ((c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] >= 0x90))) length = 0;
        char escape[8];
        if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\udc%02x", c);
            out += escape;
            i += 1;
        } else if (json && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
            i += 1;
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            i += 1;
        } else if (c == 0xC2 && p[i + 1] < 0xA0) {  // U+0080 to U+009F
            // After C2 the second byte equals the code point: C2 85 is U+0085.
            std::snprintf(escape, sizeof escape, "\\u%04x", p[i + 1]);
            out += escape;
            i += 2;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace

std::string jsonString(const std::string& text) {
    std::string out(1, '"');
    out += escaped(text, true);
    out += '"';
    return out;
}

std::string printableText(const std::string& text) { return escaped(text, false); }
