#include "records/report/Grouping.h"

#include "base/Clock.h"

#include <algorithm>
#include <cstdio>

namespace quill::records {
namespace grouping {
namespace {

constexpr std::pair<GroupBy, std::string_view> kGroupWords[] = {
    {GroupBy::Station, "station"}, {GroupBy::Dongle, "dongle"}, {GroupBy::File, "file"},
    {GroupBy::Day, "day"},         {GroupBy::Target, "target"}, {GroupBy::Hour, "hour"},
    {GroupBy::Shift, "shift"},
};

// The shift of a UTC time "YYYY-MM-DDTHH:MM..." as "YYYY-MM-DD HH:MM", its day and start; a time
// before the day's first start is the previous day's last shift.
bool ShiftOf(const std::string& time, const std::vector<int>& starts, std::string& key) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    if (starts.empty() || std::sscanf(time.c_str(), "%4d-%2d-%2dT%2d:%2d", &year, &month, &day,
                                      &hour, &minute) != 5) {
        return false;
    }
    const int at = hour * 60 + minute;
    auto start = std::upper_bound(starts.begin(), starts.end(), at);
    tm when{};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    if (start == starts.begin()) {
        start = starts.end();
        --when.tm_mday; // normalised as the day before the first
    }
    const int minutes = *(start - 1);
    tm norm{};
    base::UtcFields(base::UtcTime(when), &norm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", norm.tm_year + 1900,
                  norm.tm_mon + 1, norm.tm_mday, minutes / 60, minutes % 60);
    key = text;
    return true;
}

} // namespace

// The run's key under `by` in `key` (a buffer used again for every run); false: it has none.
bool KeyOf(const Fields& f, GroupBy by, const std::vector<int>& shifts, std::string& key) {
    const auto text = [&](size_t i) {
        if (const std::string* t = Text(f, i)) {
            key = *t;
            return true;
        }
        return false;
    };
    switch (by) {
    case GroupBy::All:
        return false;
    case GroupBy::Station:
        return text(kStation);
    case GroupBy::Dongle:
        // A run on the simulated bench has no USB serial: its identification stands in.
        return Present(f, kDongleSerial) ? text(kDongleSerial) : text(kDongle);
    case GroupBy::File:
        // The content, not the path: ecu.hex rebuilt is another file, and one firmware copied to
        // several stations' folders is one.
        return text(kHexSha256);
    case GroupBy::Day:
        key.assign(f[kTime].text, 0, 10);
        return true;
    case GroupBy::Hour:
        // "2026-03-02T10" reads as the hour it is.
        key.assign(f[kTime].text, 0, 13);
        key += ":00";
        if (key.size() > 10) {
            key[10] = ' ';
        }
        return true;
    case GroupBy::Shift:
        return ShiftOf(f[kTime].text, shifts, key);
    case GroupBy::Target:
        if (!Present(f, kTargetSupplier) && !Present(f, kTargetFunction) &&
            !Present(f, kTargetVariant)) {
            return false;
        }
        key.clear();
        for (const size_t i : {kTargetSupplier, kTargetFunction, kTargetVariant}) {
            key += i == kTargetSupplier ? "" : ":";
            if (const std::string* t = Text(f, i)) {
                key += *t;
            }
        }
        return true;
    }
    return false;
}

} // namespace grouping

using namespace grouping;

bool ParseGroupBy(std::string_view word, GroupBy* by) {
    for (const auto& [value, name] : kGroupWords) {
        if (name == word) {
            *by = value;
            return true;
        }
    }
    return false;
}

std::string_view GroupByWord(GroupBy by) {
    for (const auto& [value, name] : kGroupWords) {
        if (value == by) {
            return name;
        }
    }
    return "";
}

bool ParseShifts(std::string_view text, std::vector<int>* starts, std::string* error) {
    starts->clear();
    size_t from = 0;
    while (from <= text.size()) {
        const size_t comma = std::min(text.find(',', from), text.size());
        const std::string_view one = text.substr(from, comma - from);
        const bool digits = one.size() == 5 && one[2] == ':' &&
                            std::all_of(one.begin(), one.end(),
                                        [](char c) { return c == ':' || (c >= '0' && c <= '9'); });
        const int hour = digits ? (one[0] - '0') * 10 + (one[1] - '0') : 99;
        const int minute = digits ? (one[3] - '0') * 10 + (one[4] - '0') : 99;
        if (hour > 23 || minute > 59 || starts->size() >= 24) {
            *error = "--shifts takes up to 24 times HH:MM separated by commas, such as "
                     "06:00,14:00,22:00";
            return false;
        }
        starts->push_back(hour * 60 + minute);
        from = comma + 1;
    }
    std::sort(starts->begin(), starts->end());
    if (std::adjacent_find(starts->begin(), starts->end()) != starts->end()) {
        *error = "--shifts names one time twice";
        return false;
    }
    return true;
}

} // namespace quill::records
