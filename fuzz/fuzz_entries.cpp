// The fuzz entry functions of the address and scenario targets, and the targets by name.
#include "fuzz/fuzz_entries.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/ip_address.h"
#include "mgc/mgc_console.h"
#include "mgc/mgc_ip_address.h"
#include "scenario/scenario_loader.h"
#include "scenario/wiring_check.h"
#include "mg/megaco_mg_node.h"

namespace kv::fuzz {

namespace {

// An exact-size, NUL-terminated heap copy of the bytes up to the first NUL.
std::unique_ptr<char[]> guarded_copy(const std::uint8_t* data, std::size_t size) {
    const auto* chars = reinterpret_cast<const char*>(data);
    const std::size_t length = size == 0 ? 0 : ::strnlen(chars, size);
    auto copy = std::make_unique_for_overwrite<char[]>(length + 1);
    std::memcpy(copy.get(), chars, length);
    copy[length] = '\0';
    return copy;
}

// The accepted shape, read independently: three dots, at least one character after each, parts
// of at most 15 characters, each part's value as atoi reads it, low 8 bits.
bool reference_address(std::string_view s, int* value) {
    *value = 0;
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = s.find('.', from);
        if (dot == std::string_view::npos) {
            return false;
        }
        parts.push_back(s.substr(from, dot - from));
        from = dot + 1;
        if (from == s.size()) {
            return false;
        }
    }
    parts.push_back(s.substr(from));
    std::uint32_t result = 0;
    for (std::string_view part : parts) {
        if (part.size() > 15) {
            return false;
        }
        std::size_t i = 0;
        while (i < part.size() && (part[i] == ' ' || (part[i] >= '\t' && part[i] <= '\r'))) {
            ++i;
        }
        bool negative = false;
        if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
            negative = part[i] == '-';
            ++i;
        }
        std::uint32_t octet = 0;
        for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
            octet = (octet * 10 + static_cast<std::uint32_t>(part[i] - '0')) & 0xFFu;
        }
        if (negative) {
            octet = (0x100u - octet) & 0xFFu;
        }
        result = (result << 8) | octet;
    }
    *value = static_cast<int>(result);
    return true;
}

}  // namespace

int address_input(const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<char[]> text = guarded_copy(data, size);
    int shared = -1;
    int gateway = -1;
    int controller = -1;
    int reference = -1;
    const bool shared_ok = ip_string_to_int(text.get(), &shared);
    const bool gateway_ok = MG_IPString2IPInt(text.get(), &gateway);
    VERBOSE = size > 0 && (data[0] & 1) != 0;  // the trace lines print the string too
    const bool controller_ok = ip_string_2_ip_int(text.get(), &controller);
    VERBOSE = 0;
    const bool reference_ok = reference_address(text.get(), &reference);
    if (shared_ok != gateway_ok || shared_ok != controller_ok || shared_ok != reference_ok ||
        shared != gateway || shared != controller || shared != reference ||
        (!shared_ok && shared != 0)) {
        std::fprintf(stderr, "address conversions disagree on \"%s\": %d/%d %d/%d %d/%d %d/%d\n",
                     text.get(), shared_ok, shared, gateway_ok, gateway, controller_ok,
                     controller, reference_ok, reference);
        std::abort();
    }
    return 0;
}

int scenario_input(const std::uint8_t* data, std::size_t size) {
    std::string_view document(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> overrides;
    constexpr std::string_view kSet = "--set ";
    while (document.starts_with(kSet)) {
        const std::size_t end = document.find('\n');
        const std::string_view line = document.substr(kSet.size(), end - kSet.size());
        overrides.emplace_back(line);
        document = end == std::string_view::npos ? std::string_view() : document.substr(end + 1);
    }
    // The document is read in place: the input buffer is exactly its size. Relative text_file
    // paths lead into a folder that does not exist.
    try {
        const kv::Scenario s =
            kv::load_scenario_text(document, "no-such-folder/fuzz.toml", overrides);
        (void)kv::check_scenario(s);
    } catch (const kv::ScenarioError& error) {
        (void)kv::format_scenario_error("fuzz.toml", error);
    }
    return 0;
}

Entry entry_named(std::string_view target) {
    if (target == "controller") return controller_input;
    if (target == "gateway") return gateway_input;
    if (target == "address") return address_input;
    if (target == "scenario") return scenario_input;
    return nullptr;
}

}  // namespace kv::fuzz
