#include "hostlist.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <map>

namespace zel::cluster {

namespace {

using host::expected;
using host::failure;
using host::status;

// 18 decimal digits always fit an unsigned 64-bit value, with room for the increment.
constexpr size_t max_digits = 18;

struct range_t {
    uint64_t lo = 0;
    uint64_t hi = 0;
    size_t width = 0; // the digits of lo: "001-128" keeps three
};

// A literal text or, when ranges is not empty, one bracket group.
struct part_t {
    std::string text;
    std::vector<range_t> ranges;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_separator(char c) {
    return c == ',' || std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool parse_number(std::string_view digits, uint64_t &value) {
    if (digits.empty() || digits.size() > max_digits)
        return false;
    value = 0;
    for (char c : digits) {
        if (!is_digit(c))
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

std::string padded(uint64_t value, size_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width)
        digits.insert(0, width - digits.size(), '0');
    return digits;
}

// "1-3,7" into ranges, or why not.
expected<std::vector<range_t>> parse_group(std::string_view group) {
    if (group.empty())
        return failure{"empty brackets"};
    std::vector<range_t> ranges;
    size_t start = 0;
    while (start <= group.size()) {
        size_t comma = group.find(',', start);
        std::string_view item = group.substr(start, comma == std::string_view::npos ? comma : comma - start);
        size_t dash = item.find('-');
        std::string_view lo_text = item.substr(0, dash);
        std::string_view hi_text = dash == std::string_view::npos ? lo_text : item.substr(dash + 1);
        range_t r;
        r.width = lo_text.size();
        if (item.empty())
            return failure{"empty range"};
        if (!parse_number(lo_text, r.lo) || !parse_number(hi_text, r.hi))
            return failure{"\"" + std::string(item) + "\" is not a number or a range of numbers (at most " +
                           std::to_string(max_digits) + " digits each)"};
        if (r.lo > r.hi)
            return failure{"range " + std::string(item) + " goes down"};
        ranges.push_back(r);
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return ranges;
}

// One item ("r[1-2]-n[01-16]") into parts, or why not.
expected<std::vector<part_t>> parse_item(std::string_view item) {
    std::vector<part_t> parts;
    size_t i = 0;
    while (i < item.size()) {
        if (item[i] == ']')
            return failure{"']' without '['"};
        if (item[i] != '[') {
            size_t end = item.find_first_of("[]", i);
            if (end == std::string_view::npos)
                end = item.size();
            parts.push_back({std::string(item.substr(i, end - i)), {}});
            i = end;
            continue;
        }
        size_t close = item.find(']', i + 1);
        std::string_view group = item.substr(i + 1, close == std::string_view::npos ? close : close - i - 1);
        if (close == std::string_view::npos || group.find('[') != std::string_view::npos)
            return failure{close == std::string_view::npos ? "unclosed '['" : "nested '['"};
        expected<std::vector<range_t>> ranges = parse_group(group);
        if (!ranges)
            return failure{ranges.why()};
        parts.push_back({{}, std::move(*ranges)});
        i = close + 1;
    }
    return parts;
}

// The names a group gives, added with a check: ranges of up to 10^18 names each add up past 2^64
// in twenty, so the sum stops at the bound instead of wrapping round to a small count.
uint64_t group_size(const std::vector<range_t> &ranges, uint64_t bound) {
    uint64_t n = 0;
    for (const range_t &r : ranges) {
        uint64_t size = r.hi - r.lo + 1;
        if (size > bound - n)
            return std::numeric_limits<uint64_t>::max();
        n += size;
    }
    return n;
}

// Names of parsed parts, leftmost group slowest, appended to out.
void generate(const std::vector<part_t> &parts, std::vector<std::string> &out) {
    // One cursor per group: the range and the value within it.
    std::vector<std::pair<size_t, uint64_t>> at(parts.size());
    for (size_t p = 0; p < parts.size(); ++p)
        if (!parts[p].ranges.empty())
            at[p] = {0, parts[p].ranges[0].lo};
    for (;;) {
        std::string name;
        for (size_t p = 0; p < parts.size(); ++p) {
            if (parts[p].ranges.empty())
                name += parts[p].text;
            else
                name += padded(at[p].second, parts[p].ranges[at[p].first].width);
        }
        out.push_back(std::move(name));
        size_t p = parts.size();
        for (; p > 0; --p) {
            const auto &ranges = parts[p - 1].ranges;
            if (ranges.empty())
                continue;
            auto &[r, v] = at[p - 1];
            if (v < ranges[r].hi) {
                ++v;
                break;
            }
            if (r + 1 < ranges.size()) {
                ++r;
                v = ranges[r].lo;
                break;
            }
            at[p - 1] = {0, ranges[0].lo};
        }
        if (p == 0)
            return;
    }
}

// The split of a name into a text and its trailing number, if it has one that fits.
struct numbered_t {
    std::string_view prefix;
    std::string_view digits;
    uint64_t value = 0;
};

numbered_t split_number(std::string_view name) {
    size_t start = name.size();
    while (start > 0 && is_digit(name[start - 1]))
        --start;
    numbered_t n{name, {}, 0};
    if (start < name.size() && parse_number(name.substr(start), n.value)) {
        n.prefix = name.substr(0, start);
        n.digits = name.substr(start);
    }
    return n;
}

} // namespace

status hostlist_expand(std::string_view list, std::vector<std::string> &names, size_t max_names) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < list.size()) {
        if (is_separator(list[i])) {
            ++i;
            continue;
        }
        // The item runs to the next separator outside brackets.
        size_t end = i;
        bool open = false;
        while (end < list.size() && (open || !is_separator(list[end]))) {
            if (list[end] == '[')
                open = true;
            else if (list[end] == ']')
                open = false;
            ++end;
        }
        std::string_view item = list.substr(i, end - i);
        expected<std::vector<part_t>> parts = parse_item(item);
        if (!parts)
            return failure{"\"" + std::string(item) + "\": " + parts.why()};
        uint64_t count = 1;
        for (const part_t &p : *parts) {
            if (p.ranges.empty())
                continue;
            uint64_t n = group_size(p.ranges, max_names);
            if (n > max_names || (n != 0 && count > max_names / n)) {
                count = max_names + 1;
                break;
            }
            count *= n;
        }
        if (count > max_names - std::min(max_names, names.size() + out.size()))
            return failure{"\"" + std::string(item) + "\": expands to more than " +
                           std::to_string(max_names) + " names in all"};
        generate(*parts, out);
        i = end;
    }
    names.insert(names.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    return {};
}

std::string hostlist_compress(const std::vector<std::string> &input) {
    std::vector<std::string> names = input;
    std::sort(names.begin(), names.end(), node_name_less);
    names.erase(std::unique(names.begin(), names.end()), names.end());

    // Names sharing a text before their trailing number, in natural order within each group.
    std::map<std::string_view, std::vector<numbered_t>> groups;
    std::vector<std::string_view> order; // the first name of each item, for the final order
    std::vector<std::string_view> plain;
    for (const std::string &name : names) {
        numbered_t n = split_number(name);
        if (n.digits.empty()) {
            plain.push_back(name);
            continue;
        }
        auto &group = groups[n.prefix];
        if (group.empty())
            order.push_back(name);
        group.push_back(n);
    }

    std::vector<std::pair<std::string_view, std::string>> items;
    items.reserve(plain.size() + order.size());
    for (std::string_view name : plain)
        items.emplace_back(name, std::string(name));
    for (std::string_view first : order) {
        const auto &group = groups[split_number(first).prefix];
        std::string ranges;
        size_t runs = 0;
        for (size_t i = 0; i < group.size();) {
            size_t width = group[i].digits.size();
            size_t j = i + 1;
            // A run keeps going while lo's width writes the next name exactly as it is.
            while (j < group.size() && group[j].value == group[j - 1].value + 1 &&
                   padded(group[j].value, width) == group[j].digits)
                ++j;
            if (runs++ > 0)
                ranges += ',';
            ranges += group[i].digits;
            if (j - i > 1) {
                ranges += '-';
                ranges += group[j - 1].digits;
            }
            i = j;
        }
        std::string text(group[0].prefix);
        if (runs == 1 && group.size() == 1)
            text += ranges;
        else
            text += "[" + ranges + "]";
        items.emplace_back(first, std::move(text));
    }
    std::sort(items.begin(), items.end(),
              [](const auto &a, const auto &b) { return node_name_less(a.first, b.first); });

    std::string out;
    for (const auto &item : items) {
        if (!out.empty())
            out += ',';
        out += item.second;
    }
    return out;
}

bool node_name_less(std::string_view a, std::string_view b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            size_t ie = i;
            size_t je = j;
            while (ie < a.size() && is_digit(a[ie]))
                ++ie;
            while (je < b.size() && is_digit(b[je]))
                ++je;
            // By value: without leading zeros, the longer run is the larger; then digit by digit.
            size_t iz = i;
            size_t jz = j;
            while (iz + 1 < ie && a[iz] == '0')
                ++iz;
            while (jz + 1 < je && b[jz] == '0')
                ++jz;
            if (ie - iz != je - jz)
                return ie - iz < je - jz;
            int c = a.substr(iz, ie - iz).compare(b.substr(jz, je - jz));
            if (c != 0)
                return c < 0;
            if (ie - i != je - j)
                return ie - i < je - j;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

std::string node_sort_key(std::string_view name) {
    // A digit run becomes '0' (which orders against any other character as every digit does),
    // the count of its digits without leading zeros, those digits, and the run's whole length:
    // the order in which node_name_less compares them. Counts take two bytes, big-endian.
    std::string key;
    key.reserve(name.size() + 8);
    auto put_count = [&key](size_t n) {
        key += static_cast<char>((n >> 8) & 0xff);
        key += static_cast<char>(n & 0xff);
    };
    size_t i = 0;
    while (i < name.size()) {
        if (!is_digit(name[i])) {
            key += name[i++];
            continue;
        }
        size_t end = i;
        while (end < name.size() && is_digit(name[end]))
            ++end;
        size_t significant = i;
        while (significant + 1 < end && name[significant] == '0')
            ++significant;
        key += '0';
        put_count(end - significant);
        key.append(name.substr(significant, end - significant));
        put_count(end - i);
        i = end;
    }
    return key;
}

} // namespace zel::cluster
