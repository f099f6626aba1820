// Bounded reading of a received request by its anchors, the reply buffer, and the debug lines.
//
// Every handler of the gateway reads its request only through RequestReader, so the bounds checks
// live here: positions are indices into the text, a search from a position at or past its end
// finds nothing, and a value is copied into its fixed field only when it lies inside the text and
// fits with its NUL. The first failure refuses the request with one outcome used everywhere: the
// simulation ends with "Error in MG process model:" and "<handler>: <what was wrong>", nothing is
// written, and the handler returns before changing the database or sending a reply.
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>

#include "mg/megaco_mg_node.h"

namespace mg {

inline constexpr std::size_t npos = std::string_view::npos;

class RequestReader {
public:
    // A null text reads as an empty one.
    RequestReader(const char* text, const char* handler);

    // The two reading positions of the handlers.
    std::size_t start = npos;
    std::size_t end = npos;

    bool refused() const { return refused_; }
    std::size_t size() const { return text_.size(); }

    // Position of anchor at or after from; npos when absent (not a refusal).
    std::size_t find(std::size_t from, std::string_view anchor) const;
    // Position of anchor at or after from; a missing anchor refuses the request.
    std::size_t need(std::size_t from, std::string_view anchor, const char* value);
    // The character at pos, '\0' at or past the end.
    char at(std::size_t pos) const;

    // Copies length characters from begin into field and terminates it. Refuses when the length
    // is negative (anchors out of order), the characters run past the text, or they do not fit.
    bool copy(std::size_t begin, long long length, char* field, std::size_t capacity,
              const char* value);
    template <std::size_t N>
    bool copy(std::size_t begin, long long length, char (&field)[N], const char* value) {
        return copy(begin, length, field, N, value);
    }

    // The value between "= " and " {" at the current positions: the end - start - 3 characters
    // from start + 2.
    bool value_between(char* field, std::size_t capacity, const char* value);
    template <std::size_t N>
    bool value_between(char (&field)[N], const char* value) {
        return value_between(field, N, value);
    }
    // First value: the first '=' and the first '{' of the whole text.
    template <std::size_t N>
    bool first_value(char (&field)[N], const char* value) {
        start = need(0, "=", value);
        end = need(0, "{", value);
        return value_between(field, N, value);
    }
    // Next value: both positions one on, then the next '=' from start and the next '{' from end.
    template <std::size_t N>
    bool next_value(char (&field)[N], const char* value) {
        advance();
        start = need(start, "=", value);
        end = need(end, "{", value);
        return value_between(field, N, value);
    }

    // Moves both positions one character on (a position that found nothing stays so).
    void advance();
    // end - begin as a signed count.
    static long long span(std::size_t begin, std::size_t end) {
        return static_cast<long long>(end) - static_cast<long long>(begin);
    }

    // Refuses the request with "<handler>: <what>" (once).
    void refuse(const char* what);

private:
    std::string_view text_;
    const char* handler_;
    bool refused_ = false;
};

// The text of the last received message record, or null.
const char* received_text();

// Whether field contains word.
bool contains(const char* field, const char* word);

// Copies a NUL-terminated text into a fixed field, cut to fit (every source here is shorter than
// its destination; the cut only guards the bound). Returns the length copied.
std::size_t copy_field(char* field, std::size_t capacity, const char* text);
template <std::size_t N>
void copy_field(char (&field)[N], const char* text) {
    copy_field(field, N, text);
}
// copy_field for a field that is usually rewritten with the text it already holds (the voice
// payload, the sender's address every tick): the same result, but a field that already holds the
// text is not written again, so that the copy of it made right after reads it without waiting on
// fresh stores.
std::size_t refresh_field(char* field, std::size_t capacity, const char* text);

// A reply under construction in a buffer of 1024 characters from the kernel; released when the
// handler is done with it, whether it was sent or the request was refused.
class Reply {
public:
    Reply();
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    void append(const char* text);
    void appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* text() const { return ptr_new_msg_ != nullptr ? ptr_new_msg_ : ""; }

    // Writes the reply's debug lines, puts the text into MG_TxRlyMsg and sends it.
    void send();

private:
    char* ptr_new_msg_;
    std::size_t length_ = 0;
};

// The header row of every gateway message: "MEGACO/1 [ip]:port" and a line feed.
void append_header(Reply& reply);

// Debug output: the line of 65 asterisks; a banner (that line, one line formatted with
// MG_IPAddress, that line again); a line written without a format, with its own newline.
void print_sep();
void print_banner(const char* format);
void print_line(const char* line);

// A double truncated toward zero into an int, held to the int range (NaN gives 0).
int truncate_to_int(double value);
// A wide intermediate result stored into an int, held to the int range (inline: the voice
// accounting calls it for every packet).
inline int clamp_to_int(long long value) {
    if (value > std::numeric_limits<int>::max()) {
        return std::numeric_limits<int>::max();
    }
    if (value < std::numeric_limits<int>::min()) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(value);
}

}  // namespace mg
