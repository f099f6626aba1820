// Bounded reading of received requests, the reply buffer and the gateway's debug lines.
#include "mg/mg_text.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace mg {

// Turns received text into bounded field values and builds outgoing reply text. A reader keeps two
// positions in a text it does not own; handlers move them from anchor to anchor, and values pass
// through copy, which checks bounds before writing. The first failure sets a flag that makes later
// reads return at once, so one message is reported. A reply grows by appending, and send hands its
// text to the shared MG_TxRlyMsg record before MG_SendReplyMsg transmits it. The remaining
// functions copy fields, print debug lines and narrow doubles.
RequestReader::RequestReader(const char* text, const char* handler)
    : text_(text != nullptr ? std::string_view(text) : std::string_view()), handler_(handler) {}

std::size_t RequestReader::find(std::size_t from, std::string_view anchor) const {
    // Letting npos through as a start means a failed search can feed the next one without a test
    // in between.
    if (from == npos || from >= text_.size()) {
        return npos;
    }
    return text_.find(anchor, from);
}

std::size_t RequestReader::need(std::size_t from, std::string_view anchor, const char* value) {
    // After a refusal no search is made, so when first_value misses its '=' the following search
    // for '{' cannot report a second error.
    if (refused_) {
        return npos;
    }
    const std::size_t pos = find(from, anchor);
    if (pos == npos) {
        char what[96];
        std::snprintf(what, sizeof what, "no \"%.*s\" anchor for %s",
                      static_cast<int>(anchor.size()), anchor.data(), value);
        refuse(what);
    }
    return pos;
}

char RequestReader::at(std::size_t pos) const {
    return pos < text_.size() ? text_[pos] : '\0';
}

bool RequestReader::copy(std::size_t begin, long long length, char* field, std::size_t capacity,
                         const char* value) {
    if (refused_) {
        return false;
    }
    char what[96];
    if (begin == npos || length < 0) {
        std::snprintf(what, sizeof what, "anchors out of order for %s", value);
        refuse(what);
        return false;
    }
    const auto count = static_cast<std::size_t>(length);
    // The order of the two tests matters: once begin is known to be within the text, size minus
    // begin cannot wrap below zero.
    if (begin > text_.size() || count > text_.size() - begin) {
        std::snprintf(what, sizeof what, "%s runs past the end of the text", value);
        refuse(what);
        return false;
    }
    // One place is kept for the NUL, so a field of 10 takes at most 9 characters.
    if (count >= capacity) {
        std::snprintf(what, sizeof what, "%s longer than %zu characters", value, capacity - 1);
        refuse(what);
        return false;
    }
    std::memcpy(field, text_.data() + begin, count);
    field[count] = '\0';
    return true;
}

bool RequestReader::value_between(char* field, std::size_t capacity, const char* value) {
    if (refused_) {
        return false;
    }
    if (start == npos || end == npos) {
        char what[96];
        std::snprintf(what, sizeof what, "anchors out of order for %s", value);
        refuse(what);
        return false;
    }
    // The value starts after "= " and stops before " {". In "Transaction = 12 {" the '=' is at 12
    // and the '{' at 17, so 17 - 12 - 3 = 2 characters are copied from position 14.
    return copy(start + 2, span(start, end) - 3, field, capacity, value);
}

void RequestReader::advance() {
    // Adding one to npos would wrap to 0 and restart the search at the beginning of the text, so a
    // lost position is left alone.
    if (start != npos) {
        ++start;
    }
    if (end != npos) {
        ++end;
    }
}

void RequestReader::refuse(const char* what) {
    if (refused_) {
        return;
    }
    // The flag is set before the simulation is ended, so a handler that regains control sees
    // refused() as true.
    refused_ = true;
    char line[160];
    std::snprintf(line, sizeof line, "%s: %s", handler_, what);
    prim_sim_end("Error in MG process model:", line);
}

const char* received_text() {
    const MG_StateBlock* sv = MG_SvPtr();
    return sv->MG_RxMsg != nullptr ? sv->MG_RxMsg->msg : nullptr;
}

bool contains(const char* field, const char* word) {
    // This is a plain substring test: a word also matches inside a longer one, and neither
    // argument may be null.
    return std::strstr(field, word) != nullptr;
}

std::size_t copy_field(char* field, std::size_t capacity, const char* text) {
    if (capacity == 0) {
        return 0;
    }
    std::size_t length = 0;
    if (text != nullptr) {
        length = strnlen(text, capacity - 1);
        // memmove allows text to overlap the field; a null text leaves the field empty.
        std::memmove(field, text, length);
    }
    field[length] = '\0';
    return length;
}

std::size_t refresh_field(char* field, std::size_t capacity, const char* text) {
    if (capacity == 0 || text == nullptr) {
        return copy_field(field, capacity, text);
    }
    const std::size_t length = strnlen(text, capacity - 1);
    if (field[length] == '\0' && std::memcmp(field, text, length) == 0) {
        return length;
    }
    return copy_field(field, capacity, text);
}

Reply::Reply() : ptr_new_msg_(static_cast<char*>(prim_prg_mem_alloc(kMegacoMsgBufferSize))) {}

Reply::~Reply() {
    prim_prg_mem_free(ptr_new_msg_);
}

void Reply::append(const char* text) {
    appendf("%s", text);
}

void Reply::appendf(const char* format, ...) {
    if (ptr_new_msg_ == nullptr || length_ + 1 >= kMegacoMsgBufferSize) {
        return;
    }
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(ptr_new_msg_ + length_, kMegacoMsgBufferSize - length_,
                                       format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had. With 1000 characters held and 50
    // more asked for, length_ becomes 1050 and is pulled back to 1023, where the NUL stands.
    if (written > 0) {
        length_ += static_cast<std::size_t>(written);
        if (length_ >= kMegacoMsgBufferSize) {
            length_ = kMegacoMsgBufferSize - 1;  // cut at the buffer's end
        }
    }
}

void Reply::send() {
    MG_StateBlock* sv = MG_SvPtr();
    if (sv->DEBUG_MG == 1) {
        print_banner(" MG (%s) sends the following message: \n");
        std::printf("%s", text());
        print_sep();
    }
    if (sv->MG_TxRlyMsg == nullptr) {
        return;
    }
    prim_prg_mem_free(sv->MG_TxRlyMsg->msg);
    sv->MG_TxRlyMsg->msg = static_cast<char*>(prim_prg_mem_alloc(kMegacoMsgBufferSize));
    if (sv->MG_TxRlyMsg->msg != nullptr) {
        copy_field(sv->MG_TxRlyMsg->msg, kMegacoMsgBufferSize, text());
    }
    // The text has been copied by now, so the buffer can go. Clearing the pointer keeps the
    // destructor from releasing it again, and later appends do nothing.
    prim_prg_mem_free(ptr_new_msg_);
    ptr_new_msg_ = nullptr;
    length_ = 0;
    MG_SendReplyMsg();
}

void append_header(Reply& reply) {
    const MG_StateBlock* sv = MG_SvPtr();
    reply.appendf("MEGACO/1 [%s]:%s\n", sv->MG_IPAddress, sv->MG_IPPort);
}

void print_sep() {
    std::printf("*****************************************************************\n");
}

void print_banner(const char* format) {
    print_sep();
    // The format must take exactly one string argument, the gateway's address.
    std::printf(format, MG_SvPtr()->MG_IPAddress);
    print_sep();
}

void print_line(const char* line) {
    std::printf("%s\n", line);
}

int truncate_to_int(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // The limits are tested before the cast because converting a double outside the int range is
    // undefined. Inside it the fraction is dropped, so -3.9 gives -3.
    if (value >= 2147483647.0) {
        return std::numeric_limits<int>::max();
    }
    if (value <= -2147483648.0) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(value);
}


}  // namespace mg
